"use strict";
// The server side of the venue benchmark: a Socket.IO v4 server on polling that, once the
// connector registers, has it render the Rainbow effect locally on every segment of every
// device listed. Local rendering needs a game to hold the device when the effect is applied,
// and entries stay once applied, so the counter game is moved from device to device, then
// switched off. Prints "listening PORT", then "ready" once every command has its result.
//   node server.js URL_FILE SEGMENTS
const fs = require("fs");
const http = require("http");
const { Server } = require("socket.io");

const urls = fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
const segments = Number(process.argv[3]);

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
});
httpServer.listen(0, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
