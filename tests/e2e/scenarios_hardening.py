"""Scenarios of the shell under attack: a hostile frame, a hostile page, a
hostile process of the same user and a hostile environment. Each one measures
what a user would notice (answers, input, windows) and notes its figures."""

import ctypes
import os
import pathlib
import resource
import socket
import statistics
import threading
import time

import xwin
from harness import BUS_WAIT_S, bridge_handler_names, close_and_expect_exit, launched, scenario, start_shell
from session import BUNDLE_ID, ScenarioFailure, ScenarioSkipped, check, wait_until
from standin import FRAME_ORIGIN, PageConfig

HARD_PAGES = {"page": "hard_app.html", "frame_page": "hard_frame.html"}
RESPONSIVE_MS = 100        # what a user notices as a stall
PROBE_EVERY_MS = 100       # how often a probing page calls
REPORT_WAIT_S = 40
BASELINE_S = 3.0           # the page's calls without a flood, for comparison
# On a machine busy with other work the page's calls are slow before any
# flood; the bound is then this many times their own p95 without it.
BASELINE_FACTOR = 2
SHARE_WITHIN = 0.95        # of calls and keys that must come within the bound


def hard_config(**params):
    return PageConfig(params=params, **HARD_PAGES)


def command(s, **what):
    s.standin.recorder.add_command(what)


def page_report(s, shell, kind, timeout=REPORT_WAIT_S):
    return s.wait_page_report(shell, kind=kind, timeout=timeout)


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def proc_status(pid, field):
    """A number from /proc/PID/status (VmHWM in kB, Threads), or None once the process is gone."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


def thread_names(pid):
    """The name of each thread of the process, or None once it has ended."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    names = []
    for tid in tids:
        try:
            names.append(pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip())
        except OSError:
            pass  # the thread has just ended
    return names


def cpu_seconds(pid):
    """User and system time the process (all its threads) has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class Keyboard:
    """Keys typed through the X server's test extension, as a user's keyboard would type them into
    the focused window; each tap is timed at the moment it left for the server."""

    def __init__(self, display):
        self._x = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x.XOpenDisplay.restype = ctypes.c_void_p
        self._x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x.XStringToKeysym.restype = ctypes.c_ulong
        self._x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x.XFlush.argtypes = [ctypes.c_void_p]
        self._x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._dpy = self._x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise ScenarioSkipped(f"cannot open the display {display} for typing")

    def tap(self, letter):
        """Presses and releases a key; answers the wall-clock time it was sent."""
        code = self._x.XKeysymToKeycode(self._dpy, self._x.XStringToKeysym(letter.encode()))
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 1, 0)
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 0, 0)
        self._x.XFlush(self._dpy)
        return time.time()

    def close(self):
        self._x.XCloseDisplay(self._dpy)


def key_delays(sent, arrived):
    """Milliseconds from each key sent to its arrival in the page, in order; None for a key that never
    arrived."""
    delays = []
    pending = list(arrived)
    for letter, at in sent:
        match = next((k for k in pending if k["key"] == letter), None)
        if match is None:
            delays.append(None)
            continue
        pending = pending[pending.index(match) + 1:]
        delays.append(match["at"] - at * 1000)
    return delays


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "none"
    return (f"median {statistics.median(got):.0f} ms, p95 {percentile(got, 0.95):.0f} ms, "
            f"max {max(got):.0f} ms over {len(values)}")


def responsive_bound(ctx, baseline):
    """What counts as a stall: RESPONSIVE_MS, or on a busy machine BASELINE_FACTOR times the p95 of
    the page's calls before the flood."""
    bound = max(RESPONSIVE_MS, BASELINE_FACTOR * (percentile(baseline, 0.95) or 0))
    if bound > RESPONSIVE_MS:
        ctx.note(f"the machine is busy: page calls were slow before the flood, so the bound is {bound:.0f} ms")
    return bound


