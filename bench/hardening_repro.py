#!/usr/bin/python3
"""Reproductions of four ways a hostile frame, process or environment could
stall or end the shell, with the figures a user would notice.

    bench/hardening_repro.py --shell BUILD/src/lib/yeltos-test [--fault 1 --fault 3 ...]
                             [--runs N] [--depth N] [--flat] [--flood-s S]
                             [--pids-headroom N] [--artifacts DIR]

  1  a frame of another origin posts '{"c":"x","a":' + '['*depth + ']'*depth + '}'
     (depth 10,000,000 unless --depth): once, then for --flood-s seconds (20)
     while the page calls win_state every 100 ms and a user types. Prints,
     for the one message, the CPU time the shell's main thread spent beyond
     its rate without it and the longest page call and key delay; for the
     flood, the page's call and key delays; and the peak resident memory of
     the shell and of its engine processes. --flat sends a plain string of
     the same length instead: what the engine alone spends on such a message.
  2  (a) 16 idle connections held on the single-instance socket (each one
     the instance drops opened again), then 5 launches, each after the
     window was minimized; (b) 1,000 held and churning connections for 24 s
     while 12 launches start, then launches until one restores the
     minimized window. Prints how the launches ended, how many opened a
     window of their own, and how long after the flood a launch brought the
     window back.
  3  the running shell's descriptor limit lowered to its highest descriptor
     + 1 (its lowest free one where a lower one is free) with prlimit, then
     one connection to the instance socket. Prints the share of a CPU the
     shell and its main thread use over 5 s and how many of the page's calls
     meanwhile were answered before the limit was restored.
  4  the shell in a pids cgroup that allows 8 tasks more than it has, then
     2,000 and, in a fresh session, 20,000 check_update calls from the page
     (each check ends at once: the shell runs outside an installed program
     folder and no update server is started; --pids-headroom 0 runs without
     the cgroup, for the thread count alone). Prints whether the shell
     lived, its exit status, its peak thread count, how many new threads the
     limit refused, and whether the window state was written at the close.

It drives the shell with the end-to-end harness (tests/e2e): a private
desktop, session bus and stand-in page per run, each run in a network
namespace of its own where one can be made, so the stand-in's fixed ports
never meet another run. Any build of the shell can be measured, so a figure
before a change and after it come from the same reproduction. Needs root
for the pids cgroup (fault 4 measures threads alone without one).

A benchmark, not a test: it prints figures and exits 0 unless a run could not
be set up.
"""

import argparse
import json
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
E2E = pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"
sys.path.insert(0, str(E2E))

import netns  # noqa: E402
import xwin  # noqa: E402
from harness import Context, bridge_handler_names, start_shell  # noqa: E402
from scenarios_hardening import (REPORT_WAIT_S, FloodLaunches, Keyboard, PidsLimit, ThreadSampler,  # noqa: E402
                                 command, cpu_seconds, hard_config, key_delays, page_report, proc_status,
                                 start_connection_flood, summary, thread_count)
from session import BUNDLE_ID, ScenarioFailure, wait_until  # noqa: E402
from standin import APP_ORIGIN  # noqa: E402

ISSUE_DEPTH = 10_000_000
FLOOD_S = 20
PROBE_EVERY_MS = 100
KEY_EVERY_S = 0.25
ONE_MESSAGE_WATCH_S = 12       # keys typed and calls made around the one message
QUIET_S = 5                    # the same without a message, for comparison
IDLE_PEERS = 16
IDLE_LAUNCHES = 5
CHURN_CONNECTIONS = 1000
CHURN_S = 24
CHURN_LAUNCHES = 12
RESTORE_WAIT_S = 5
LAUNCH_END_WAIT_S = 20
RESTORE_TRIES_S = 60
SPIN_WATCH_S = 5.0
PIDS_HEADROOM = 8
CHECK_UPDATE_CALLS = (2000, 20000)
CALLS_WAIT_S = 90

