"use strict";
// The server side of the venue benchmark: a Socket.IO v4 server on polling that, once the
// connector registers, has it render the Rainbow effect locally on every segment of every
// device listed. Local rendering needs a game to hold the device when the effect is applied,
// and entries stay once applied, so the counter game is moved from device to device, then
// switched off. Prints "listening PORT", then "ready" once every command has its result.
// With a GAMES_HOST, once the effects run it also measures the games beside them on a device of
// its own at that address (HTTP state, DDP receiver on port 4048): the counter's update to its
// final frame at the device (200 updates), then the tap game's status strip in frames per second
// (5 s), once a line comes on standard input. Prints "games median_ms=M p99_ms=P status_fps=F".
//   node server.js URL_FILE SEGMENTS [GAMES_HOST]
const fs = require("fs");
const http = require("http");
const dgram = require("dgram");
const { Server } = require("socket.io");

const urls = fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
const segments = Number(process.argv[3]);
const gamesHost = process.argv[4];

const httpServer = http.createServer();
const io = new Server(httpServer, { transports: ["polling"], maxHttpBufferSize: 1e6 });
const engineListeners = httpServer.listeners("request").slice(0);
httpServer.removeAllListeners("request");
httpServer.on("request", (req, res) => {
  if (req.url.startsWith("/socket.io")) {
    for (const l of engineListeners) l.call(httpServer, req, res);
    return;
  }
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(req.url.startsWith("/perifericos/api/devices") ? JSON.stringify({ devices: [] }) : '{"status":"ok"}');
});

let started = false;
io.on("connection", async (socket) => {
  if (started) return;
  started = true;
  let next = 0;
  const waiting = new Map();
  socket.on("connector-result", (r) => {
    const w = waiting.get(r.requestId);
    if (w) { waiting.delete(r.requestId); w(r); }
  });
  const command = (payload) => new Promise((resolve) => {
    const requestId = `venue-${next++}`;
    waiting.set(requestId, resolve);
    socket.emit("connector-command", { ...payload, requestId });
  });
  let failed = 0;
  const config = { enabled: true, segmentId: 0, targetDiamonds: 1000, brightness: 200 };
  for (const url of urls) {
    await command({ action: "contador_update", deviceUrl: url, config, state: { currentDiamonds: 0 } });
    for (let s = 0; s < segments; s++) {
      const r = await command({ action: "wled_apply_effect", url, segmentId: s, effectId: 9 });
      if (!r.ok) { failed++; if (failed <= 3) console.log(`refused ${url} ${s}: ${r.error}`); }
    }
  }
  await command({ action: "contador_update", config: { enabled: false } });
  console.log(`ready refused=${failed}`);
  // Measured when told (a line on standard input), once the other measures are done.
  if (gamesHost)
    process.stdin.once("data", () => measureGames(socket, command).catch((e) => console.log(`games failed ${e}`)));
});

// A device of the games' own: two segments of 30 LEDs; every datagram is kept with its time.
function gamesDevice() {
  return new Promise((resolve) => {
    const frames = [];
    const udp = dgram.createSocket("udp4");
    udp.on("message", (msg) => {
      if (msg.length >= 10) frames.push({ at: process.hrtime.bigint(), led: msg.readUInt32BE(4) / 3, data: msg.subarray(10) });
    });
    udp.bind(4048, gamesHost, () => {
      const state = JSON.stringify({ on: true, seg: [{ id: 0, start: 0, stop: 30 }, { id: 1, start: 30, stop: 60 }] });
      const server = http.createServer((req, res) => {
        req.resume();
        req.on("end", () => {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(req.method === "GET" ? state : '{"success":true}');
        });
      });
      server.keepAliveTimeout = 60000;
      server.listen(0, gamesHost, () => resolve({ url: `http://${gamesHost}:${server.address().port}`, frames }));
    });
  });
}

async function measureGames(socket, command) {
  const device = await gamesDevice();
  const config = { enabled: true, segmentId: 0, targetDiamonds: 30 };
  await command({ action: "contador_update", deviceUrl: device.url, config, state: { currentDiamonds: 0 } });
  await new Promise((r) => setTimeout(r, 500));
  const lit = (data) => {
    let on = 0;
    for (let i = 0; i + 2 < data.length && i < 90; i += 3) on += data[i] | data[i + 1] | data[i + 2] ? 1 : 0;
    return on;
  };
  const ms = [];
  for (let i = 0; i < 200; i++) {
    const want = 1 + (i % 29);
    device.frames.length = 0;
    const t0 = process.hrtime.bigint();
    socket.emit("connector-command", { action: "contador_update", requestId: `g${i}`, deviceUrl: device.url, config,
                                       state: { currentDiamonds: want } });
    const until = Date.now() + 2000;
    let done = false;
    while (!done && Date.now() < until) {
      await new Promise((r) => setImmediate(r));
      for (const f of device.frames) {
        if (f.led === 0 && lit(f.data) === want) {
          ms.push(Number(f.at - t0) / 1e6);
          done = true;
          break;
        }
      }
    }
  }
  ms.sort((a, b) => a - b);
  await command({ action: "contador_update", config: { enabled: false } });
  await command({ action: "taptap_update", deviceUrl: device.url,
                  config: { segmentId: 0, targetLikes: 80, statusAnimation: "pulse", statusSegmentId: 1, statusBrightness: 255 },
                  state: { currentLikes: 40, lastLikeAt: Date.now() + 600000 } });
  await new Promise((r) => setTimeout(r, 1000));
  device.frames.length = 0;
  await new Promise((r) => setTimeout(r, 5000));
  const status = device.frames.filter((f) => f.led === 30).length / 5;
  const median = ms.length ? ms[Math.floor(ms.length / 2)] : NaN;
  const p99 = ms.length ? ms[Math.floor(ms.length * 99 / 100)] : NaN;
  console.log(`games median_ms=${median.toFixed(2)} p99_ms=${p99.toFixed(2)} status_fps=${status.toFixed(1)} samples=${ms.length}`);
}
httpServer.listen(0, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