def check_within(values, bound, what):
    """All but a few of the delays are within the bound; a machine busy with other work may make a
    few miss it by themselves."""
    slow = [v for v in values if v > bound]
    check(len(slow) <= (1 - SHARE_WITHIN) * len(values),
          f"{len(slow)} of {len(values)} {what} took over {bound:.0f} ms: {summary(values)}")


def check_probes_answered(probes, what):
    """Every probing call was answered and none was refused."""
    unanswered = sum(1 for p in probes if p["ok"] is None)
    refused = [p.get("error") for p in probes if p["ok"] is False]
    check(not unanswered, f"{unanswered} of {len(probes)} {what} got no answer (within 5 s of the report): "
                          f"{summary([p['ms'] for p in probes])}")
    check(not refused, f"{len(refused)} of {len(probes)} {what} were refused: {sorted(set(map(str, refused)))[:3]}")


# ----- a page asks for tasks without end -----

CHECK_UPDATE_CALLS = 20000
TASKS_OF_ONE_KIND = 4      # workers one kind of task may hold at once
WORKER_NAME = "yelt-worker"
# Threads the engine and GLib may start on their own meanwhile: a busy machine
# makes them start more (13 at a load of 56 here). A thread per call would
# still pass it within the first calls.
THREAD_SLACK = 16
# The cap sits well above what the bounded workers need: GLib aborts when a
# thread of its own is refused, and a loaded machine makes the engine start a
# few more. A task per call would still run into it within the first calls.
PIDS_HEADROOM = TASKS_OF_ONE_KIND + THREAD_SLACK + 16
PIDS_CGROUP = pathlib.Path("/sys/fs/cgroup/pids")


class PidsLimit:
    """The shell's process in a cgroup of the pids controller that allows only a few more tasks
    (threads) than it has: what a cautious system or container does."""

    def __init__(self, pid, headroom):
        self.pid = pid
        self.group = PIDS_CGROUP / f"yelt-e2e-{os.getpid()}-{pid}"
        self.group.mkdir()
        self.limit = thread_count(pid) + headroom
        (self.group / "pids.max").write_text(str(self.limit))
        (self.group / "cgroup.procs").write_text(str(pid))

    def refused(self):
        """How often the limit refused a new task (thread)."""
        try:
            return int(next(line.split()[1] for line in (self.group / "pids.events").read_text().splitlines()
                            if line.startswith("max")))
        except (OSError, StopIteration, ValueError):
            return 0

    def close(self):
        try:
            for task in (self.group / "cgroup.procs").read_text().split():
                (PIDS_CGROUP / "cgroup.procs").write_text(task)
        except OSError:
            pass  # the process has ended
        try:
            self.group.rmdir()
        except OSError:
            pass


class ThreadSampler:
    """The most threads the process ran at once, the most of them that were the shell's workers, and
    every thread's name at the first moment the count was highest."""

    def __init__(self, pid, every_s=0.002):
        self.pid = pid
        self.names_at_most = thread_names(pid) or []
        self.most = len(self.names_at_most)
        self.most_workers = self.names_at_most.count(WORKER_NAME)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(every_s,), daemon=True)
        self._thread.start()

    def _run(self, every_s):
        while not self._stop.is_set():
            names = thread_names(self.pid)
            if names is None:
                return
            if len(names) > self.most:
                self.most, self.names_at_most = len(names), names
            self.most_workers = max(self.most_workers, names.count(WORKER_NAME))
            time.sleep(every_s)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self.most