# The frame of another origin: posts the nested message to every message
# handler it finds, at most max_posts times or for the seconds it is told,
# awaiting each answer, and reports how long each post took.
FRAME_PAGE = """<!doctype html><meta charset="utf-8"><title>hostile frame</title>
<script id="cfg" type="application/json">@@CONFIG@@</script>
<script>
"use strict";
(function () {
  const cfg = JSON.parse(document.getElementById("cfg").textContent);
  const p = cfg.params;
  function handlers() {
    const mh = window.webkit && window.webkit.messageHandlers;
    return (p.handler_names || []).map((n) => { try { return mh && mh[n]; } catch (e) { return null; } })
                                  .filter((h) => h && typeof h.postMessage === "function");
  }
  async function flood(seconds) {
    // The flat message of the same size is what the engine alone spends carrying it over.
    const message = p.flat ? "x".repeat(2 * p.flood_depth + 14)
                           : '{"c":"x","a":' + "[".repeat(p.flood_depth) + "]".repeat(p.flood_depth) + "}";
    const targets = handlers();
    const report = { kind: "flood_frame", bytes: message.length, handlers: targets.length, posts: 0,
                     outcomes: {}, post_ms: [] };
    const end = performance.now() + seconds * 1000;
    while (targets.length && report.posts < (p.max_posts || 1e9) && performance.now() < end) {
      for (const h of targets) {
        const t0 = performance.now();
        let outcome;
        try { await h.postMessage(message); outcome = "answered"; }
        catch (e) { outcome = "refused " + String(e && e.message || e).slice(0, 80); }
        report.post_ms.push(performance.now() - t0);
        report.posts += 1;
        report.outcomes[outcome] = (report.outcomes[outcome] || 0) + 1;
      }
    }
    await fetch("/report", { method: "POST", mode: "no-cors", body: JSON.stringify(report) });
  }
  window.addEventListener("message", (ev) => {
    if (ev.origin === cfg.app_origin && ev.data && typeof ev.data.flood_seconds === "number")
      flood(ev.data.flood_seconds);
  });
})();
</script>"""


def out(text):
    print(text, flush=True)


# ----- what the processes use -----

def _stat_fields(path):
    return pathlib.Path(path).read_text().rsplit(")", 1)[1].split()


def main_thread_cpu(pid):
    """CPU seconds the shell's main thread (the GTK event loop) has used."""
    fields = _stat_fields(f"/proc/{pid}/task/{pid}/stat")
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """The shell's child processes and theirs (the engine's web and network processes, through any
    sandbox launcher between), as {pid: name}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = _stat_fields(f"/proc/{entry}/stat")
                name = pathlib.Path(f"/proc/{entry}/comm").read_text().strip()
            except OSError:
                continue
            parents[int(entry)] = (int(fields[1]), name)
    found, frontier = {}, [pid]
    while frontier:
        p = frontier.pop()
        for child, (ppid, name) in parents.items():
            if ppid == p and child not in found:
                found[child] = name
                frontier.append(child)
    return found


class MemorySampler:
    """The resident memory of the shell and of each of its engine processes, sampled every 50 ms,
    and each one's own high-water mark (VmHWM) at the end."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_total_kb = 0
        self.hwm_kb = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _procs(self):
        procs = {self.pid: "shell"}
        procs.update({p: n for p, n in descendants(self.pid).items() if n.startswith("WebKit")})
        return procs

    def _run(self):
        procs, last = self._procs(), time.monotonic()
        while not self._stop.is_set():
            if time.monotonic() - last > 1.0:
                procs, last = self._procs(), time.monotonic()
            total = 0
            for p, name in procs.items():
                total += proc_status(p, "VmRSS") or 0
                hwm = proc_status(p, "VmHWM")
                if hwm:
                    self.hwm_kb[name] = max(self.hwm_kb.get(name, 0), hwm)
            self.peak_total_kb = max(self.peak_total_kb, total)
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self

    def text(self):
        per = ", ".join(f"{name} {kb // 1024} MB" for name, kb in sorted(self.hwm_kb.items()))
        return f"peak RSS (VmHWM): {per}; shell + engine processes at once {self.peak_total_kb // 1024} MB"


def ms_list(values):
    return [round(v) for v in values]


