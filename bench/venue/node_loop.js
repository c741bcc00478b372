"use strict";
// The yardstick of the venue benchmark: a plain Node.js loop doing a render loop's work per
// device pass: one keep-alive GET of the state, the state parsed, a rainbow fill per segment
// and one DDP datagram per segment from one UDP socket, then a 50 ms pause. Every device runs
// its own pass, so a slow one holds back only itself.
//   node node_loop.js URL_FILE   (one device base URL a line; SEGMENTS and LEDS in the environment)
const fs = require("fs");
const http = require("http");
const dgram = require("dgram");

const urls = fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const socket = dgram.createSocket("udp4");
const t0 = Date.now() / 1000;

function getState(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url + "/json/state", { agent, timeout: 3000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        try { resolve(JSON.parse(Buffer.concat(chunks).toString("utf8"))); } catch (e) { reject(e); }
      });
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
  });
}

function rainbow(packet, length, t) {
  for (let i = 0; i < length; i++) {
    const h = (i / length + t) % 1;
    const k = Math.trunc(h * 6), f = h * 6 - k;
    const q = 1 - f, w = f;
    let r, g, b;
    switch (k % 6) {
      case 0: r = 1; g = w; b = 0; break;
      case 1: r = q; g = 1; b = 0; break;
      case 2: r = 0; g = 1; b = w; break;
      case 3: r = 0; g = q; b = 1; break;
      case 4: r = w; g = 0; b = 1; break;
      default: r = 1; g = 0; b = q;
    }
    packet[10 + 3 * i] = Math.trunc(r * 128);
    packet[11 + 3 * i] = Math.trunc(g * 128);
    packet[12 + 3 * i] = Math.trunc(b * 128);
  }
}

async function deviceLoop(url) {
  const host = new URL(url).hostname;
  for (;;) {
    try {
      const state = await getState(url);
      const t = Date.now() / 1000 - t0;
      for (const seg of state.seg || []) {
        const length = Math.max(0, (seg.stop || 0) - (seg.start || 0));
        if (!length) continue;
        const packet = Buffer.alloc(10 + 3 * length);
        packet[0] = 0x40; packet[1] = Date.now() & 0xff; packet[2] = 1; packet[3] = 0;
        packet.writeUInt32BE((seg.start * 3) >>> 0, 4);
        packet.writeUInt16BE((3 * length) & 0xffff, 8);
        rainbow(packet, length, t);
        socket.send(packet, 4048, host);
      }
    } catch (e) {
      // a failed pass is tried again after the pause, as the connector does
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

for (const url of urls) deviceLoop(url);
process.on("SIGTERM", () => process.exit(0));
