// Socket.IO v4 test server for the connector's tests and benchmarks, driven by its parent
// process through stdin/stdout, one JSON object per line.
//
//   node server.js [--port N] [--ping-interval MS] [--ping-timeout MS] [--max-payload BYTES]
//                  [--websocket-only] [--reject MESSAGE] [--greet EVENT] [--connect-delay MS]
//                  [--open-field KEY=JSON]... [--keep-aborted-polls] [--bare]
//   --greet: emits EVENT {"hello":true} inside the connection handler, so it travels in the same
//            response as the namespace acknowledgement
//   --connect-delay: a middleware holds every namespace connect this long before accepting it
//   --open-field: the handshake's open packet carries this exact JSON text as KEY's value (a
//            hostile or broken server); the session itself keeps the real timing
//   --keep-aborted-polls: a poll the client gives up is not noticed, as behind a proxy that
//            keeps its upstream request open (otherwise the server ends the session on it)
//   --bare: the two plain HTTP endpoints are not answered (404) until a `route` command sets
//            them, as a server that lacks them. Without it, GET /api/system/status answers 200
//            {"status":"ok"} and GET /perifericos/api/devices answers 200 {"devices":[]}, as
//            every server the connector links to must.
//
// Out (stdout):
//   {"type":"listening","port":N}                       once, when it accepts connections
//   {"type":"connection","sid":S}                       a connector joined the default namespace
//   {"type":"event","sid":S,"name":E,"payload":P}       an event from a connector (first argument)
//   {"type":"disconnect","sid":S,"reason":R}
//   {"type":"reply","id":N,...}                         the answer to a command
// In (stdin): {"id":N,"cmd":C,...} with C one of
//   emit      {event, payload}         to every connected socket; reply {sockets}
//   burst     {count, event, payload}  count events at once; an object payload gets "requestId" =
//                                      "<payload.requestId or burst>-<i>" so results can be matched
//   mute      {on}                     stop (or resume) reporting events; they are still counted
//   count     {name}                   reply {count}: events of that name received so far
//   raw       {data}                   an Engine.IO message with this exact text to every client
//   disconnect_all                     namespace disconnect of every socket (the client sees 41)
//   forget                             drops every session as a restarted server would: the
//                                      pending poll gets a noop, the next request 400 code 1
//   silent / resume                    stop pinging and leave every request hanging / answer again
//   body      {packets}                the next poll body of every client starts with these exact
//                                      Engine.IO packet texts, in one body (bad input)
//   stats                              {sockets, clients, pongs, max_get_in_flight,
//                                       max_post_in_flight, max_post_bytes, handshakes:[url...]}
//                                      clients: Engine.IO sessions open; pongs: pongs received
//   route     {path, status, body}     plain HTTP answer for a path outside /socket.io (the
//                                      device list, the status endpoint), in place of the
//                                      built-in one; other paths get 404
//   roundtrip {count, warmup}          sends "connector-command" {requestId, action:"ping"} to the
//                                      first socket and waits for the "connector-result" with that
//                                      requestId, one
//                                      at a time; reply {samples_us:[...]} (benchmarks)
//   crash                              ends the server as a killed process ends (the port closed,
//                                      every connection cut without a word, every session and
//                                      setting of this life gone) while node itself stays, so the
//                                      next life costs no new start of node
//   revive                             after a crash: a new life on the same port; reply {port}
//   quit
// The process also ends when its stdin closes, so a crashed test never leaves it behind.
"use strict";

const http = require("http");
const readline = require("readline");
const { Server } = require("socket.io");
const parser = require("engine.io-parser");

const SEPARATOR = "\x1e";

