#!/usr/bin/env python3
"""Download benchmark: a 1 GiB file through the shell beside curl -o.

The bench's own loopback server stands in for the application's origin (the
test build's 127.0.0.1:47613) and serves one hosted file-download address of
1 GiB. In one run, alternately: the shell's page clicks a download link to it
and the shell saves it into its private Downloads folder (timed from the
request reaching the server to the page's "yelt-desktop-downloaded" event,
which comes once the file is complete and recorded); then curl -o fetches the
same address into the same file system (timed from start to exit). While the
shell downloads, the resident memory of the shell process (and, for the
record, of its engine's network process) is sampled; the growth is its peak
less its size just before the click. With --bare, a bare WebKitGTK window
(bench/bare_window) clicks the same download link on a page of its own and the
engine saves the file with its own handling: the engine's speed without the
shell.

Usage: bench/download_bench.py --shell BUILD/src/lib/yeltos-test
                               [--bare BUILD/bench/bare_window] [--rounds 3]
                               [--size-mib 1024] [--json FILE]
A benchmark, not a test: it prints figures and exits 0 unless a trial fails.
"""

import argparse
import http.server
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from startup_bench import APP_HOST, APP_PORT, ensure_desktop, launch, private_env, stop, _descendants  # noqa: E402

FILE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
FILE_PATH = f"/api/spaces/s1/files/{FILE_ID}/download"
FILE_NAME = "big.bin"
BLOCK = bytes(range(256)) * 4096  # 1 MiB
READY_WAIT_S = 60
TRIAL_WAIT_S = 600
SAMPLE_S = 0.02
GOAL_WALL_RATIO = 1.2
GOAL_RSS_GROWTH_MIB = 64.0

PAGE = b"""<!doctype html><meta charset="utf-8"><title>download bench</title>
<p>download benchmark</p>
<script>
addEventListener("yelt-desktop-downloaded", (e) =>
  fetch("/done", { method: "POST", body: JSON.stringify(e.detail) }));
addEventListener("load", async () => {
  await fetch("/ready", { method: "POST" });
  for (;;) {
    const r = await fetch("/go");
    if (r.status !== 200) continue;
    const a = document.createElement("a");
    a.href = await r.text(); a.download = ""; document.body.appendChild(a); a.click();
  }
});
</script>
"""


# The bare window's page: the same download link, clicked at once.
BARE_PAGE = b"""<!doctype html><meta charset="utf-8"><title>bare</title><script>
addEventListener("load", () => {
  const a = document.createElement("a");
  a.href = "%s"; a.download = ""; document.body.appendChild(a); a.click();
});
</script>
""" % FILE_PATH.encode()


