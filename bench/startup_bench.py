#!/usr/bin/env python3
"""Start-up benchmark: the shell against a bare WebKitGTK window.

Measures, for each program, the wall time from exec to the first finished
load of the main page (the page reports its load event to the bench's own
loopback server) and the peak resident memory of the program and of its
engine processes. The two programs run alternately in one session, each
trial with fresh private HOME and XDG folders, on a headless desktop of the
bench's own (Xvfb and a session bus). The page is the same for both: the
shell (the test build, whose application origin is the loopback stand-in)
opens it as its main page, the bare window is given its address.

Usage: bench/startup_bench.py --shell BUILD/src/lib/yeltos-test
                              --bare BUILD/bench/bare_window [--runs 15]
A benchmark, not a test: it prints figures and exits 0 unless a trial fails.
"""

import argparse
import http.server
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The test build's application origin (YELT_TEST_APP_ORIGIN): its main window
# opens this address. --port follows a build configured with another one.
APP_HOST = "127.0.0.1"
APP_PORT = 47613


def app_url():
    return f"http://{APP_HOST}:{APP_PORT}/"
SCREEN = "1600x1000x24"
TRIAL_TIMEOUT_S = 60
SETTLE_S = 0.3
STOP_GRACE_S = 5
WARMUP_TRIALS = 2
GOAL_WALL_RATIO = 1.10
GOAL_RSS_MIB = 8.0

# A bare window started with --ipc makes one script-message call once the
# page has loaded, as the shell's page bridge does with its first command:
# the first message starts the script engine in the program itself.
STARTUP_PAGE = b"""<!doctype html><meta charset="utf-8"><title>bench</title>
<h1>yeltOS</h1><p>start-up benchmark page</p>
<script>addEventListener("load", () => {
  fetch("/loaded", {method: "POST"});
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bare;
  if (h) h.postMessage("update_ready");
});</script>
"""


class Site:
    """The loopback stand-in of the application's origin."""

    def __init__(self, page, isolated=False):
        self.page = page
        self.isolated = isolated
        self.loaded = threading.Event()
        self.loaded_at = None
        self.results = None
        self.results_ready = threading.Event()
        # Called with (path, body) for any other POST before it is answered.
        self.on_post = None
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _headers(self, length, kind="text/html; charset=utf-8"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(length))
                self.send_header("Cache-Control", "no-store")
                if site.isolated:
                    # A cross-origin-isolated page gets the engine's fine timer.
                    self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                    self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.end_headers()

            def do_GET(self):
                if self.path.split("?")[0] in ("/", "/index.html"):
                    self._headers(len(site.page))
                    self.wfile.write(site.page)
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path.startswith("/loaded") and not site.loaded.is_set():
                    site.loaded_at = time.monotonic()
                    site.loaded.set()
                elif self.path.startswith("/results"):
                    site.results = json.loads(body)
                    site.results_ready.set()
                elif site.on_post:
                    site.on_post(self.path, body)
                self._headers(0)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((APP_HOST, APP_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reset(self):
        self.loaded.clear()
        self.loaded_at = None
        self.results = None
        self.results_ready.clear()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def ensure_desktop(argv):
    """Re-runs this script on a headless desktop unless one is there."""
    if os.environ.get("YELT_BENCH_DESKTOP") == "1":
        return
    env = dict(os.environ, YELT_BENCH_DESKTOP="1")
    cmd = ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN}", "dbus-run-session", "--",
           sys.executable] + argv
    sys.exit(subprocess.call(cmd, env=env))


def private_env(root):
    env = dict(os.environ)
    for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        path = pathlib.Path(root) / sub
        path.mkdir(parents=True, exist_ok=True)
        env[key] = str(path)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    return env


def _status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def peak_rss_mib(pid):
    """(the program's own peak, the peaks of the program and all its descendants summed)."""
    own = _status_kib(pid, "VmHWM")
    tree = sum(_status_kib(p, "VmHWM") for p in _descendants(pid))
    return own / 1024.0, tree / 1024.0


def stop(proc):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=STOP_GRACE_S)
            return
        except subprocess.TimeoutExpired:
            continue


def launch(cmd, root):
    return subprocess.Popen(cmd, env=private_env(root), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def startup_trial(cmd, site):
    root = tempfile.mkdtemp(prefix="yelt-bench-")
    site.reset()
    started = time.monotonic()
    proc = launch(cmd, root)
    try:
        if not site.loaded.wait(TRIAL_TIMEOUT_S):
            raise RuntimeError(f"{cmd[0]}: the page did not finish loading")
        wall_ms = (site.loaded_at - started) * 1000.0
        time.sleep(SETTLE_S)
        own, tree = peak_rss_mib(proc.pid)
        return {"wall_ms": wall_ms, "rss_mib": own, "tree_rss_mib": tree}
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def median_of(trials, key):
    return statistics.median(t[key] for t in trials)


def main():
    global APP_PORT
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True, help="the shell's test build (yeltos-test)")
    parser.add_argument("--bare", required=True, help="bench/bare_window")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--port", type=int, default=APP_PORT,
                        help="the port of the build's YELT_TEST_APP_ORIGIN")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    ensure_desktop([os.path.abspath(__file__)] + sys.argv[1:])
    APP_PORT = args.port

    programs = {"shell": [os.path.abspath(args.shell)],
                "bare": [os.path.abspath(args.bare), app_url()],
                "bare+ipc": [os.path.abspath(args.bare), "--ipc", app_url()]}
    site = Site(STARTUP_PAGE)
    trials = {name: [] for name in programs}
    try:
        for _ in range(WARMUP_TRIALS):
            for cmd in programs.values():
                startup_trial(cmd, site)
        for _ in range(args.runs):
            for name, cmd in programs.items():
                trials[name].append(startup_trial(cmd, site))
    finally:
        site.close()

    figures = {name: {key: median_of(t, key) for key in ("wall_ms", "rss_mib", "tree_rss_mib")}
               for name, t in trials.items()}
    shell, bare = figures["shell"], figures["bare"]
    ratio = shell["wall_ms"] / bare["wall_ms"]
    rss_delta = shell["rss_mib"] - bare["rss_mib"]
    tree_delta = shell["tree_rss_mib"] - bare["tree_rss_mib"]
    print(f"start-up, exec to first finished load; medians of {args.runs} alternating runs")
    ipc = figures["bare+ipc"]
    print(f"{'':10}{'wall ms':>10}{'peak RSS MiB':>15}{'with engine MiB':>18}")
    for name in ("shell", "bare", "bare+ipc"):
        f = figures[name]
        print(f"{name:10}{f['wall_ms']:10.1f}{f['rss_mib']:15.1f}{f['tree_rss_mib']:18.1f}")
    print(f"wall ratio shell/bare {ratio:.3f} (goal <= {GOAL_WALL_RATIO}); "
          f"RSS shell-bare {rss_delta:+.1f} MiB, with engine {tree_delta:+.1f} MiB "
          f"(goal within {GOAL_RSS_MIB} MiB)")
    print(f"against a bare window that also answers one page call: RSS "
          f"{shell['rss_mib'] - ipc['rss_mib']:+.1f} MiB, with engine "
          f"{shell['tree_rss_mib'] - ipc['tree_rss_mib']:+.1f} MiB")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"runs": args.runs, "figures": figures, "wall_ratio": ratio,
             "rss_delta_mib": rss_delta, "tree_rss_delta_mib": tree_delta,
             "trials": trials}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