# ----- fault 1: a frame floods the message handler -----

def frame_config(args, max_posts=0):
    cfg = hard_config(with_frame=True, handler_names=bridge_handler_names(), flood_depth=args.depth,
                      flat=args.flat, max_posts=max_posts)
    cfg.routes["/frame"] = lambda role, target: (200, FRAME_PAGE.replace("@@CONFIG@@", json.dumps(
        {"app_origin": APP_ORIGIN, "params": cfg.params}).replace("<", "\\u003c")),
        "text/html; charset=utf-8")
    return cfg


def type_keys(s, shell, seconds):
    keyboard = Keyboard(s.display)
    sent, letters = [], "abcdefghijklmnopqrstuvwxyz"
    end = time.monotonic() + seconds
    while time.monotonic() < end and shell.running():
        letter = letters[len(sent) % len(letters)]
        sent.append((letter, keyboard.tap(letter)))
        time.sleep(KEY_EVERY_S)
    keyboard.close()
    return sent


def focused_shell(s):
    shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
    xwin.focus(s.display, wid)
    time.sleep(1.0)  # start-up's own work settles
    return shell, wid


def fault1_one_message(ctx, args):
    with ctx.session(frame_config(args, max_posts=1)) as s:
        shell, wid = focused_shell(s)
        command(s, do="probe", every_ms=PROBE_EVERY_MS)
        time.sleep(1.5)
        # What the main thread spends on the calls and keys alone, to take off the figure below.
        t0, quiet0 = time.monotonic(), main_thread_cpu(shell.pid)
        type_keys(s, shell, QUIET_S)
        quiet_rate = (main_thread_cpu(shell.pid) - quiet0) / (time.monotonic() - t0)
        from_ms = time.time() * 1000
        t0, main0, all0 = time.monotonic(), main_thread_cpu(shell.pid), cpu_seconds(shell.pid)
        memory = MemorySampler(shell.pid)
        command(s, do="flood", seconds=600)
        sent = type_keys(s, shell, ONE_MESSAGE_WATCH_S)
        frame = page_report(s, shell, "flood_frame", timeout=120)
        time.sleep(1.0)
        main_used, all_used = main_thread_cpu(shell.pid) - main0, cpu_seconds(shell.pid) - all0
        main_for_message = main_used - quiet_rate * (time.monotonic() - t0)
        memory.stop()
        command(s, do="report", name="r")
        result = page_report(s, shell, "r", timeout=60)
        probes = [p for p in result["probes"] if p["at"] >= from_ms]
        calls = [p["ms"] if p["ok"] else None for p in probes]
        delays = key_delays(sent, result["keys"])
        out(f"  one message of {frame['bytes']:,} bytes: the frame's post took {ms_list(frame['post_ms'])} ms "
            f"({frame['outcomes']}); the shell's main thread used {main_used:.2f} s of CPU meanwhile, "
            f"{main_for_message:.2f} s beyond its rate without the message; the whole shell {all_used:.2f} s")
        out(f"  page calls meanwhile: {summary(calls)}; keys: {summary(delays)}")
        out(f"  {memory.text()}; shell alive: {shell.running()}")


def fault1_flood(ctx, args):
    seconds = args.flood_s
    with ctx.session(frame_config(args)) as s:
        shell, wid = focused_shell(s)
        rss_before = proc_status(shell.pid, "VmRSS")
        command(s, do="probe", every_ms=PROBE_EVERY_MS)
        time.sleep(1.5)
        from_ms = time.time() * 1000
        memory = MemorySampler(shell.pid)
        command(s, do="flood", seconds=seconds)
        time.sleep(1.0)  # the frame builds its message
        sent = type_keys(s, shell, seconds - 1.5)
        frame = page_report(s, shell, "flood_frame", timeout=seconds + 120)
        time.sleep(1.0)
        command(s, do="report", name="r")
        result = page_report(s, shell, "r", timeout=120)
        memory.stop()
        probes = [p for p in result["probes"] if from_ms + 1000 <= p["at"] <= from_ms + seconds * 1000]
        calls = [p["ms"] if p["ok"] else None for p in probes]
        delays = key_delays(sent, result["keys"])
        out(f"  {seconds} s flood: {frame['posts']} messages of {frame['bytes']:,} bytes "
            f"({frame['outcomes']}), post median {statistics.median(frame['post_ms']):.0f} ms")
        out(f"  page calls during the flood: {summary(calls)}; {calls.count(None)} unanswered")
        out(f"  keys during the flood: {summary(delays)}; {delays.count(None)} never arrived")
        out(f"  shell RSS before {rss_before // 1024 if rss_before else '?'} MB; {memory.text()}; "
            f"shell alive: {shell.running()}")


