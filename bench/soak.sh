#!/usr/bin/env bash
# Soak: the headless connector driven by the npm Socket.IO server for MINUTES (default 30), with
# 10 local effects on 3 loopback WLED devices and both games drawing, each game gaining enough
# every minute for a drop animation. Every minute one row: the connector's RSS, threads and CPU
# share, the frames the devices received per second, and commands sent and answered. At the end:
# RSS growth after the warm-up minute (target <= 1 MB), effect frames per second per segment
# against the render loop's bound (20 a second: one pass, then a 50 ms pause), and whether every
# command got its result.
#   bash bench/soak.sh [minutes]
# Environment: SOAK_BURST=N sends N device-free commands at once half way through the second
# minute (how much memory a burst leaves behind); anything else set (MALLOC_ARENA_MAX=2, ...)
# reaches the connector. Not part of CI: it runs for half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-30}
burst=${SOAK_BURST:-0}

[ -d tests/peer/node_modules/socket.io ] || scripts/setup.sh
scripts/build.sh velarix-connector >/dev/null

work=$(mktemp -d)
driver_pid=""
connector_pid=""
cleanup() {
  [ -n "$connector_pid" ] && kill -TERM "$connector_pid" 2>/dev/null || true
  [ -n "$driver_pid" ] && kill -TERM "$driver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp build/velarix-connector "$work/"

# The server and the devices, in one Node process: a Socket.IO v4 server, three WLED devices
# on loopback addresses of their own (HTTP state, DDP receiver on port 4048), the commands of
# the soak, and a line of counters every minute.
cat >"$work/driver.js" <<'EOF'
"use strict";
const http = require("http");
const dgram = require("dgram");
const { Server } = require("socket.io");

const minutes = Number(process.argv[2]);
const burst = Number(process.argv[3] || 0);
const SEG_LEDS = 60;
const SEGMENTS = 5;
const octet = 2 + Math.floor(Math.random() * 240);
const state = { on: true, seg: [] };
for (let i = 0; i < SEGMENTS; i++) state.seg.push({ id: i, start: i * SEG_LEDS, stop: (i + 1) * SEG_LEDS });

const devices = [];
const frames = new Map();  // "d<n>s<seg>" -> datagrams
let totalFrames = 0;

function startDevice(n) {
  return new Promise((resolve) => {
    const host = `127.${octet}.0.${n}`;
    const udp = dgram.createSocket("udp4");
    udp.on("message", (msg) => {
      if (msg.length < 10) return;
      const led = msg.readUInt32BE(4) / 3;
      const key = `d${n}s${Math.floor(led / SEG_LEDS)}`;
      frames.set(key, (frames.get(key) || 0) + 1);
      totalFrames++;
    });
    udp.bind(4048, host, () => {
      const server = http.createServer((req, res) => {
        let body = "";
        req.on("data", (c) => (body += c));
        req.on("end", () => {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(req.method === "GET" ? JSON.stringify(state) : '{"success":true}');
        });
      });
      server.keepAliveTimeout = 60000;
      server.listen(0, host, () => {
        const url = `http://${host}:${server.address().port}`;
        devices.push({ id: `dev${n}`, url });
        resolve(url);
      });
    });
  });
}

async function main() {
  const urls = [];
  for (let n = 1; n <= 3; n++) urls.push(await startDevice(n));
  const httpServer = http.createServer();
  const io = new Server(httpServer, { transports: ["polling"] });
  const engineListeners = httpServer.listeners("request").slice(0);
  httpServer.removeAllListeners("request");
  httpServer.on("request", (req, res) => {
    if (req.url.startsWith("/socket.io")) {
      for (const l of engineListeners) l.call(httpServer, req, res);
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(req.url.startsWith("/perifericos/api/devices") ? JSON.stringify({ devices }) : '{"status":"ok"}');
  });

  let sent = 0, answered = 0, failed = 0, connections = 0;
  const waiting = new Map();
  let socket = null;
  const command = (payload) =>
    new Promise((resolve) => {
      const requestId = `soak-${sent++}`;
      waiting.set(requestId, resolve);
      socket.emit("connector-command", { ...payload, requestId });
    });

  io.on("connection", async (s) => {
    connections++;
    socket = s;
    s.on("connector-result", (r) => {
      answered++;
      if (!r.ok) {
        failed++;
        console.log(`failed ${r.requestId}: ${r.error}`);
      }
      const w = waiting.get(r.requestId);
      if (w) { waiting.delete(r.requestId); w(r); }
    });
    if (connections > 1) return;
    const [d1, d2, d3] = urls;
    const counter = { enabled: true, segmentId: 0, targetDiamonds: 1000, brightness: 200, dropEffect: true };
    const tap = { enabled: true, segmentId: 0, targetLikes: 1000, brightness: 200, dropEffect: true,
                  statusSegmentId: 4, statusAnimation: "pulse", statusBrightness: 200 };
    // Entries stay with a device once applied, so the counter game holds device 3 while its
    // effects are applied, then moves to device 1: all three devices render locally.
    await command({ action: "contador_update", deviceUrl: d3, config: counter, state: { currentDiamonds: 100 } });
    for (const [seg, fx] of [[1, 9], [2, 44], [3, 66]])
      await command({ action: "wled_apply_effect", deviceUrl: d3, url: d3, segmentId: seg, effectId: fx, color: "#ff8800" });
    await command({ action: "contador_update", deviceUrl: d1, state: { currentDiamonds: 100 } });
    for (const [seg, fx] of [[1, 2], [2, 28], [3, 74], [4, 101]])
      await command({ action: "wled_apply_effect", url: d1, segmentId: seg, effectId: fx, color: "#22c55e" });
    await command({ action: "taptap_update", deviceUrl: d2, config: tap, state: { currentLikes: 100 } });
    for (const [seg, fx] of [[1, 0], [2, 46], [3, 112]])
      await command({ action: "wled_apply_effect", url: d2, segmentId: seg, effectId: fx, color: "#3b82f6" });
    console.log(`ready ${Object.keys(frames).length}`);
  });

  // Every minute both games gain 50 of 1000 (3 LEDs of 60: a drop animation); near the target
  // they start again from 100, which draws at once.
  let level = 100;
  let minute = 0;
  const t0 = Date.now();
  let lastFrames = 0;
  setInterval(async () => {
    minute++;
    const fps = ((totalFrames - lastFrames) / 60).toFixed(1);
    lastFrames = totalFrames;
    const perSeg = [...frames.entries()].sort().map(([k, v]) => `${k}=${(v / ((Date.now() - t0) / 1000)).toFixed(1)}`);
    console.log(`minute ${minute} frames_per_s=${fps} sent=${sent} answered=${answered} failed=${failed} ` +
                `connections=${connections} segs=${perSeg.join(",")}`);
    // Half way through the second minute, well clear of the rows taken on the minute.
    if (minute === 1 && burst > 0) {
      setTimeout(() => {
        for (let i = 0; i < burst; i++) socket.emit("connector-command", { action: "ping", requestId: `burst-${i}` });
        sent += burst;
        console.log(`burst ${burst} sent`);
      }, 30000);
    }
    if (minute >= minutes) {
      console.log(`done sent=${sent} answered=${answered} failed=${failed} connections=${connections} ` +
                  `pending=${waiting.size}`);
      process.exit(0);
    }
    level = level >= 900 ? 100 : level + 50;
    if (socket) {
      command({ action: "contador_update", state: { currentDiamonds: level } });
      command({ action: "taptap_update", state: { currentLikes: level } });
    }
  }, 60000);

  httpServer.listen(0, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
}
main();
EOF

NODE_PATH="$root/tests/peer/node_modules" node "$work/driver.js" "$minutes" "$burst" >"$work/driver.log" 2>&1 &
driver_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/driver.log" && break; sleep 0.1; done
port=$(awk '/^listening/ {print $2}' "$work/driver.log")
[ -n "$port" ] || { cat "$work/driver.log"; exit 1; }
echo "{\"serverUrl\":\"http://127.0.0.1:$port\",\"instanceId\":\"soak\",\"devices\":[]}" >"$work/settings.json"

"$work/velarix-connector" --headless 2>"$work/connector.log" &
connector_pid=$!
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$connector_pid/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$connector_pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$connector_pid/status"; }

printf '%6s %9s %8s %8s %10s  %s\n' minute "RSS (MB)" threads "CPU %" "frames/s" "commands sent/answered/failed"
start_rss="" start_cpu="" start_time="" min_threads=999999 max_threads=0
prev_cpu=$(cpu_ticks)
prev_time=$(date +%s.%N)
for m in $(seq "$minutes"); do
  sleep 60 &
  wait $! || true
  kill -0 "$connector_pid" 2>/dev/null || { echo "the connector died"; tail -n 30 "$work/connector.log"; exit 1; }
  now=$(date +%s.%N)
  cpu=$(cpu_ticks)
  rss=$(rss_kb)
  th=$(threads)
  line=$(grep "^minute $m " "$work/driver.log" | tail -n 1 || true)
  fps=$(sed -n 's/.*frames_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
  cmds=$(sed -n 's/.*sent=\([0-9]*\) answered=\([0-9]*\) failed=\([0-9]*\).*/\1\/\2\/\3/p' <<<"$line")
  share=$(awk -v d="$((cpu - prev_cpu))" -v t="$ticks" -v s="$(awk -v a="$now" -v b="$prev_time" 'BEGIN{print a-b}')" 'BEGIN{printf "%.2f", d / t / s * 100}')
  printf '%6s %9.2f %8s %8s %10s  %s\n' "$m" "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$th" "$share" "${fps:-?}" "${cmds:-?}"
  prev_cpu=$cpu
  prev_time=$now
  (( th < min_threads )) && min_threads=$th
  (( th > max_threads )) && max_threads=$th
  if [ "$m" -eq 1 ]; then start_rss=$rss; start_cpu=$cpu; start_time=$now; fi
  end_rss=$rss
done
wait "$driver_pid" || true
driver_pid=""
# The server is gone now: the connector must keep running (it tries to reconnect) and end
# cleanly when told to.
sleep 5
if ! kill -0 "$connector_pid" 2>/dev/null; then
  echo "the connector died after the server went away"
  tail -n 5 "$work/connector.log"
  exit 1
fi
kill -TERM "$connector_pid"
rc=0
wait "$connector_pid" || rc=$?
connector_pid=""
echo "connector alive 5 s after the server went away; ended by SIGTERM with status $rc"

summary=$(grep '^done' "$work/driver.log" || true)
segs=$(grep '^minute' "$work/driver.log" | tail -n 1 | sed -n 's/.*segs=//p')
echo
echo "RSS after the warm-up minute: $(awk -v k="$start_rss" 'BEGIN{printf "%.2f", k/1024}') MB; at the end:" \
     "$(awk -v k="$end_rss" 'BEGIN{printf "%.2f", k/1024}') MB; growth $(awk -v a="$start_rss" -v b="$end_rss" 'BEGIN{printf "%+.2f", (b-a)/1024}') MB (target <= 1 MB)"
if [ "$minutes" -gt 1 ]; then
  echo "CPU share after the warm-up: $(awk -v d="$((cpu - start_cpu))" -v t="$ticks" -v s="$(awk -v a="$now" -v b="$start_time" 'BEGIN{print a-b}')" 'BEGIN{printf "%.2f", d / t / s * 100}') % of one core"
fi
echo "threads: $min_threads to $max_threads"
echo "frames per second by device and segment (whole run; effects on segments 1-4 of d1, 1-3 of d2 and d3," \
     "bound 20 each; s0 the game bars, d2s4 the status strip): $segs"
echo "commands: $summary"
grep -E '^(failed|burst)' "$work/driver.log" | head -n 5 || true