class Site:
    """The loopback stand-in: the page, the 1 GiB file and the page's signals."""

    def __init__(self, size_mib):
        self.size = size_mib * len(BLOCK)
        self.blocks = size_mib
        self.ready = threading.Event()
        self.done = threading.Event()
        self.detail = None
        self.requested_at = None
        self.sent_at = None
        self._go = threading.Condition()
        self._pending_go = False
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _reply(self, status, body=b"", kind="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/":
                    self._reply(200, PAGE, "text/html; charset=utf-8")
                elif path == "/bare":
                    self._reply(200, BARE_PAGE, "text/html; charset=utf-8")
                elif path == "/go":
                    with site._go:
                        site._go.wait_for(lambda: site._pending_go, timeout=1.0)
                        go, site._pending_go = site._pending_go, False
                    self._reply(200, FILE_PATH.encode()) if go else self._reply(204)
                elif path == FILE_PATH:
                    site.requested_at = time.monotonic()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(site.size))
                    self.send_header("Content-Disposition", f'attachment; filename="{FILE_NAME}"')
                    self.end_headers()
                    for _ in range(site.blocks):
                        self.wfile.write(BLOCK)
                    self.wfile.flush()
                    site.sent_at = time.monotonic()
                else:
                    self._reply(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path == "/ready":
                    site.ready.set()
                elif self.path == "/done":
                    site.detail = json.loads(body or b"null")
                    site.done_at = time.monotonic()
                    site.done.set()
                self._reply(204)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A page that goes away leaves its pending request unanswered.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.server = Server((APP_HOST, APP_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def go(self):
        self.done.clear()
        self.detail = None
        with self._go:
            self._pending_go = True
            self._go.notify_all()

    def url(self):
        return f"http://{APP_HOST}:{APP_PORT}{FILE_PATH}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def cpu_s(pid):
    """User and system CPU seconds the process has used so far."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


class Sampler:
    """The peak resident size of each watched process while it runs."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = {p: rss_mib(p) for p in pids}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for p in self.pids:
                self.peak[p] = max(self.peak[p], rss_mib(p))
            time.sleep(SAMPLE_S)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def shell_trial(site, proc, downloads):
    network = [p for p in _descendants(proc.pid) if comm(p).startswith("WebKitNetwork")]
    before = {p: rss_mib(p) for p in [proc.pid] + network}
    sampler = Sampler([proc.pid] + network)
    cpu_before = {p: cpu_s(p) for p in [proc.pid] + network}
    site.go()
    if not site.done.wait(TRIAL_WAIT_S):
        sampler.stop()
        raise RuntimeError("the shell's page did not hear of the finished download")
    peak = sampler.stop()
    cpu = {p: cpu_s(p) - cpu_before[p] for p in cpu_before}
    saved = downloads / (site.detail or {}).get("name", "")
    size = saved.stat().st_size if saved.is_file() else -1
    if site.detail != {"fileId": FILE_ID, "name": saved.name} or size != site.size:
        raise RuntimeError(f"the shell saved {saved} ({size} bytes), event {site.detail}")
    saved.unlink()
    return {
        "wall_s": site.done_at - site.requested_at,
        "sent_s": site.sent_at - site.requested_at,
        "rss_before_mib": before[proc.pid],
        "rss_growth_mib": peak[proc.pid] - before[proc.pid],
        "network_rss_growth_mib": max((peak[p] - before[p] for p in network), default=0.0),
        "cpu_s": cpu[proc.pid],
        "network_cpu_s": sum(cpu[p] for p in network),
    }


def curl_trial(site, folder):
    out = folder / "curl.bin"
    started = time.monotonic()
    done = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", str(out), site.url()], timeout=TRIAL_WAIT_S)
    wall = time.monotonic() - started
    if done.returncode != 0 or out.stat().st_size != site.size:
        raise RuntimeError(f"curl failed ({done.returncode})")
    out.unlink()
    return {"wall_s": wall}


def bare_trial(site, bare, folder):
    """The bare window started on the address; timed from the request to the complete file."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="bare-", dir=folder))
    site.requested_at = None
    proc = launch([bare, f"http://{APP_HOST}:{APP_PORT}/bare"], root)
    try:
        deadline = time.monotonic() + TRIAL_WAIT_S
        while time.monotonic() < deadline:
            done = [p for p in root.rglob(FILE_NAME) if p.stat().st_size == site.size]
            if done and site.requested_at is not None:
                return {"wall_s": time.monotonic() - site.requested_at}
            time.sleep(SAMPLE_S)
        raise RuntimeError("the bare window did not save the file")
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True, help="the shell's test build (yeltos-test)")
    parser.add_argument("--bare", help="bench/bare_window, for the engine's own download speed")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--folder", default="/var/tmp", help="where the private HOME goes (a disk)")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    ensure_desktop([os.path.abspath(__file__)] + sys.argv[1:])

    root = pathlib.Path(tempfile.mkdtemp(prefix="yelt-download-bench-", dir=args.folder))
    site = Site(args.size_mib)
    proc = None
    shell, curl, bare = [], [], []
    try:
        proc = launch([os.path.abspath(args.shell)], root)
        if not site.ready.wait(READY_WAIT_S):
            raise RuntimeError("the shell's page did not load")
        downloads = pathlib.Path(private_env(root)["HOME"]) / "Downloads"
        time.sleep(1.0)  # let start-up settle before the baseline is taken
        for _ in range(args.rounds):
            shell.append(shell_trial(site, proc, downloads))
            curl.append(curl_trial(site, root))
            if args.bare:
                bare.append(bare_trial(site, os.path.abspath(args.bare), root))
    finally:
        if proc is not None:
            stop(proc)
        site.close()
        shutil.rmtree(root, ignore_errors=True)

    med = lambda trials, key: statistics.median(t[key] for t in trials)  # noqa: E731
    ratio = med(shell, "wall_s") / med(curl, "wall_s")
    growth = max(t["rss_growth_mib"] for t in shell)
    mib = args.size_mib
    print(f"{mib} MiB download from loopback; medians of {args.rounds} alternating rounds")
    for name, trials in (("shell", shell), ("curl", curl), ("bare", bare)):
        if trials:
            print(f"  {name} rounds: " + ", ".join(f"{t['wall_s']:.2f} s" for t in trials))
    print(f"shell: {med(shell, 'wall_s'):.2f} s ({mib / med(shell, 'wall_s'):.0f} MiB/s), request to page event; "
          f"server done sending after {med(shell, 'sent_s'):.2f} s")
    print(f"curl:  {med(curl, 'wall_s'):.2f} s ({mib / med(curl, 'wall_s'):.0f} MiB/s)")
    if bare:
        print(f"bare:  {med(bare, 'wall_s'):.2f} s ({mib / med(bare, 'wall_s'):.0f} MiB/s), a bare WebKitGTK window")
    print(f"wall ratio shell/curl {ratio:.3f} (goal <= {GOAL_WALL_RATIO})"
          + (f"; shell/bare {med(shell, 'wall_s') / med(bare, 'wall_s'):.3f}" if bare else ""))
    print(f"shell process RSS {med(shell, 'rss_before_mib'):.1f} MiB before; peak growth during the download "
          f"{growth:+.1f} MiB (goal < {GOAL_RSS_GROWTH_MIB:.0f}); engine network process "
          f"{max(t['network_rss_growth_mib'] for t in shell):+.1f} MiB")
    print(f"CPU during the download: shell process {med(shell, 'cpu_s'):.2f} s, engine network process "
          f"{med(shell, 'network_cpu_s'):.2f} s")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"size_mib": mib, "rounds": args.rounds, "shell": shell, "curl": curl, "bare": bare, "wall_ratio": ratio,
             "rss_growth_mib": growth}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