@scenario()
def update_check_flood_keeps_threads_bounded(ctx):
    with ctx.session(hard_config()) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        time.sleep(1.0)  # start-up's own threads come and go
        before = thread_names(shell.pid) or []
        baseline, baseline_workers = len(before), before.count(WORKER_NAME)
        limit = None
        try:
            limit = PidsLimit(shell.pid, PIDS_HEADROOM)
        except OSError as e:
            ctx.note(f"no pids cgroup here ({e}): the thread count alone is checked")
        try:
            sampler = ThreadSampler(shell.pid)
            command(s, do="calls", command="check_update", n=CHECK_UPDATE_CALLS)
            done = None
            try:
                done = page_report(s, shell, "calls_done", timeout=80)
            except ScenarioFailure:
                pass
            most = sampler.stop()
            refused = limit.refused() if limit else 0
        finally:
            if limit:
                limit.close()
        ctx.note(f"threads: {baseline} before, at most {most} during {CHECK_UPDATE_CALLS} check_update calls; "
                 f"workers: {baseline_workers} before, at most {sampler.most_workers}"
                 + (f"; pids limit {limit.limit}, refused {refused} new threads" if limit else ""))
        check(shell.running(), f"the shell ended (status {shell.popen.poll()}) under {CHECK_UPDATE_CALLS} "
                               f"check_update calls\n{shell.log_tail()}")
        check(done is not None, "the page's check_update calls did not all come back")
        result = done["result"]
        ctx.note(f"{result['answered']} answered, {result['rejected']} rejected in {result['ms']:.0f} ms")
        check(result["answered"] == CHECK_UPDATE_CALLS, f"not every check_update was answered: {result}")
        check(sampler.most_workers <= baseline_workers + TASKS_OF_ONE_KIND,
              f"the shell ran {sampler.most_workers} of its workers at once ({baseline_workers} before the calls)")
        check(most <= baseline + TASKS_OF_ONE_KIND + THREAD_SLACK,
              f"the shell ran {most} threads at once ({baseline} before the calls): "
              f"{', '.join(sorted(sampler.names_at_most))}; before: {', '.join(sorted(before))}")
        close_and_expect_exit(s, shell, wid)
        check("main" in s.read_window_state(), "the window state was not saved after the flood")


# ----- the process runs out of descriptors -----

SPIN_WATCH_S = 3.0
IDLE_CPU_SHARE = 0.2


@scenario()
def descriptor_exhaustion_does_not_spin(ctx):
    with ctx.session(hard_config()) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        time.sleep(1.0)
        sock_path = s.runtime_dir / (BUNDLE_ID + ".sock")
        check(sock_path.exists(), f"no instance socket at {sock_path}")
        # A descriptor is always the lowest free one: a limit at the highest
        # open one + 1 leaves any hole below it to take.
        fds = {int(fd) for fd in os.listdir(f"/proc/{shell.pid}/fd")}
        limit = min(set(range(max(fds) + 2)) - fds)
        original = resource.prlimit(shell.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, (limit, original[1]))
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            peer.connect(str(sock_path))
            command(s, do="probe", every_ms=PROBE_EVERY_MS)
            time.sleep(0.5)
            used = cpu_seconds(shell.pid)
            time.sleep(SPIN_WATCH_S)
            share = (cpu_seconds(shell.pid) - used) / SPIN_WATCH_S
        finally:
            peer.close()
            resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, original)
        ctx.note(f"limit {limit} descriptors, one connection: the shell used {share:.0%} of a CPU "
                 f"for {SPIN_WATCH_S:.0f} s")
        command(s, do="report", name="probes")
        probes = page_report(s, shell, "probes")["probes"]
        answered = [p["ms"] for p in probes if p["ok"]]
        ctx.note(f"page calls meanwhile: {summary(answered)}; {len(probes) - len(answered)} unanswered")
        check("out of descriptors" in shell.log_text(),
              f"the limit of {limit} descriptors did not run the shell out of them\n{shell.log_tail()}")
        check(share < IDLE_CPU_SHARE, f"the shell spun at {share:.0%} of a CPU while out of descriptors")
        # Once descriptors are free again, the socket is heard again.
        second = s.launch()
        rc = second.wait_exit(15)
        check(rc == 0, f"a launch after the descriptors came back ended with {rc}, expected a hand-over\n"
                       f"{second.log_tail()}")
        check(shell.running(), "the running instance ended")
        close_and_expect_exit(s, shell, wid)


# ----- a process of the same user floods the single-instance socket -----