function parseArgs(argv) {
  const opts = { port: 0, pingInterval: 25000, pingTimeout: 20000, maxPayload: 1e6, websocketOnly: false, reject: null, greet: null,
                 connectDelay: 0, openFields: [], keepAbortedPolls: false, bare: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") opts.port = Number(argv[++i]);
    else if (a === "--ping-interval") opts.pingInterval = Number(argv[++i]);
    else if (a === "--ping-timeout") opts.pingTimeout = Number(argv[++i]);
    else if (a === "--max-payload") opts.maxPayload = Number(argv[++i]);
    else if (a === "--websocket-only") opts.websocketOnly = true;
    else if (a === "--reject") opts.reject = argv[++i];
    else if (a === "--greet") opts.greet = argv[++i];
    else if (a === "--connect-delay") opts.connectDelay = Number(argv[++i]);
    else if (a === "--keep-aborted-polls") opts.keepAbortedPolls = true;
    else if (a === "--bare") opts.bare = true;
    else if (a === "--open-field") {
      const field = argv[++i];
      const eq = field.indexOf("=");
      opts.openFields.push([field.slice(0, eq), field.slice(eq + 1)]);
    }
    else throw new Error("unknown argument " + a);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

// One life of the server: its HTTP server, Socket.IO and all they hold. A life that crashes is
// dead: it says nothing more, and the next one starts from nothing, as a new process would.
function startLife(port) {
  let dead = false;
  const report = (obj) => {
    if (!dead) out(obj);
  };
  const connections = new Set();
  const httpServer = http.createServer();
  const io = new Server(httpServer, {
    transports: opts.websocketOnly ? ["websocket"] : ["polling", "websocket"],
    pingInterval: opts.pingInterval,
    pingTimeout: opts.pingTimeout,
    maxHttpBufferSize: opts.maxPayload,
  });

  if (opts.connectDelay > 0) {
    io.use((socket, next) => setTimeout(next, opts.connectDelay));
  }

  if (opts.reject !== null) {
    io.use((socket, next) => next(new Error(opts.reject)));
  }

  // Every HTTP request passes this gate before Socket.IO sees it: it counts requests in flight
  // per session and method (the protocol allows one GET and one POST), and in silent mode it
  // holds requests without ever answering.
  let silent = false;
  // Events are counted always and reported line by line unless muted (benchmarks mute them so
  // the parent's CPU time is the connector's alone).
  const counts = new Map();
  let muted = false;
  const hung = [];
  const routes = new Map();
  // The endpoints every server offers beside Socket.IO; `route` replaces them, --bare leaves them out.
  if (!opts.bare) {
    routes.set("/api/system/status", { status: 200, body: { status: "ok" } });
    routes.set("/perifericos/api/devices", { status: 200, body: { devices: [] } });
  }
  const inFlight = new Map();
  const stats = { pongs: 0, max_get_in_flight: 0, max_post_in_flight: 0, max_post_bytes: 0, handshakes: [] };
  io.engine.on("connection", (conn) => {
    conn.on("packet", (packet) => {
      if (packet.type === "pong") stats.pongs++;
    });
  });

  // Rewrites the open packet of a handshake response on its way out. The body's length changes,
  // so Node frames it instead of the length engine.io announced.
  function rewriteOpen(res) {
    const writeHead = res.writeHead;
    const end = res.end;
    res.writeHead = function (status, ...rest) {
      for (const h of rest) if (h && typeof h === "object") delete h["Content-Length"];
      this.removeHeader("Content-Length");
      return writeHead.call(this, status, ...rest);
    };
    res.end = function (data, ...rest) {
      if (typeof data === "string" && data.startsWith("0{")) {
        for (const [key, raw] of opts.openFields) data = data.replace(new RegExp(`"${key}":[^,}]*`), `"${key}":${raw}`);
      }
      return end.call(this, data, ...rest);
    };
  }

  const socketIoListeners = httpServer.listeners("request").slice(0);
  httpServer.removeAllListeners("request");
  httpServer.on("request", (req, res) => {
    if (silent) {
      hung.push(res);
      return;
    }
    const url = new URL(req.url, "http://peer");
    if (!url.pathname.startsWith("/socket.io")) {
      const route = routes.get(url.pathname);
      res.writeHead(route ? route.status : 404, { "Content-Type": "application/json" });
      res.end(route ? JSON.stringify(route.body) : "{}");
      return;
    }
    const sid = url.searchParams.get("sid");
    if (!sid) stats.handshakes.push(req.url);
    if (!sid && opts.openFields.length) rewriteOpen(res);
    if (sid) {
      const key = sid + " " + req.method;
      const n = (inFlight.get(key) || 0) + 1;
      inFlight.set(key, n);
      if (req.method === "GET") stats.max_get_in_flight = Math.max(stats.max_get_in_flight, n);
      if (req.method === "POST") stats.max_post_in_flight = Math.max(stats.max_post_in_flight, n);
      // From the header: reading the body here would end a GET's stream, which the server
      // takes for a poll closed by the client.
      const bytes = Number(req.headers["content-length"] || 0);
      res.on("close", () => {
        inFlight.set(key, inFlight.get(key) - 1);
        if (req.method === "POST") stats.max_post_bytes = Math.max(stats.max_post_bytes, bytes);
      });
      if (opts.keepAbortedPolls && req.method === "GET") {
        // engine.io learns of an aborted poll from this one listener.
        const on = req.on;
        req.on = function (event, listener) {
          return event === "close" ? this : on.call(this, event, listener);
        };
      }
    }
    for (const listener of socketIoListeners) listener.call(httpServer, req, res);
  });

  const sockets = new Map();
  io.on("connection", (socket) => {
    sockets.set(socket.id, socket);
    report({ type: "connection", sid: socket.id });
    socket.onAny((name, payload) => {
      counts.set(name, (counts.get(name) || 0) + 1);
      if (!muted) report({ type: "event", sid: socket.id, name, payload: payload === undefined ? null : payload });
    });
    socket.on("disconnect", (reason) => {
      sockets.delete(socket.id);
      report({ type: "disconnect", sid: socket.id, reason });
    });
    if (opts.greet) socket.emit(opts.greet, { hello: true });
  });

  function goSilent() {
    silent = true;
    for (const client of Object.values(io.engine.clients)) {
      clearTimeout(client.pingIntervalTimer);
      clearTimeout(client.pingTimeoutTimer);
      client.schedulePing = () => {};
      client.resetPingTimeout = () => {};
    }
  }

  function resume() {
    silent = false;
    // Requests held while silent are dropped; the sessions they belonged to are long given up.
    for (const res of hung.splice(0)) res.socket && res.socket.destroy();
    for (const client of Object.values(io.engine.clients)) client.close(true);
  }

  async function roundtrip(count, warmup) {
    const socket = sockets.values().next().value;
    if (!socket) return { error: "no socket" };
    const samples = [];
    let seq = 0;
    const once = () =>
      new Promise((resolve) => {
        const id = "rt-" + seq++;
        const started = process.hrtime.bigint();
        const onResult = (result) => {
          if (!result || result.requestId !== id) return;
          socket.off("connector-result", onResult);
          resolve(Number(process.hrtime.bigint() - started) / 1000);
        };
        socket.on("connector-result", onResult);
        socket.emit("connector-command", { requestId: id, action: "ping" });
      });
    for (let i = 0; i < warmup; i++) await once();
    for (let i = 0; i < count; i++) samples.push(await once());
    return { samples_us: samples };
  }

  async function handle(msg) {
    switch (msg.cmd) {
      case "emit":
        io.emit(msg.event, msg.payload);
        return { sockets: sockets.size };
      case "burst":
        for (let i = 0; i < msg.count; i++) {
          let payload = msg.payload;
          if (payload && typeof payload === "object" && !Array.isArray(payload))
            payload = { ...payload, requestId: `${payload.requestId ?? "burst"}-${i}` };
          io.emit(msg.event, payload);
        }
        return { sockets: sockets.size };
      case "mute":
        muted = !!msg.on;
        return {};
      case "count":
        return { count: counts.get(msg.name) || 0 };
      case "raw":
        for (const client of Object.values(io.engine.clients)) client.sendPacket("message", msg.data);
        return {};
      case "disconnect_all":
        for (const socket of sockets.values()) socket.disconnect(false);
        return {};
      case "forget":
        for (const [sid, client] of Object.entries(io.engine.clients)) {
          clearTimeout(client.pingIntervalTimer);
          clearTimeout(client.pingTimeoutTimer);
          client.schedulePing = () => {};
          client.resetPingTimeout = () => {};
          client.sendPacket("noop");
          delete io.engine.clients[sid];
        }
        return {};
      case "silent":
        goSilent();
        return {};
      case "resume":
        resume();
        return {};
      case "body":
        for (const client of Object.values(io.engine.clients)) {
          const text = msg.packets.join(SEPARATOR);
          const transport = client.transport;
          // Once: the next body goes out as these texts followed by whatever was queued.
          transport.send = function (packets) {
            delete this.send;
            this.writable = false;
            parser.encodePayload(packets, (data) => this.write(text + SEPARATOR + data, {}));
          };
          client.sendPacket("noop");
        }
        return {};
      case "stats":
        return { sockets: sockets.size, clients: Object.keys(io.engine.clients).length, ...stats };
      case "route":
        routes.set(msg.path, { status: msg.status ?? 200, body: msg.body ?? null });
        return {};
      case "roundtrip":
        return roundtrip(msg.count, msg.warmup || 0);
      case "quit":
        setImmediate(() => process.exit(0));
        return {};
      default:
        return { error: "unknown command " + msg.cmd };
    }
  }

  httpServer.on("connection", (socket) => {
    connections.add(socket);
    socket.on("close", () => connections.delete(socket));
  });
  const listening = new Promise((resolve) =>
    httpServer.listen(port, "127.0.0.1", () => {
      report({ type: "listening", port: httpServer.address().port });
      resolve(httpServer.address().port);
    }));

  // As a killed process ends: the port closed, every connection cut without a word (what was
  // already written still reaches the peer, as the kernel sends it for a dead process), every
  // session gone.
  async function crash() {
    dead = true;
    const closed = new Promise((resolve) => httpServer.once("close", resolve));
    httpServer.close();
    for (const socket of connections) socket.destroy();
    await io.close();
    await closed;
  }

  return { handle, crash, listening, isDead: () => dead };
}

let life = startLife(opts.port);
let lifePort = null;
life.listening.then((port) => (lifePort = port));

async function command(msg) {
  switch (msg.cmd) {
    case "crash":
      if (!life.isDead()) await life.crash();
      return {};
    case "revive": {
      if (!life.isDead()) return { error: "revive needs a crash first" };
      life = startLife(lifePort);
      return { port: await life.listening };
    }
    default:
      return life.handle(msg);
  }
}

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    out({ type: "reply", id: null, error: "bad command line" });
    return;
  }
  let reply;
  try {
    reply = await command(msg);
  } catch (e) {
    reply = { error: String(e) };
  }
  out({ type: "reply", id: msg.id, ...reply });
});
process.stdin.on("end", () => process.exit(0));
