// A hostile Engine.IO v4 server (HTTP long-polling only), written by hand so that it can do what
// no real server does: answer a poll with millions of packets, hold or delay every POST. It lets
// a client in the way the npm server does (handshake, namespace acknowledgement, a ping every
// interval) and then plays what the test asked for. Driven like server.js, through stdin/stdout,
// one JSON object per line, so the tests' PeerServer starts and drives either.
//
//   node hostile_server.js [--port N] [--ping-interval MS] [--ping-timeout MS] [--max-payload BYTES]
//   (the other options of server.js are taken and ignored)
//
// Out (stdout):
//   {"type":"listening","port":N}
//   {"type":"connection","sid":S}                  a client joined the default namespace ("40")
//   {"type":"event","sid":S,"name":E,"payload":P}  an event from a client (first argument)
//   {"type":"reply","id":N,...}
// In (stdin): {"id":N,"cmd":C,...} with C one of
//   play   {post_delay_ms, poll}   from now on: every POST is answered this long after it arrived
//                                  (-1: held until the next `play`); `poll`, when given, is what
//                                  the next polls of a connected session get instead of waiting
//                                  for a ping (a poll held already included):
//            {packet, count, tail, times, delay_ms}
//                                  a body of `count` copies of the Engine.IO packet text `packet`
//                                  followed by the texts of `tail`, all joined by the record
//                                  separator; sent to `times` polls (default: every poll), each
//                                  `delay_ms` after it arrived (default 0). A body is built once
//                                  and sent as it is: 15 million pings are 30 MB.
//   stats                          {handshakes, gets, posts, pongs, max_pongs_per_post,
//                                   bodies_sent, sessions}
//   emit   {event, payload}        an event to every connected session, in its next poll
//   quit
// The process also ends when its stdin closes, so a crashed test never leaves it behind.
"use strict";

const http = require("http");
const crypto = require("crypto");
const readline = require("readline");

const SEPARATOR = "\x1e";