FLOOD_CONNECTIONS = 1000
HANDOVER_FLOOD_S = 15
FLOOD_LAUNCHES = 6
RESTORE_WAIT_S = 5
LAUNCH_END_WAIT_S = 20
CONNECTION_FLOOD = """
import os, random, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
held = []
end = time.monotonic() + seconds
def connect():
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.setblocking(False)
    try:
        c.connect(path)
    except (BlockingIOError, InterruptedError):
        pass
    except OSError:
        c.close()
        return None
    return c
print("flooding", flush=True)
most = 0
while time.monotonic() < end:
    while len(held) < count:
        c = connect()
        if c is None:
            break  # the backlog is full: it is kept full
        held.append(c)
    most = max(most, len(held))
    # churn: the oldest few go and others take their place
    for c in held[:count // 50]:
        c.close()
    del held[:count // 50]
    time.sleep(0.05)
print("done: held at most", most, flush=True)
"""


def start_connection_flood(s, connections, seconds):
    """Starts a process of the same user that holds and churns this many
    connections at the instance socket for so long; answers it and its log
    once it floods."""
    sock_path = s.runtime_dir / (BUNDLE_ID + ".sock")
    flood = s.spawn_helper(["/usr/bin/python3", "-c", CONNECTION_FLOOD, str(sock_path), str(connections),
                            str(seconds)], "connection-flood.log")
    log = s.artifacts / "connection-flood.log"
    check(wait_until(lambda: b"flooding" in log.read_bytes() or flood.poll() is not None, 10)
          and flood.poll() is None, f"the connection flood did not start: {log.read_text(errors='replace')}")
    return flood, log


def shell_windows(s, shells):
    return [sh for sh in shells if xwin.find_app_window(s.display, sh.pid)]


class FloodLaunches:
    """Launches made while something floods the instance socket, and which of them ever showed a
    window of their own (a second instance)."""

    def __init__(self, s):
        self.s = s
        self.launches = []
        self.windows = set()

    def look(self):
        for sh in self.launches:
            if sh.pid not in self.windows and xwin.find_app_window(self.s.display, sh.pid):
                self.windows.add(sh.pid)

    def launch_while(self, flood, count, spacing_s):
        """count launches spacing_s apart, then watches until the flood ends."""
        for _ in range(count):
            self.launches.append(self.s.launch())
            time.sleep(spacing_s)
            self.look()
        while flood.poll() is None:
            self.look()
            time.sleep(0.5)

    def wait_ends(self, deadline):
        """Each launch's exit status, None for one still running at deadline (time.monotonic())."""
        ended = []
        for sh in self.launches:
            ended.append(sh.wait_exit(max(0.1, deadline - time.monotonic())))
            self.look()
        return ended


@scenario()
def handover_survives_connection_flood(ctx):
    with ctx.session(hard_config()) as s:
        first, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        flood, log = start_connection_flood(s, FLOOD_CONNECTIONS, HANDOVER_FLOOD_S)
        time.sleep(1.0)
        under = FloodLaunches(s)
        under.launch_while(flood, FLOOD_LAUNCHES, HANDOVER_FLOOD_S / FLOOD_LAUNCHES / 2)
        # Every launch ends soon after the flood: handed over, or given up without a window.
        ended = under.wait_ends(time.monotonic() + LAUNCH_END_WAIT_S)
        ctx.note(f"{FLOOD_LAUNCHES} launches under {FLOOD_CONNECTIONS} held and churning connections ended with "
                 f"{['running' if rc is None else rc for rc in ended]}; "
                 f"{log.read_text(errors='replace').strip().splitlines()[-1:]}")
        check(not under.windows, f"{len(under.windows)} of {FLOOD_LAUNCHES} launches opened a second instance's "
                                f"window")
        check(all(rc is not None for rc in ended),
              f"launches still run {LAUNCH_END_WAIT_S} s after the flood ended: {ended}")
        check(first.running(), "the running instance ended under the flood")

        xwin.minimize(s.display, wid)
        check(wait_until(lambda: "_NET_WM_STATE_HIDDEN" in xwin.states(s.display, wid)[0], 5),
              "the window did not minimize")
        t0 = time.monotonic()
        after = s.launch()
        rc = after.wait_exit(RESTORE_WAIT_S * 3)
        back = wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in xwin.states(s.display, wid)[0], RESTORE_WAIT_S)
        took = time.monotonic() - t0
        ctx.note(f"after the flood a launch ended with {rc} and the window was back after {took:.1f} s")
        check(rc == 0, f"the launch after the flood ended with {rc}\n{after.log_tail()}")
        check(back, f"the window was not restored within {RESTORE_WAIT_S} s of a launch after the flood")
        close_and_expect_exit(s, first, wid)