def fault1(ctx, args):
    out("fault 1: " + (f"flat messages as long as {args.depth:,} nested" if args.flat else
                        f"nested messages {args.depth:,} deep") + " from a frame of another origin")
    fault1_one_message(ctx, args)
    fault1_flood(ctx, args)


# ----- fault 2: the single-instance socket is held or flooded -----

def launch_and_look(s, wid, wait_s=LAUNCH_END_WAIT_S):
    """Minimizes the window, launches once: (exit status or None, seconds to end, window restored,
    window of its own)."""
    xwin.minimize(s.display, wid)
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" in xwin.states(s.display, wid)[0], 5)
    t0 = time.monotonic()
    sh = s.launch()
    rc = sh.wait_exit(wait_s)
    took = time.monotonic() - t0
    back = bool(wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in xwin.states(s.display, wid)[0], RESTORE_WAIT_S))
    own = bool(xwin.find_app_window(s.display, sh.pid))
    return rc, took, back, own


# Keeps count connections open on the socket and sends nothing on them; one the instance drops is
# opened again at once, as a process that means to hold the instance's peer slots would.
IDLE_HOLDER = """
import select, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
held, opened = [], 0
end = time.monotonic() + seconds
print("holding", flush=True)
while time.monotonic() < end:
    while len(held) < count:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            c.connect(path)
        except OSError:
            c.close()
            break
        held.append(c)
        opened += 1
    for c in select.select(held, [], [], 0.02)[0]:
        try:
            gone = c.recv(64) == b""
        except OSError:
            gone = True
        if gone:
            held.remove(c)
            c.close()
print("done: opened", opened, "connections for", count, "slots", flush=True)
"""


def helper_started(s, popen, log_name, word):
    log = s.artifacts / log_name
    if not wait_until(lambda: word.encode() in log.read_bytes() or popen.poll() is not None, 10) \
            or popen.poll() is not None:
        raise ScenarioFailure(f"the helper did not start: {log.read_text(errors='replace')}")
    return log


def fault2_idle(ctx):
    with ctx.session(hard_config()) as s:
        first, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        sock_path = str(s.runtime_dir / (BUNDLE_ID + ".sock"))
        holder = s.spawn_helper(["/usr/bin/python3", "-c", IDLE_HOLDER, sock_path, str(IDLE_PEERS), "600"],
                                "idle-holder.log")
        log = helper_started(s, holder, "idle-holder.log", "holding")
        time.sleep(1.0)
        rows = [launch_and_look(s, wid) for _ in range(IDLE_LAUNCHES)]
        s.stop_helper(holder)
        out(f"  {IDLE_PEERS} idle connections held (reopened when dropped); {IDLE_LAUNCHES} launches (exit status, "
            f"seconds, window restored, window of its own): {[(rc, round(t, 1), b, o) for rc, t, b, o in rows]}")
        restored = sum(1 for _, _, b, _ in rows if b)
        out(f"  restored the window: {restored} of {IDLE_LAUNCHES}; first instance alive: {first.running()}; "
            f"holder: {log.read_text(errors='replace').strip().splitlines()[-1:]}")


