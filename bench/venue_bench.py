#!/usr/bin/env python3
"""Venue scale: the connector rendering effects on many devices and segments, side by side in
the same run with a plain Node.js loop doing the same work per device pass.

For each configuration (devices x segments x LEDs) one run starts:
  - the fake fleet (build/bench/venue_fleet): two sets of fake WLED devices on loopback, one for
    the connector and one for the Node loop, each device with its HTTP state and a DDP receiver
    on an address of its own (DDP's port is fixed);
  - the npm Socket.IO server (bench/venue/server.js), which has the connector render the Rainbow
    effect locally on every segment of every device of its set;
  - the connector, headless, from a folder of its own;
  - the Node loop (bench/venue/node_loop.js) on the other set.
After a warm-up it measures for a window: segments served, frames per second per segment against
the bound 1 / (0.05 s + read time) (the read time is the median round trip of a keep-alive state
read of one device, taken beside the load), the CPU of each from /proc, and the connector's
threads (largest seen) and RSS.

  python3 bench/venue_bench.py [--configs 1x1x300,16x1x300,...] [--seconds 10] [--warmup 4]
                               [--exe build/velarix-connector] [--wine]

--games also measures the games beside the effects, on a device of their own (bench/venue/server.js):
the counter's update to its final frame (median, p99 of 200) and the status strip's frames per
second; a configuration of 0 devices measures them without effects.

--wine runs the Windows build (build-win/velarix-connector-console.exe) under wine64 with
WINEPREFIX as set. Not a test: figures only, on whatever machine runs it.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
DEFAULT_CONFIGS = "1x1x300,16x1x300,64x1x300,256x1x300,1x64x60,1x256x60"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wait_line(proc, prefix, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            if proc.poll() is not None:
                break
            continue
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError(f"{what}: no '{prefix}' line within {timeout} s")


def address(rng, i):
    return f"127.{rng}.{1 + i // 250}.{1 + i % 250}"


def report(fleet):
    fleet.stdin.write("report\n")
    fleet.stdin.flush()
    out = {}
    for _ in range(2):
        parts = fleet.stdout.readline().split()
        rng = int(parts[1])
        fi, gi, ri = parts.index("frames"), parts.index("gets"), parts.index("read_us")
        out[rng] = {
            "frames": [int(x) for x in parts[fi + 1:gi]],
            "gets": [int(x) for x in parts[gi + 1:ri]],
            "read_us": float(parts[ri + 1]),
        }
    return out


def find_pid(proc, wine):
    if not wine:
        return proc.pid
    # wine64 hands the program to a process of its own: the one whose command line names it.
    deadline = time.time() + 20
    while time.time() < deadline:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if b"velarix-connector-console.exe" in cmd and b"wine" not in cmd.split(b"\0")[0]:
                return int(pid)
        time.sleep(0.2)
    return proc.pid


def run_one(devices, segments, leds, args, exe):
    rc, rn = random.sample(range(30, 250), 2)
    work = tempfile.mkdtemp(prefix="venue-")
    procs = []
    try:
        fleet = subprocess.Popen(
            [os.path.join(ROOT, "build/bench/venue_fleet"), "--ranges", f"{rc},{rn}", "--devices", str(max(1, devices)),
             "--segments", str(segments), "--leds", str(leds), "--http-port", "8088"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(fleet)
        wait_line(fleet, "ready", 30, "fleet")
        for name, rng, count in (("connector", rc, devices), ("node", rn, max(1, devices))):
            with open(os.path.join(work, f"{name}.urls"), "w") as f:
                for i in range(count):
                    f.write(f"http://{address(rng, i)}:8088\n")
        env = dict(os.environ, NODE_PATH=os.path.join(ROOT, "tests/peer/node_modules"))
        server_args = ["node", os.path.join(ROOT, "bench/venue/server.js"), os.path.join(work, "connector.urls"),
                       str(segments)]
        if args.games:
            server_args.append(f"127.{rc}.254.1")
        server = subprocess.Popen(server_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        procs.append(server)
        port = wait_line(server, "listening", 20, "server").split()[1]
        folder = os.path.join(work, "connector")
        os.mkdir(folder)
        program = os.path.join(folder, os.path.basename(exe))
        shutil.copy(exe, program)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            f.write(f'{{"serverUrl":"http://127.0.0.1:{port}","instanceId":"venue","devices":[]}}')
        command = [program, "--headless"]
        if args.wine:
            command = ["/usr/lib/wine/wine64"] + command
        connector = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(work, "connector.log"), "w"))
        procs.append(connector)
        ready = wait_line(server, "ready", 300, "server")
        cpid = find_pid(connector, args.wine)
        node = subprocess.Popen(["node", os.path.join(ROOT, "bench/venue/node_loop.js"),
                                 os.path.join(work, "node.urls")], env=env)
        procs.append(node)
        time.sleep(args.warmup)
        a = report(fleet)
        t0 = time.time()
        c0, n0, f0 = cpu_seconds(cpid), cpu_seconds(node.pid), cpu_seconds(fleet.pid)
        threads = []
        while time.time() - t0 < args.seconds:
            time.sleep(0.5)
            threads.append(status(cpid, "Threads"))
        b = report(fleet)
        dt = time.time() - t0
        c1, n1, f1 = cpu_seconds(cpid), cpu_seconds(node.pid), cpu_seconds(fleet.pid)
        rss = status(cpid, "VmRSS") / 1024
        load = os.getloadavg()[0]

        def side(rng, cpu):
            frames = [(y - x) / dt for x, y in zip(a[rng]["frames"], b[rng]["frames"])]
            gets = sum(y - x for x, y in zip(a[rng]["gets"], b[rng]["gets"])) / dt
            read = b[rng]["read_us"] / 1e6
            bound = 1 / (0.05 + read)
            total = sum(frames)
            return {
                "served": sum(1 for f in frames if f > 0),
                "fps_mean": total / len(frames),
                "fps_min": min(frames),
                "bound": bound,
                "read_ms": read * 1e3,
                "cpu": cpu / dt * 1e3,  # ms per s
                "us_per_pass": cpu / dt / gets * 1e6 if gets else 0,
                "us_per_frame": cpu / dt / total * 1e6 if total else 0,
            }

        games = ""
        if args.games:
            # The games are measured beside the connector's effects alone: the Node loop stops.
            node.send_signal(signal.SIGTERM)
            node.wait(timeout=10)
            server.stdin.write("go\n")
            server.stdin.flush()
            games = wait_line(server, "games", 120, "server")

        return {"config": f"{devices} x {segments} x {leds}", "ready": ready, "games": games,
                "c": side(rc, c1 - c0), "n": side(rn, n1 - n0),
                "threads": max(threads), "threads_min": min(threads), "rss": rss, "load": load,
                "fleet_cpu": (f1 - f0) / dt * 1e3}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                if p is procs[0]:
                    try:
                        p.stdin.write("quit\n")
                        p.stdin.flush()
                    except OSError:
                        pass
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if args.wine:
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], check=False)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--configs", default=DEFAULT_CONFIGS)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=4)
    parser.add_argument("--exe", default=None)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--games", action="store_true")
    args = parser.parse_args()
    exe = args.exe or os.path.join(ROOT, "build-win/velarix-connector-console.exe" if args.wine
                                   else "build/velarix-connector")
    print("| devices x segments x LEDs | served | frames/s per segment (mean, min) | bound | frames / bound "
          "| connector CPU | Node loop CPU | ratio | per device pass | per segment frame | threads | RSS | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for config in args.configs.split(","):
        d, s, l = (int(x) for x in config.split("x"))
        r = run_one(d, s, l, args, exe)
        c, n = r["c"], r["n"]
        total = max(1, d) * s
        print(f"| {r['config']} | {c['served']} / {total} (Node {n['served']}) | {c['fps_mean']:.2f}, {c['fps_min']:.2f} "
              f"(Node {n['fps_mean']:.2f}) | {c['bound']:.2f} (read {c['read_ms']:.2f} ms) | "
              f"{c['fps_mean'] / c['bound']:.3f} (Node {n['fps_mean'] / n['bound']:.3f}) | {c['cpu']:.1f} ms/s | "
              f"{n['cpu']:.1f} ms/s | {c['cpu'] / n['cpu']:.2f} | {c['us_per_pass']:.0f} µs vs {n['us_per_pass']:.0f} µs | "
              f"{c['us_per_frame']:.1f} µs vs {n['us_per_frame']:.1f} µs | {r['threads_min']}–{r['threads']} | "
              f"{r['rss']:.1f} MB | {r['load']:.1f} |", flush=True)
        print(f"<!-- {r['ready']} {r['games']} fleet CPU {r['fleet_cpu']:.0f} ms/s -->", file=sys.stderr)


if __name__ == "__main__":
    main()