# ----- the session bus goes away -----

def page_calls(s, shell, name, args, n=1, timeout=REPORT_WAIT_S):
    """Has the page make n calls of a command at once; answers how they came back."""
    def done(rec):
        return [r for r in rec.reports if r.get("kind") == "calls_done"]
    before = len(s.standin.recorder.wait_for(done, 0) or [])
    command(s, do="calls", command=name, n=n, args=args)
    got = s.standin.recorder.wait_for(lambda rec: done(rec)[before:], timeout)
    check(got, f"the page's {name} calls did not come back within {timeout} s\n{shell.log_tail()}")
    return got[0]["result"]


@scenario()
def losing_the_session_bus_does_not_end_the_shell(ctx):
    with ctx.session(hard_config()) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        page_calls(s, shell, "badge", {"n": 3})
        check(s.bus.wait_for(lambda b: [u for u in b.badge_updates if u["properties"].get("count") == 3], BUS_WAIT_S),
              "the badge never reached the bus: the shell was not on it before it went away")

        s.lose_bus()
        time.sleep(2.0)
        check(shell.running(), f"the shell ended (status {shell.popen.poll()}) when the session bus went away\n"
                               f"{shell.log_tail()}")
        quiet = page_calls(s, shell, "notify", {"title": "while away", "body": "no bus"})
        check(quiet["answered"] == 1, f"a notification without a bus was not answered quietly: {quiet}")
        check(shell.running(), "the shell ended on a notification without a bus")

        s.restart_bus()
        deadline = time.monotonic() + BUS_WAIT_S
        shown = None
        while shown is None and time.monotonic() < deadline:
            page_calls(s, shell, "notify", {"title": "bus is back", "body": "again"})
            shown = s.bus.wait_for(lambda b: [n for n in b.notifications if n["summary"] == "bus is back"], 1.0)
        ctx.note(f"notifications reach the new bus: {bool(shown)}")
        check(shown, f"no notification reached the bus that came back within {BUS_WAIT_S} s")
        close_and_expect_exit(s, shell, wid)
        check("main" in s.read_window_state(), "the window state was not saved")


# ----- traps at the window-state file -----

VICTIM_TEXT = "a file the shell must never write\n"


@scenario()
def window_state_traps_do_not_hold_startup(ctx):
    with ctx.session(hard_config()) as s:
        s.app_config_dir.mkdir(parents=True, exist_ok=True)
        os.mkfifo(s.window_state_path, 0o600)
        shell = s.launch()
        try:
            wid = s.main_window(shell, timeout=15)
            page_report(s, shell, "main", timeout=15)
        except ScenarioFailure as e:
            raise ScenarioFailure(f"a FIFO at the window-state file held start-up: {e}")
        second = s.launch()
        rc = second.wait_exit(15)
        check(rc == 0, f"a second launch beside it ended with {rc}, expected a hand-over\n{second.log_tail()}")

        # Links at the temporary names an earlier writer used, to a file of someone else's.
        victim = s.root / "victim.txt"
        victim.write_text(VICTIM_TEXT)
        for suffix in (".tmp", f".tmp-{shell.pid}"):
            os.symlink(victim, s.app_config_dir / (s.window_state_path.name + suffix))
        xwin.move(s.display, wid, 140, 110)  # the file changes, so it is written again
        time.sleep(1.5)
        close_and_expect_exit(s, shell, wid)
        check(victim.read_text() == VICTIM_TEXT, f"the shell wrote through a planted link: {victim.read_text()!r}")
        check(s.window_state_path.is_file() and not s.window_state_path.is_symlink(),
              "the window-state file is not a regular file after the close")
        check("main" in s.read_window_state(), "the main window's entry was not saved over the FIFO")