def fault2_churn(ctx):
    with ctx.session(hard_config()) as s:
        first, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        flood, log = start_connection_flood(s, CHURN_CONNECTIONS, CHURN_S)
        time.sleep(1.0)
        under = FloodLaunches(s)
        under.launch_while(flood, CHURN_LAUNCHES, (CHURN_S - 4) / CHURN_LAUNCHES)
        eased = time.monotonic()
        # Right away, as a user would try again once the flood is over.
        tries, restored_after = [], None
        while time.monotonic() - eased < RESTORE_TRIES_S and first.running():
            rc, took, back, own = launch_and_look(s, wid, wait_s=15)
            tries.append((rc, round(took, 1), back))
            if back:
                restored_after = time.monotonic() - eased
                break
            time.sleep(1.0)
        ends = under.wait_ends(eased + LAUNCH_END_WAIT_S)
        second = [sh for sh in under.launches if sh.pid in under.windows]
        out(f"  {CHURN_LAUNCHES} launches under {CHURN_CONNECTIONS} held and churning connections ended with "
            f"{['running' if rc is None else rc for rc in ends]}; {len(second)} of {CHURN_LAUNCHES} opened a window "
            f"of their own; {log.read_text(errors='replace').strip().splitlines()[-1:]}")
        out(f"  after the flood, launches (exit status, seconds, restored): {tries}; the window came back "
            + (f"{restored_after:.1f} s after the flood ended" if restored_after is not None
               else f"not within {RESTORE_TRIES_S} s") + f"; first instance alive: {first.running()}")


def fault2(ctx, args):
    out("fault 2: the single-instance socket held by idle peers, then flooded")
    fault2_idle(ctx)
    fault2_churn(ctx)


# ----- fault 3: out of descriptors -----

def fault3(ctx, args):
    out("fault 3: the descriptor limit at the highest descriptor + 1, then one connection")
    with ctx.session(hard_config()) as s:
        shell, _, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        time.sleep(1.0)
        sock_path = s.runtime_dir / (BUNDLE_ID + ".sock")
        command(s, do="probe", every_ms=PROBE_EVERY_MS)
        time.sleep(1.0)
        # The limit at the lowest free descriptor, which is the highest + 1 when none below is free:
        # the next descriptor the shell asks for is then refused, whatever it closed before.
        fds = {int(fd) for fd in os.listdir(f"/proc/{shell.pid}/fd")}
        highest, lowest_free = max(fds), min(set(range(max(fds) + 2)) - fds)
        original = resource.prlimit(shell.pid, resource.RLIMIT_NOFILE)
        from_ms = time.time() * 1000
        resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, (lowest_free, original[1]))
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            peer.connect(str(sock_path))
            time.sleep(0.5)
            all0, main0 = cpu_seconds(shell.pid), main_thread_cpu(shell.pid)
            time.sleep(SPIN_WATCH_S)
            share = (cpu_seconds(shell.pid) - all0) / SPIN_WATCH_S
            main_share = (main_thread_cpu(shell.pid) - main0) / SPIN_WATCH_S
            until_ms = time.time() * 1000
        finally:
            peer.close()
            resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, original)
        time.sleep(2.0)
        command(s, do="report", name="probes")
        try:
            probes = page_report(s, shell, "probes", timeout=20)["probes"]
        except ScenarioFailure:
            probes = None
        out(f"  limit {lowest_free} descriptors (highest open {highest}), one connection: over {SPIN_WATCH_S:.0f} s the shell used "
            f"{share:.0%} of a CPU, its main thread {main_share:.0%}")
        if probes is None:
            out("  the page's report never came back (its calls and its fetch were held)")
        else:
            during = [p for p in probes if from_ms <= p["at"] <= until_ms]
            calls = [p["ms"] if p["ok"] else None for p in during]
            within = [p for p in during if p["ok"] and p["at"] + p["ms"] <= until_ms]
            out(f"  page calls while out of descriptors: {len(within)} of {len(during)} answered before the limit "
                f"was restored; all of them: {summary(calls)}; {calls.count(None)} never answered")
        second = s.launch()
        rc = second.wait_exit(15)
        out(f"  with the limit restored, a launch ended with {rc}; shell alive: {shell.running()}")


# ----- fault 4: a page asks for threads without end -----

def state_file(s):
    try:
        return s.window_state_path.read_text(encoding="utf-8"), s.window_state_path.stat().st_mtime
    except OSError:
        return None, None


