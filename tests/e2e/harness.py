"""What every scenario file shares: the list scenarios join, the waits they agree on, and the steps
that start the shell, wait on its pages and quit it.

A scenario is a function taking a Context, marked with @scenario in a scenario file of its concern;
run_e2e.py imports each scenario file from its list. Scenario files import this module and never
one another.

The driven pages (`Remote`) report their load and then run the scripts a scenario sends them
through the stand-in; the default browser of every session is its recording browser, registered
for http and https in the private XDG MIME associations, and the second stand-in origin
(127.0.0.1:47615) is the foreign host a page tries to reach, so a foreign page that got loaded
shows up in the stand-in's records."""

import json
import os
import pathlib
import re
import threading
import time
import urllib.parse

import xwin
from session import START_WAIT_S, ScenarioFailure, Session, check, wait_until
from standin import FRAME_ORIGIN, fill_page, script_json

REPO = pathlib.Path(__file__).resolve().parents[2]
BRIDGE_SOURCE = REPO / "src" / "lib" / "bridge.js"

QUIET_S = 2.0             # how long "nothing more happens" is watched
LAUNCH_WAIT_S = 15        # a browser launch caused by a page (or by the login thread) is recorded within this
COMMAND_WAIT_S = 15       # a driven page runs a script within this
BUS_WAIT_S = 10           # D-Bus traffic caused by a page call reaches the session bus within this
# Closing the window must end the process within this. The exit itself takes
# 0.1-0.3 s on an idle machine and 2-3 s at a load of three times the CPUs
# (the web view's teardown is round trips to the X server); a hang is forever.
CLOSE_WAIT_S = 20

# ----- the list of scenarios -----

SCENARIOS = []   # (name, function), in the order their files were imported
# Scenarios that time what a user would notice against a bound: they run with
# no other test beside them, as other tests' load is not the shell's.
ALONE = set()


def scenario(alone=False):
    def register(fn):
        if any(name == fn.__name__ for name, _ in SCENARIOS):
            raise ValueError(f"two scenarios are named {fn.__name__}")
        SCENARIOS.append((fn.__name__, fn))
        if alone:
            ALONE.add(fn.__name__)
        return fn
    return register


class Context:
    def __init__(self, name, shell_path, artifacts_root):
        self.name = name
        self.shell_path = shell_path
        self.artifacts_root = artifacts_root
        self.notes = []   # facts measured along the way, printed with the result

    def session(self, page_config=None):
        return Session(self.name, self.shell_path, self.artifacts_root, page_config)

    def note(self, text):
        self.notes.append(text)


# ----- start and quit -----

def start_shell(s, load_no=1, timeout=START_WAIT_S, driven=False):
    """Launches the shell and waits for its main window and the first report of its page's load
    load_no (any load for None): the application page's main report, or with driven the report of
    the driven page named "main". Answers (shell, window id, report)."""
    shell = s.launch()
    wid = s.main_window(shell)
    if driven:
        report = nav_report(s, shell, "main", load_no, timeout)
    else:
        report = s.wait_page_report(shell, load_no=load_no, timeout=timeout)
    return shell, wid, report


def close_and_expect_exit(s, shell, wid, wait_s=CLOSE_WAIT_S):
    """Closes the window as a user would and expects the process to end with 0; answers how long it took."""
    t0 = time.monotonic()
    xwin.close_like_user(s.display, wid)
    rc = shell.wait_exit(wait_s)
    took = time.monotonic() - t0
    if rc is None:
        shown = xwin.find_app_window(s.display, shell.pid) is not None
        raise ScenarioFailure(f"the shell still runs {wait_s} s after Alt+F4; its window is "
                              f"{'still shown' if shown else 'gone'}\n{thread_states(shell.pid)}\n"
                              f"--- shell log ---\n{shell.log_tail()}")
    check(rc == 0, f"the shell ended with status {rc} after its window was closed\n--- shell log ---\n{shell.log_tail()}")
    return took