# ----- a frame of another origin floods the message handler -----

FLOOD_S = 10
KEY_EVERY_S = 0.25
# One message of the flood: an object with a list nested a million deep, 2 MB.
# A reader that parses such a message holds the main thread for a good part
# of a second. Larger messages cost the engine itself more than a user's
# patience to carry from process to process (a plain 20 MB string takes it
# about a second per message on a busy machine, whatever the shell does), so
# a larger flood would measure the engine, not the shell.
FLOOD_DEPTH = 1_000_000


@scenario(alone=True)
def frame_flood_leaves_page_and_input_responsive(ctx):
    cfg = hard_config(with_frame=True, handler_names=bridge_handler_names(), flood_depth=FLOOD_DEPTH)
    with ctx.session(cfg) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        check(xwin.focus(s.display, wid), "the main window did not get the focus")
        keyboard = Keyboard(s.display)
        rss_before = proc_status(shell.pid, "VmHWM")

        command(s, do="probe", every_ms=PROBE_EVERY_MS)
        time.sleep(BASELINE_S)  # the page's calls without a flood, for comparison
        flood_from = time.time() * 1000
        command(s, do="flood", seconds=FLOOD_S)
        time.sleep(1.0)  # the frame builds its message and starts
        sent = []
        letters = "abcdefghijklmnopqrstuvwxyz"
        flood_end = time.monotonic() + FLOOD_S - 1.5
        while time.monotonic() < flood_end and shell.running():
            letter = letters[len(sent) % len(letters)]
            sent.append((letter, keyboard.tap(letter)))
            time.sleep(KEY_EVERY_S)
        keyboard.close()
        frame = page_report(s, shell, "flood_frame", timeout=FLOOD_S + 60)
        time.sleep(0.5)  # the last key and call come in
        command(s, do="report", name="flood_result")
        result = page_report(s, shell, "flood_result", timeout=60)
        rss_peak = proc_status(shell.pid, "VmHWM")
        s.screenshot(wid, "after-flood")

        baseline = [p["ms"] for p in result["probes"] if p["at"] < flood_from and p["ok"]]
        probes = [p for p in result["probes"] if p["at"] >= flood_from + 1000]
        probe_ms = [p["ms"] if p["ok"] else None for p in probes]
        delays = key_delays(sent, result["keys"])
        ctx.note(f"frame posted {frame['posts']} messages of {frame['bytes']} bytes: {frame['outcomes']}")
        ctx.note(f"page calls before the flood: {summary(baseline)}")
        ctx.note(f"page calls during the flood: {summary(probe_ms)}")
        ctx.note(f"keys during the flood: {summary(delays)}")
        ctx.note(f"shell peak RSS {rss_peak // 1024 if rss_peak else '?'} MB "
                 f"(before the flood {rss_before // 1024 if rss_before else '?'} MB); "
                 f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        check(shell.running(), f"the shell ended under the flood\n{shell.log_tail()}")
        check(frame["posts"] > 0 and frame["handlers"] > 0, f"the frame flooded nothing: {frame}")
        check(all(o.startswith("refused") for o in frame["outcomes"]), f"a flood message was answered: {frame}")
        check(len(probes) >= FLOOD_S * 1000 // PROBE_EVERY_MS // 2,
              f"the page made only {len(probes)} calls during the flood: its own script was held up")
        # Every call is answered and every key arrives.
        check_probes_answered(probes, "page calls during the flood")
        check(sent and None not in delays, f"keys never arrived during the flood: {summary(delays)}")
        bound = responsive_bound(ctx, baseline)
        check_within(probe_ms, bound, "page calls during the flood")
        check_within(delays, bound, "keys during the flood")


# ----- a page opens outside addresses without end -----

OPEN_FLOOD = 1000
OPEN_FLOOD_WAIT_S = 60
# A fast machine takes the launches in well under a second: the page probes
# often enough for a few dozen calls to fall within them.
OPEN_PROBE_EVERY_MS = 20


@scenario(alone=True)
def window_open_flood_leaves_page_calls_responsive(ctx):
    with ctx.session(hard_config()) as s:
        s.use_recording_opener()  # a thousand launches: the quick recording xdg-open
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)

        command(s, do="probe", every_ms=OPEN_PROBE_EVERY_MS)
        time.sleep(BASELINE_S)  # the page's calls without a flood, for comparison
        flood_from = time.time() * 1000
        t0 = time.monotonic()
        command(s, do="open", n=OPEN_FLOOD, url=FRAME_ORIGIN + "/open-flood?i=")
        all_in = wait_until(lambda: len(s.browser_launches()) >= OPEN_FLOOD, OPEN_FLOOD_WAIT_S)
        took = time.monotonic() - t0
        flood_to = time.time() * 1000
        command(s, do="report", name="open_flood_result")
        result = page_report(s, shell, "open_flood_result", timeout=60)
        time.sleep(1.0)  # a launch more than asked for would come now
        got = launched(s)

        baseline = [p["ms"] for p in result["probes"] if p["at"] < flood_from and p["ok"]]
        probes = [p for p in result["probes"] if flood_from <= p["at"] <= flood_to]
        probe_ms = [p["ms"] if p["ok"] else None for p in probes]
        ctx.note(f"{OPEN_FLOOD} window.open calls: {len(got)} launches in {took:.1f} s")
        ctx.note(f"page calls before the flood: {summary(baseline)}")
        ctx.note(f"page calls during the flood: {summary(probe_ms)}")
        check(shell.running(), f"the shell ended under the flood\n{shell.log_tail()}")
        check(all_in, f"{len(got)} of {OPEN_FLOOD} window.open calls reached the opener within "
                      f"{OPEN_FLOOD_WAIT_S} s")
        expected = {f"{FRAME_ORIGIN}/open-flood?i={i}" for i in range(OPEN_FLOOD)}
        check(len(got) == OPEN_FLOOD and set(got) == expected,
              f"{len(got)} launches ({len(set(got) & expected)} of the addresses asked for) for "
              f"{OPEN_FLOOD} window.open calls")
        check(len(probes) >= 3, f"the page made only {len(probes)} calls during the flood")
        check_probes_answered(probes, "page calls during the flood")
        check_within(probe_ms, responsive_bound(ctx, baseline), "page calls during the flood")
        close_and_expect_exit(s, shell, wid)


