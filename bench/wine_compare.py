#!/usr/bin/env python3
"""The Windows build under Wine beside the Linux build, against the same npm Socket.IO server.

For each build: start-up to registration (exec until the server sees "register-connector"),
the command round trip (sequential "ping" commands through the whole connector, timed by the
server), and the footprint of the idle, connected, headless connector (RSS and CPU share; under
Wine the process that runs the .exe, and the wineserver apart). Wine is not Windows: the Windows
figures are indicative.

    python3 bench/wine_compare.py [--runs 5] [--count 2000] [--idle 30]
Needs build/velarix-connector and build-win/velarix-connector.exe.
"""
import argparse, json, os, shutil, statistics, subprocess, tempfile, threading, time, queue

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = "/usr/lib/wine/wine64"


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen(["node", os.path.join(ROOT, "tests/peer/server.js")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=20)
        self.port = first["port"]
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("type") == "event":
                self.events.put((time.monotonic(), msg))
            else:
                self.lines.put(msg)

    def command(self, **cmd):
        cmd["id"] = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        while True:
            msg = self.lines.get(timeout=600)
            if msg.get("type") == "reply" and msg.get("id") == cmd["id"]:
                return msg

    def wait_register(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            at, msg = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            if msg["name"] == "register-connector":
                return at

    def close(self):
        self.proc.kill()


def exe_processes(exe):
    """Processes whose program (first argument) is `exe`: under Wine, the one that runs the .exe."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if argv0.replace("\\", "/").lower().endswith(exe.lower()):
            pids.append(int(entry))
    return pids


def process_of(start, exe, windows):
    if not windows:
        return start.pid
    for _ in range(200):
        pids = exe_processes(exe)
        if pids:
            return pids[0]
        time.sleep(0.05)
    raise RuntimeError("the Wine process of " + exe + " was not found")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wineserver_pid():
    out = subprocess.run(["pgrep", "-x", "wineserver"], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def measure(name, command, windows, args, env):
    results = {"starts_ms": []}
    for run in range(args.runs + 1):
        peer = Peer()
        folder = tempfile.mkdtemp()
        exe = os.path.join(folder, os.path.basename(command[-1]))
        shutil.copy(command[-1], exe)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump({"serverUrl": f"http://127.0.0.1:{peer.port}", "instanceId": "bench"}, f)
        t0 = time.monotonic()
        proc = subprocess.Popen(command[:-1] + [exe, "--headless"], stderr=subprocess.DEVNULL, env=env, cwd=folder)
        try:
            at = peer.wait_register(60)
            if run > 0:  # the first run warms Wine's prefix and the page cache
                results["starts_ms"].append((at - t0) * 1000)
            if run == args.runs:
                samples = peer.command(cmd="roundtrip", count=args.count, warmup=100)["samples_us"]
                samples.sort()
                results["rt_median_us"] = statistics.median(samples)
                results["rt_p99_us"] = samples[int(len(samples) * 0.99) - 1]
                pid = process_of(proc, exe, windows)
                ticks0, clock0 = cpu_ticks(pid), time.monotonic()
                ws = wineserver_pid() if windows else None
                ws0 = cpu_ticks(ws) if ws else 0
                time.sleep(args.idle)
                hz = os.sysconf("SC_CLK_TCK")
                span = time.monotonic() - clock0
                results["rss_mb"] = rss_kb(pid) / 1024
                results["cpu_pct"] = 100.0 * (cpu_ticks(pid) - ticks0) / hz / span
                if ws:
                    results["wineserver_rss_mb"] = rss_kb(ws) / 1024
                    results["wineserver_cpu_pct"] = 100.0 * (cpu_ticks(ws) - ws0) / hz / span
        finally:
            proc.kill()
            proc.wait()
            for pid in exe_processes(exe) if windows else []:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            peer.close()
            shutil.rmtree(folder, ignore_errors=True)
    s = sorted(results["starts_ms"])
    print(f"{name:8s} start-up to registration: median {statistics.median(s):.0f} ms, min {s[0]:.0f}, max {s[-1]:.0f} ({len(s)} runs)")
    print(f"{name:8s} command round trip: median {results['rt_median_us']:.0f} µs, p99 {results['rt_p99_us'] / 1000:.2f} ms ({args.count} samples)")
    line = f"{name:8s} idle and connected: RSS {results['rss_mb']:.1f} MB, CPU {results['cpu_pct']:.2f} % of one core over {args.idle} s"
    if "wineserver_rss_mb" in results:
        line += f"; wineserver RSS {results['wineserver_rss_mb']:.1f} MB, CPU {results['wineserver_cpu_pct']:.2f} %"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=30)
    args = parser.parse_args()
    env = dict(os.environ, WINEDEBUG="-all")
    env.setdefault("WINEPREFIX", os.path.expanduser("~/.wine-velarix-bench"))
    size = os.path.getsize(os.path.join(ROOT, "build-win/velarix-connector.exe"))
    print(f"velarix-connector.exe: {size / 1e6:.2f} MB")
    measure("Linux", [os.path.join(ROOT, "build/velarix-connector")], False, args, env)
    measure("Wine", [WINE, os.path.join(ROOT, "build-win/velarix-connector.exe")], True, args, env)


if __name__ == "__main__":
    main()