function parseArgs(argv) {
  const opts = { port: 0, pingInterval: 25000, pingTimeout: 20000, maxPayload: 1e6 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") opts.port = Number(argv[++i]);
    else if (a === "--ping-interval") opts.pingInterval = Number(argv[++i]);
    else if (a === "--ping-timeout") opts.pingTimeout = Number(argv[++i]);
    else if (a === "--max-payload") opts.maxPayload = Number(argv[++i]);
    else if (a === "--reject" || a === "--greet" || a === "--connect-delay" || a === "--open-field") i++;
    // The flags of server.js that take no value.
    else if (a === "--websocket-only" || a === "--keep-aborted-polls" || a === "--bare") continue;
    else throw new Error("unknown argument " + a);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const TEXT = { "Content-Type": "text/plain; charset=UTF-8" };

const stats = { handshakes: 0, gets: 0, posts: 0, pongs: 0, max_pongs_per_post: 0, bodies_sent: 0 };
let postDelayMs = 0;
const heldPosts = [];
// What polls get, and how many more get it (Infinity: every one).
let play = null;
let playLeft = 0;
let playBody = null;

// sid -> { connected, outbox: [packet texts], poll: pending GET response or null, timer }
const sessions = new Map();

function reply(res, status, body, headers = TEXT) {
  if (res.writableEnded || res.destroyed) return;
  res.writeHead(status, { ...headers, "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

function answerPoll(session) {
  const res = session.poll;
  if (!res || session.outbox.length === 0) return;
  session.poll = null;
  clearTimeout(session.timer);
  session.timer = null;
  reply(res, 200, session.outbox.splice(0).join(SEPARATOR));
}

function send(session, packet) {
  session.outbox.push(packet);
  answerPoll(session);
}

function handshake(res) {
  stats.handshakes++;
  const sid = crypto.randomBytes(8).toString("hex");
  const session = { connected: false, outbox: [], poll: null, timer: null, pinger: null };
  sessions.set(sid, session);
  // A ping every interval, as the npm server sends it, so a quiet session stays alive.
  session.pinger = setInterval(() => send(session, "2"), opts.pingInterval);
  reply(res, 200, "0" + JSON.stringify({ sid, upgrades: [], pingInterval: opts.pingInterval,
                                         pingTimeout: opts.pingTimeout, maxPayload: opts.maxPayload }));
}

function close(sid) {
  const session = sessions.get(sid);
  if (!session) return;
  clearInterval(session.pinger);
  clearTimeout(session.timer);
  if (session.poll) reply(session.poll, 200, "6");
  sessions.delete(sid);
}

function poll(sid, session, res) {
  stats.gets++;
  if (session.poll) reply(session.poll, 200, "6");  // a client never has two polls out
  session.poll = res;
  res.on("close", () => {
    if (session.poll === res) session.poll = null;
  });
  if (session.outbox.length > 0) return answerPoll(session);
  playTo(session);
}

// The poll the session has out gets what is being played, if anything is.
function playTo(session) {
  const res = session.poll;
  if (!res || session.timer || !session.connected || !play || playLeft <= 0) return;
  playLeft--;
  session.timer = setTimeout(() => {
    session.timer = null;
    if (session.poll !== res) return;
    session.poll = null;
    stats.bodies_sent++;
    if (!res.writableEnded && !res.destroyed) {
      res.writeHead(200, { ...TEXT, "Content-Length": playBody.length });
      res.end(playBody);
    }
  }, play.delay_ms || 0);
}

function received(sid, session, text) {
  let pongs = 0;
  for (const packet of text.split(SEPARATOR)) {
    if (packet === "3") pongs++;
    else if (packet === "1") close(sid);
    else if (packet.startsWith("40")) {
      session.connected = true;
      out({ type: "connection", sid });
      send(session, "40" + JSON.stringify({ sid: "ns-" + sid }));
    } else if (packet.startsWith("42")) {
      try {
        const args = JSON.parse(packet.slice(2));
        out({ type: "event", sid, name: args[0], payload: args.length > 1 ? args[1] : null });
      } catch (e) {
        out({ type: "event", sid, name: "<bad>", payload: packet });
      }
    }
  }
  stats.pongs += pongs;
  stats.max_pongs_per_post = Math.max(stats.max_pongs_per_post, pongs);
}

function post(sid, session, req, res) {
  stats.posts++;
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    received(sid, session, Buffer.concat(chunks).toString("utf8"));
    const answer = () => reply(res, 200, "ok");
    if (postDelayMs < 0) heldPosts.push(answer);
    else setTimeout(answer, postDelayMs);
  });
}

const httpServer = http.createServer((req, res) => {
  const url = new URL(req.url, "http://hostile");
  if (url.pathname !== "/socket.io/") return reply(res, 404, "{}", { "Content-Type": "application/json" });
  const sid = url.searchParams.get("sid");
  if (!sid) return req.method === "GET" ? handshake(res) : reply(res, 400, '{"code":3,"message":"Bad request"}');
  const session = sessions.get(sid);
  if (!session) return reply(res, 400, '{"code":1,"message":"Session ID unknown"}');
  if (req.method === "GET") poll(sid, session, res);
  else post(sid, session, req, res);
});

function setPlay(msg) {
  postDelayMs = msg.post_delay_ms ?? 0;
  if (postDelayMs >= 0) for (const answer of heldPosts.splice(0)) answer();
  if (!("poll" in msg)) return;
  play = msg.poll;
  playLeft = play ? play.times ?? Infinity : 0;
  playBody = null;
  if (!play) return;
  // Built in one piece: a repeated string of tens of megabytes is cheap, an array of millions is not.
  const count = play.count ?? 0;
  let text = count > 0 ? (play.packet + SEPARATOR).repeat(count - 1) + play.packet : "";
  for (const t of play.tail || []) text += (text.length || count > 0 ? SEPARATOR : "") + t;
  playBody = Buffer.from(text, "utf8");
  for (const session of sessions.values()) playTo(session);
}

function handle(msg) {
  switch (msg.cmd) {
    case "play":
      setPlay(msg);
      return { bytes: playBody ? playBody.length : 0 };
    case "stats":
      return { ...stats, sessions: sessions.size };
    case "emit":
      for (const session of sessions.values())
        if (session.connected) send(session, "42" + JSON.stringify([msg.event, msg.payload]));
      return {};
    case "quit":
      setImmediate(() => process.exit(0));
      return {};
    default:
      return { error: "unknown command " + msg.cmd };
  }
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    out({ type: "reply", id: null, error: "bad command line" });
    return;
  }
  let answer;
  try {
    answer = handle(msg);
  } catch (e) {
    answer = { error: String(e) };
  }
  out({ type: "reply", id: msg.id, ...answer });
});
process.stdin.on("end", () => process.exit(0));

httpServer.listen(opts.port, "127.0.0.1", () => out({ type: "listening", port: httpServer.address().port }));