# ----- a page cuts its text in the middle of an emoji -----

# What a page's own slice of "새 메시지 😀" and of "😀 끝" leaves: half of
# the emoji's surrogate pair each, which JSON carries as an escape of its own.
CUT_TITLE = "새 메시지 \ud83d"
CUT_BODY = "\ude00 끝"
SHOWN_TITLE = "새 메시지 \ufffd"
SHOWN_BODY = "\ufffd 끝"


@scenario()
def a_notification_cut_in_an_emoji_still_shows(ctx):
    with ctx.session(hard_config()) as s:
        shell, wid, _ = start_shell(s, load_no=None, timeout=REPORT_WAIT_S)
        command(s, do="notification", title=CUT_TITLE, body=CUT_BODY)
        shown = s.bus.wait_for(lambda b: b.notifications, BUS_WAIT_S)
        check(shown, f"the notification with a cut emoji did not reach the notification service within "
                     f"{BUS_WAIT_S} s\n{shell.log_tail()}")
        ctx.note(f"shown: {shown[0]['summary']!r} / {shown[0]['body']!r}")
        check((shown[0]["summary"], shown[0]["body"]) == (SHOWN_TITLE, SHOWN_BODY),
              f"the notification shows {shown[0]['summary']!r} / {shown[0]['body']!r}, expected "
              f"{SHOWN_TITLE!r} / {SHOWN_BODY!r}")
        close_and_expect_exit(s, shell, wid)
