"""Scenarios of the shell under attack: a hostile frame, a hostile page, a
hostile process of the same user and a hostile environment. Each one measures
what a user would notice (answers, input, windows) and notes its figures."""

import ctypes
import os
import pathlib
import statistics
import threading
import time

from scenarios import close_and_expect_exit, scenario
from session import ScenarioFailure, ScenarioSkipped, check
from standin import PageConfig

HARD_PAGES = {"page": "hard_app.html", "frame_page": "hard_frame.html"}
RESPONSIVE_MS = 100        # what a user notices as a stall
REPORT_WAIT_S = 40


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


# ----- a page asks for tasks without end -----

CHECK_UPDATE_CALLS = 20000
TASKS_OF_ONE_KIND = 4      # workers one kind of task may hold at once
THREAD_SLACK = 4           # threads the engine may start on its own meanwhile
PIDS_HEADROOM = TASKS_OF_ONE_KIND + THREAD_SLACK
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
    def __init__(self, pid, every_s=0.002):
        self.pid = pid
        self.most = thread_count(pid) or 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(every_s,), daemon=True)
        self._thread.start()

    def _run(self, every_s):
        while not self._stop.is_set():
            n = thread_count(self.pid)
            if n is None:
                return
            self.most = max(self.most, n)
            time.sleep(every_s)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self.most


@scenario(issue=9)
def update_check_flood_keeps_threads_bounded(ctx):
    with ctx.session(hard_config()) as s:
        shell = s.launch()
        wid = s.main_window(shell)
        page_report(s, shell, "main")
        time.sleep(1.0)  # start-up's own threads come and go
        baseline = thread_count(shell.pid)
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
        ctx.note(f"threads: {baseline} before, at most {most} during {CHECK_UPDATE_CALLS} check_update calls"
                 + (f"; pids limit {limit.limit}, refused {refused} new threads" if limit else ""))
        check(shell.running(), f"the shell ended (status {shell.popen.poll()}) under {CHECK_UPDATE_CALLS} "
                               f"check_update calls\n{shell.log_tail()}")
        check(done is not None, "the page's check_update calls did not all come back")
        result = done["result"]
        ctx.note(f"{result['answered']} answered, {result['rejected']} rejected in {result['ms']:.0f} ms")
        check(result["answered"] == CHECK_UPDATE_CALLS, f"not every check_update was answered: {result}")
        check(most <= baseline + TASKS_OF_ONE_KIND + THREAD_SLACK,
              f"the shell ran {most} threads at once ({baseline} before the calls)")
        close_and_expect_exit(s, shell, wid)
        check("main" in s.read_window_state(), "the window state was not saved after the flood")