def fault4_calls(ctx, n, headroom):
    with ctx.session(hard_config()) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        time.sleep(1.5)
        baseline = thread_count(shell.pid)
        limit = None
        try:
            limit = PidsLimit(shell.pid, headroom) if headroom else None
        except OSError as e:
            out(f"  no pids cgroup here ({e}): threads only")
        try:
            sampler = ThreadSampler(shell.pid)
            t0 = time.monotonic()
            command(s, do="calls", command="check_update", n=n)
            done = None
            while done is None and shell.running() and time.monotonic() - t0 < CALLS_WAIT_S:
                done = s.standin.recorder.wait_report("calls_done", 0.25)
            most = sampler.stop()
            refused = limit.refused() if limit else 0
        finally:
            if limit:
                limit.close()
        alive = shell.running()
        status = None if alive else shell.wait_exit(5)
        before_text, before_mtime = state_file(s)
        closed = None
        if alive:
            # A new place, then the close at once: only the save at quit can record it.
            xwin.move(s.display, wid, 130, 90)
            time.sleep(0.3)
            xwin.close_like_user(s.display, wid)
            closed = shell.wait_exit(10)
        text, mtime = state_file(s)
        saved = bool(text) and mtime != before_mtime and text != before_text and "main" in json.loads(text)
        last = [line for line in shell.log_text().splitlines() if line.strip()][-1:]
        out(f"  {n} check_update calls under pids.max {limit.limit if limit else '-'}: "
            + (f"shell alive, calls {done['result']['answered']} answered / {done['result']['rejected']} rejected in "
               f"{done['result']['ms']:.0f} ms" if alive and done else
               "shell alive, calls not all back" if alive else f"shell ended with status {status}")
            + f"; threads {baseline} before, peak {most}; new threads refused by the limit {refused}; "
              f"status at the close {closed}; window state written at quit: {saved}; last log line {last}")


def fault4(ctx, args):
    out("fault 4: check_update calls under a pids limit")
    for n in CHECK_UPDATE_CALLS:
        fault4_calls(ctx, n, args.pids_headroom)


FAULTS = {1: fault1, 2: fault2, 3: fault3, 4: fault4}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shell", required=True, help="path of a yeltos-test binary")
    ap.add_argument("--fault", type=int, action="append", choices=sorted(FAULTS), help="which (default: all)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--depth", type=int, default=ISSUE_DEPTH, help="nesting of the frame's message (fault 1)")
    ap.add_argument("--flat", action="store_true",
                    help="fault 1: a plain string of the same length instead, what the engine alone costs")
    ap.add_argument("--flood-s", type=int, default=FLOOD_S, help="length of the frame's flood (fault 1)")
    ap.add_argument("--pids-headroom", type=int, default=PIDS_HEADROOM,
                    help="fault 4: tasks the pids cgroup allows beyond the shell's own (0: no cgroup)")
    ap.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "yelt-hardening-repro"))
    args = ap.parse_args()
    shell = str(pathlib.Path(args.shell).resolve())
    if not os.access(shell, os.X_OK):
        ap.error(f"--shell must name a built yeltos-test binary (got {args.shell!r})")

    if not netns.inside():
        unshare, why = netns.prefix()
        if unshare is not None:
            env = dict(os.environ, **{netns.INSIDE_ENV: "1"})
            return subprocess.call([*unshare, sys.executable, *sys.argv], env=env)
        out(f"no network namespace here ({why}): the stand-in uses this machine's loopback ports")
    elif netns.bring_up_loopback():
        out("cannot bring up loopback in the namespace")
        return 1

    out(f"shell {shell}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    failed = 0
    for fault in args.fault or sorted(FAULTS):
        for run in range(1, args.runs + 1):
            out(f"--- run {run}; load average {os.getloadavg()[0]:.1f}")
            try:
                FAULTS[fault](Context(f"fault{fault}-run{run}", shell, pathlib.Path(args.artifacts)), args)
            except Exception as e:  # one run that cannot be set up or read is said and the others go on
                failed += 1
                out(f"  run failed: {type(e).__name__}: {str(e)[:2000]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