def thread_states(pid):
    """Each thread of pid with its name, state and the kernel function it waits in:
    where a process that does not end is held."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"threads of {pid}: {e}"
    for tid in tids:
        try:
            stat_text = pathlib.Path(f"/proc/{pid}/task/{tid}/stat").read_text()
            wchan = pathlib.Path(f"/proc/{pid}/task/{tid}/wchan").read_text() or "-"
        except OSError:
            continue
        name = stat_text[stat_text.find("(") + 1:stat_text.rfind(")")]
        state = stat_text[stat_text.rfind(")") + 2:].split(" ", 1)[0]
        lines.append(f"  {tid} {name}: {state} {wchan}")
    return f"threads of {pid}:\n" + "\n".join(lines)


def bridge_handler_names():
    """Message handler names that the published page-side sources use: what an attacker in a frame knows."""
    sources = [BRIDGE_SOURCE, *sorted((REPO / "src" / "window_shell" / "gtk").glob("*"))]
    names = set()
    for path in sources:
        try:
            text = path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        names |= set(re.findall(r"messageHandlers\s*\.\s*([A-Za-z_$][\w$]*)", text))
        names |= set(re.findall(r"messageHandlers\s*\[\s*[\"'`]([^\"'`]+)[\"'`]\s*\]", text))
        names |= set(re.findall(r"register_script_message_handler\w*\s*\([^,]*,\s*\"([^\"]+)\"", text))
        names |= set(re.findall(r"HANDLER_NAME\s*=\s*\"([^\"]+)\"", text))
    return sorted(names)


# ----- the driven pages -----

class Remote:
    """The stand-in's side of the driven pages: scripts queued per page (client name and load
    number), fetched by the page's long poll, answered through its reports."""

    def __init__(self):
        self._cond = threading.Condition()
        self._queue = {}
        self._loads = {}
        self._n = 0

    # ----- stand-in routes -----

    def page(self, name):
        """A route serving the driven page as client `name`."""
        def serve(role, target):
            if role != "app":
                return 200, f"foreign page {target}", "text/plain; charset=utf-8"
            with self._cond:
                self._loads[name] = self._loads.get(name, 0) + 1
                load_no = self._loads[name]
            return 200, fill_page("nav.html", {"CONFIG": script_json({"as": name, "load_no": load_no})}), \
                "text/html; charset=utf-8"
        return serve

    @staticmethod
    def frame(role, target):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        cfg = {k: query.get(k, [""])[0] for k in ("name", "go", "mode")}
        return 200, fill_page("nav_frame.html", {"CONFIG": script_json(cfg)}), "text/html; charset=utf-8"

    def next(self, role, target):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        key = (query.get("as", [""])[0], query.get("load", [""])[0])
        with self._cond:
            self._cond.wait_for(lambda: self._queue.get(key), timeout=1.0)
            items = self._queue.get(key)
            if not items:
                return 204, "", "text/plain"
            n, code = items.pop(0)
        return 200, json.dumps({"n": n, "code": code}), "application/json"

    @staticmethod
    def foreign(role, target):
        return 200, f"<p>foreign page {role} {target}</p>", "text/html; charset=utf-8"

    def routes(self, pages):
        routes = {"/ctl/next": self.next, "/nav-frame": self.frame}
        for path, name in pages.items():
            routes[path] = self.page(name)
        for path in ("/frame", "/leak", "/flood", "/long", "/q", "/userinfo", "/idn", "/upper"):
            routes.setdefault(path, self.foreign)
        return routes

    # ----- the scenario's side -----

    def run(self, s, shell, page, code, timeout=COMMAND_WAIT_S):
        """Runs the script in the page (a report of kind "nav"); answers {"state", "value"|"error"}."""
        with self._cond:
            self._n += 1
            n = self._n
            self._queue.setdefault((page["as"], str(page["load_no"])), []).append((n, code))
            self._cond.notify_all()
        rec = s.standin.recorder
        got = rec.wait_for(lambda r: next((x for x in r.reports if x.get("kind") == "ctl" and x.get("n") == n),
                                          None), timeout)
        if got is None:
            raise ScenarioFailure(f"the page {page['as']} (load {page['load_no']}) did not run {code!r} within "
                                  f"{timeout} s; shell running={shell.running()}\n--- shell log ---\n"
                                  f"{shell.log_tail()}")
        return got["out"]


def nav_report(s, shell, name, load_no=None, timeout=START_WAIT_S):
    """The report of the driven page `name` (of load load_no, any load for None); a failure when none
    comes within timeout seconds or the shell ends meanwhile."""
    def match(rec):
        for r in rec.reports:
            if r.get("kind") == "nav" and r.get("as") == name and (load_no is None or r.get("load_no") == load_no):
                return r
        return None
    deadline = time.monotonic() + timeout
    found = None
    while found is None and time.monotonic() < deadline and shell.running():
        found = s.standin.recorder.wait_for(match, 0.25)
    if found is None:
        raise ScenarioFailure(f"the page {name} (load {load_no}) did not report within {timeout} s; stand-in saw "
                              f"{[r['origin'] + r['target'][:80] for r in s.standin.recorder.snapshot()['requests']]}"
                              f"\n--- shell log ---\n{shell.log_tail()}")
    return found


def go(address):
    """A script that sends the page elsewhere a moment after it has answered."""
    return f"setTimeout(() => {{ location.href = {json.dumps(address)}; }}, 50), 'sent'"


def pagehides(s, name):
    return [r for r in s.standin.recorder.snapshot()["reports"] if r.get("kind") == "pagehide" and r.get("as") == name]


def check_stays(s, shell, remote, page, history_length, why):
    """The page is still the same document at the same address, its history unchanged."""
    out = remote.run(s, shell, page, "[location.href, history.length]")
    check(out["state"] == "ok" and out["value"] == [page["href"], history_length],
          f"{why}: the window is at {out}, expected {[page['href'], history_length]}")
    check(not pagehides(s, page["as"]), f"{why}: the page was unloaded")


def foreign_requests(s):
    """Every request the foreign host got: a foreign page that loaded in a window."""
    return [r["target"] for r in s.standin.recorder.snapshot()["requests"] if r["origin"] == FRAME_ORIGIN]


# ----- what reached the desktop -----

def launched(s):
    """The addresses the browser (or the opener program) was given, one per launch."""
    return [(l["argv"][-1] if l["argv"] else "") for l in s.browser_launches()]


def wait_launch(s, address, timeout=LAUNCH_WAIT_S):
    if not wait_until(lambda: address in launched(s), timeout):
        raise ScenarioFailure(f"{address[:120]!r} did not reach the browser within {timeout} s; it got "
                              f"{[a[:120] for a in launched(s)]}")


def login_log(s):
    try:
        return (s.app_data_dir / "login.log").read_text(encoding="utf-8")
    except FileNotFoundError:
        return ""
