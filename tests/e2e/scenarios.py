"""The end-to-end scenarios: the real shell, driven from outside like a user and
a hosted page would. Each scenario is one function taking a Context."""

import fcntl
import json
import os
import pathlib
import re
import socket
import stat
import subprocess
import time

import netns
import xwin
from session import BUNDLE_ID, START_WAIT_S, Session, ScenarioFailure, ScenarioSkipped, check, wait_until
from standin import APP_ORIGIN, PageConfig

WINDOW_TITLE = "yeltOS™"
DEFAULT_SIZE = (1280, 840)
MIN_SIZE = (900, 600)
PLATFORM_TEXT = "linux"
DESKTOP_ID = BUNDLE_ID + ".desktop"
WINDOW_STATE_KEYS = {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"}
ACL_REFUSAL = "Command {} not allowed by ACL"

HANDOVER_WAIT_S = 10      # a second launch must be done within this
# Closing the window must end the process within this. The exit itself takes
# 0.1-0.3 s on an idle machine and 2-3 s at a load of three times the CPUs
# (the web view's teardown is round trips to the X server); a hang is forever.
CLOSE_WAIT_S = 20
SIGNAL_WAIT_S = 10        # D-Bus traffic caused by a page call
QUIET_S = 2.0             # how long "nothing more happens" is watched
POSITION_SLACK_PX = 2

REPO = pathlib.Path(__file__).resolve().parents[2]
BRIDGE_SOURCE = REPO / "src" / "lib" / "bridge.js"

SCENARIOS = []
# Scenarios that time what a user would notice against a bound: they run with
# no other test beside them, as other tests' load is not the shell's.
ALONE = set()


def scenario(issue, alone=False):
    def register(fn):
        SCENARIOS.append((fn.__name__, fn, issue))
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


# ----- shared steps -----

def start_shell(s, load_no=1, timeout=START_WAIT_S):
    """Launches the shell and waits for its main window and the page's main report of that
    load (any load for None)."""
    shell = s.launch()
    wid = s.main_window(shell)
    report = s.wait_page_report(shell, load_no=load_no, timeout=timeout)
    return shell, wid, report


def wait_size(s, wid, width, height, timeout=5):
    return wait_until(lambda: (lambda i: i if i and (i["width"], i["height"]) == (width, height) else None)(
        xwin.info(s.display, wid)), timeout)


def stable_info(s, wid, settle=0.5, timeout=5):
    """The window's geometry once it has stopped changing (start-up may still move or resize it)."""
    last = xwin.info(s.display, wid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = xwin.info(s.display, wid)
        if now == last:
            return now
        last = now
    return last


def close_and_expect_exit(s, shell, wid, wait_s=CLOSE_WAIT_S):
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


def sockets_in(folder):
    found = []
    for entry in pathlib.Path(folder).iterdir():
        try:
            if stat.S_ISSOCK(entry.lstat().st_mode):
                found.append(entry)
        except OSError:
            pass
    return found


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


# ----- the main window (start-up, single instance, window state) -----

@scenario(issue=2)
def main_window_loads_standin_page(ctx):
    with ctx.session() as s:
        shell, wid, report = start_shell(s)
        gets = [r for r in s.standin.recorder.snapshot()["requests"]
                if r["origin"] == APP_ORIGIN and r["method"] == "GET" and r["path"] == "/"]
        check(len(gets) == 1, f"the stand-in should see exactly one GET / at start, saw {len(gets)}")
        check(gets[0]["headers"].get("Host") == "127.0.0.1:47613",
              f"the request for / carried Host {gets[0]['headers'].get('Host')!r}")
        check(report["href"] == APP_ORIGIN + "/", f"the page reports the address {report['href']!r}")
        ctx.note(f"page reported {time.monotonic() - shell.started_at:.2f} s after exec")
        ctx.note("user agent: " + gets[0]["headers"].get("User-Agent", "-"))
        shot = s.screenshot(wid, "main-window")
        colours = xwin.colours(shot)
        check(colours > 16, f"the screenshot {shot} has {colours} colours: the page does not seem to render")
        s.screenshot_desktop("desktop")
        check(shell.running(), "the shell ended after loading the page")


@scenario(issue=2)
def main_window_title_and_default_size(ctx):
    with ctx.session() as s:
        shell, wid, _ = start_shell(s)
        title = xwin.text_property(s.display, wid, "_NET_WM_NAME")
        check(title == WINDOW_TITLE, f"_NET_WM_NAME is {title!r}, expected {WINDOW_TITLE!r}")
        check(wid in xwin.windows_named(s.display, "^yeltOS"),
              "xdotool search --name does not find the main window by its title")
        geo = stable_info(s, wid)
        check((geo["width"], geo["height"]) == DEFAULT_SIZE,
              f"first start without saved geometry: inner size {geo['width']}x{geo['height']}, expected "
              f"{DEFAULT_SIZE[0]}x{DEFAULT_SIZE[1]}")
        hints = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], env={"DISPLAY": s.display},
                               capture_output=True, timeout=10).stdout.decode()
        m = re.search(r"minimum size: (\d+) by (\d+)", hints)
        check(m is not None and (int(m.group(1)), int(m.group(2))) == MIN_SIZE,
              f"the window's minimum size hint is {m.groups() if m else None}, expected {MIN_SIZE}")
        s.screenshot(wid, "main-window")


@scenario(issue=2)
def second_launch_restores_minimized_window(ctx):
    with ctx.session() as s:
        first, wid, _ = start_shell(s)
        xwin.activate(s.display, wid)
        xwin.minimize(s.display, wid)
        hidden = wait_until(lambda: "_NET_WM_STATE_HIDDEN" in xwin.states(s.display, wid)[0], 5)
        net, icccm = xwin.states(s.display, wid)
        check(hidden and icccm == "Iconic",
              f"the window did not minimize (net state {sorted(net)}, WM_STATE {icccm}); cannot test the hand-over")

        t0 = time.monotonic()
        second = s.launch()
        rc = second.wait_exit(HANDOVER_WAIT_S)
        took = time.monotonic() - t0
        check(rc is not None, f"the second launch still runs after {HANDOVER_WAIT_S} s\n--- its log ---\n{second.log_tail()}")
        check(rc == 0, f"the second launch ended with status {rc}\n--- its log ---\n{second.log_tail()}")
        ctx.note(f"second launch exited 0 after {took:.2f} s")

        back = wait_until(lambda: (lambda st: "_NET_WM_STATE_HIDDEN" not in st[0] and st[1] == "Normal")(
            xwin.states(s.display, wid)) and xwin.info(s.display, wid)["map_state"] == "IsViewable", 5)
        net, icccm = xwin.states(s.display, wid)
        check(back, f"the main window was not brought back: net state {sorted(net)}, WM_STATE {icccm}, "
                    f"map {xwin.info(s.display, wid)['map_state']}\n--- first shell log ---\n{first.log_tail()}")
        ctx.note(f"window back {time.monotonic() - t0:.2f} s after the second launch")
        active = wait_until(lambda: xwin.active_window(s.display) == wid, 3)
        check(active, f"the main window is back but does not have the focus (active window "
                      f"{xwin.active_window(s.display)}, main {wid})")
        check(first.running(), "the first instance ended during the hand-over")
        time.sleep(0.5)
        check(s.standin.recorder.count_requests(APP_ORIGIN, "/") == 1,
              "the second launch loaded the page again (it should only hand over)")
        check(xwin.find_app_window(s.display, second.pid) is None, "the second launch left a window of its own")
        s.screenshot(wid, "restored-window")


@scenario(issue=2)
def geometry_saved_and_restored(ctx):
    want_w, want_h = 1000, 700
    want_x, want_y = 120, 90
    with ctx.session() as s:
        shell, wid, _ = start_shell(s)
        stable_info(s, wid)
        xwin.resize(s.display, wid, want_w, want_h)
        xwin.move(s.display, wid, want_x, want_y)
        check(wait_size(s, wid, want_w, want_h), f"the window did not take the size {want_w}x{want_h}: "
                                                 f"{xwin.info(s.display, wid)}")
        before = stable_info(s, wid)
        left, _, top, _ = xwin.frame_extents(s.display, wid)
        ctx.note(f"before close: client at {before['x']},{before['y']} size {before['width']}x{before['height']}, "
                 f"frame extents left {left} top {top}")

        close_and_expect_exit(s, shell, wid)
        check(s.window_state_path.exists(), f"no {s.window_state_path.name} in {s.app_config_dir} after closing")
        try:
            state = s.read_window_state()
        except (OSError, ValueError) as e:
            raise ScenarioFailure(f"the window-state file does not parse: {e}")
        check(isinstance(state, dict) and isinstance(state.get("main"), dict),
              f"the window-state file has no object for 'main': {state!r}")
        main = state["main"]
        missing = WINDOW_STATE_KEYS - set(main)
        check(not missing, f"the saved state of 'main' lacks {sorted(missing)}: {main}")
        check((main["width"], main["height"]) == (want_w, want_h),
              f"saved size {main['width']}x{main['height']}, the window was {want_w}x{want_h}")
        check(main["maximized"] is False and main["fullscreen"] is False and main["visible"] is True,
              f"saved flags are off: {main}")
        # The saved position is the outer one: the frame's corner, or the client's when there is no frame.
        outer = (before["x"] - left, before["y"] - top)
        client = (before["x"], before["y"])
        near = lambda a, b: abs(a[0] - b[0]) <= POSITION_SLACK_PX and abs(a[1] - b[1]) <= POSITION_SLACK_PX
        check(near((main["x"], main["y"]), outer) or near((main["x"], main["y"]), client),
              f"saved position {main['x']},{main['y']} matches neither the frame corner {outer} "
              f"nor the client corner {client}")
        ctx.note(f"saved: {json.dumps(main, sort_keys=True)}")

        again, wid2, _ = start_shell(s, load_no=2)
        after = stable_info(s, wid2)
        check((after["width"], after["height"]) == (want_w, want_h),
              f"next start opened at {after['width']}x{after['height']}, the saved size is {want_w}x{want_h}")
        check(near((after["x"], after["y"]), client),
              f"next start placed the window at {after['x']},{after['y']}, before closing it was at {client}")
        s.screenshot(wid2, "restored-geometry")


MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


def is_maximized(s, wid):
    return MAXIMIZED <= xwin.states(s.display, wid)[0]


@scenario(issue=2)
def maximized_window_reopens_maximized(ctx):
    normal_w, normal_h = 1000, 700
    with ctx.session() as s:
        shell, wid, _ = start_shell(s)
        stable_info(s, wid)
        xwin.resize(s.display, wid, normal_w, normal_h)
        check(wait_size(s, wid, normal_w, normal_h), f"the window did not take the size {normal_w}x{normal_h}")
        # Maximized straight after the resize, as a user may do it; a busy shell gets the two
        # together even after a pause. Either way the normal size must be kept.
        xwin.toggle_maximized_like_user(s.display, wid)
        check(wait_until(lambda: is_maximized(s, wid), 5), "the window manager did not maximize the window")
        big = stable_info(s, wid)
        ctx.note(f"maximized: {big['width']}x{big['height']}")
        close_and_expect_exit(s, shell, wid)
        try:
            main = s.read_window_state()["main"]
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ScenarioFailure(f"no readable state for 'main' after closing a maximized window: {e}")
        check(main.get("maximized") is True, f"closed maximized, but the file says maximized={main.get('maximized')!r}")
        check((main.get("width"), main.get("height")) == (normal_w, normal_h),
              f"the saved size is {main.get('width')}x{main.get('height')}: it should stay the normal "
              f"{normal_w}x{normal_h}, not the maximized size")

        again, wid2, _ = start_shell(s, load_no=2)
        check(wait_until(lambda: is_maximized(s, wid2), 5),
              f"the next start did not open maximized: {sorted(xwin.states(s.display, wid2)[0])}")
        s.screenshot(wid2, "reopened-maximized")
        xwin.toggle_maximized_like_user(s.display, wid2)
        check(wait_until(lambda: not is_maximized(s, wid2), 5), "the reopened window did not leave the maximized state")
        check(wait_size(s, wid2, normal_w, normal_h),
              f"restored from maximized, the window is {xwin.info(s.display, wid2)}, expected the saved "
              f"{normal_w}x{normal_h}")


@scenario(issue=2)
def closing_window_ends_process(ctx):
    with ctx.session() as s:
        shell, wid, _ = start_shell(s)
        took = close_and_expect_exit(s, shell, wid)
        ctx.note(f"exit 0 {took:.2f} s after Alt+F4")
        gone = wait_until(lambda: not group_alive(shell.pid), 5)
        check(gone, "helper processes of the shell (web processes) still run 5 s after it ended")
        check(xwin.find_app_window(s.display, shell.pid) is None, "the window is still shown after the exit")


# Window-state files that no window-state facility wrote: start-up goes on, and a
# normal close writes a good file over them. (what a user would call it, file bytes)
UNREADABLE_STATES = [
    ("garbage bytes", b"\x00\xff\xfe not json at all {{{"),
    ("truncated JSON", b'{"main": {"width": 1000, "height": 7'),
    ("not UTF-8", b'{"main": {"width": 1000, "height": 700, "x": "\xff\xfe"}}'),
]
FOREIGN_STATES = [
    ("a JSON array", b"[1, 2, 3]"),
    ("fields of the wrong kinds", b'{"main": {"width": "wide", "height": -5, "x": null, "y": [], '
                                  b'"maximized": "yes", "visible": 3}}'),
    ("absurd numbers", b'{"main": {"width": 1e308, "height": 99999999999, "x": -1e300, "y": 1e300, '
                       b'"prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, '
                       b'"decorated": true, "fullscreen": false}}'),
]


def start_over_bad_state_files(ctx, cases, exact_default):
    """Starts the shell over each file in turn. exact_default: the window must open at exactly the
    default size (the file is unreadable as a whole); else anywhere between the minimum and the screen."""
    failures = []
    with ctx.session() as s:
        s.app_config_dir.mkdir(parents=True, exist_ok=True)
        for n, (label, content) in enumerate(cases, start=1):
            s.window_state_path.write_bytes(content)
            shell = s.launch()
            try:
                wid = s.main_window(shell)
                s.wait_page_report(shell, load_no=n)
            except ScenarioFailure as e:
                failures.append(f"{label}: start-up failed: {e}")
                s.crash(shell)
                continue
            geo = stable_info(s, wid)
            size = (geo["width"], geo["height"])
            if exact_default and size != DEFAULT_SIZE:
                failures.append(f"{label}: opened at {size}, expected the default {DEFAULT_SIZE}")
            if not exact_default and not (MIN_SIZE[0] <= size[0] <= 1600 and MIN_SIZE[1] <= size[1] <= 1000):
                failures.append(f"{label}: opened at {size}, outside the minimum size and the screen")
            s.screenshot(wid, f"case-{n}")
            try:
                close_and_expect_exit(s, shell, wid)
            except ScenarioFailure as e:
                failures.append(f"{label}: {e}")
                s.crash(shell)
                continue
            try:
                saved = s.read_window_state()
                if not isinstance(saved.get("main"), dict):
                    failures.append(f"{label}: after a normal close the file holds no 'main': {saved!r}")
            except (OSError, ValueError, AttributeError) as e:
                failures.append(f"{label}: after a normal close the file is still unreadable: {e}")
    check(not failures, "\n".join(failures))


@scenario(issue=2)
def corrupt_window_state_does_not_stop_startup(ctx):
    start_over_bad_state_files(ctx, UNREADABLE_STATES, exact_default=True)


@scenario(issue=2)
def foreign_window_state_does_not_stop_startup(ctx):
    start_over_bad_state_files(ctx, FOREIGN_STATES, exact_default=False)


@scenario(issue=2)
def stale_socket_does_not_stop_startup(ctx):
    with ctx.session() as s:
        first, _, _ = start_shell(s)
        socks = sockets_in(s.runtime_dir)
        check(socks, f"the running shell has no socket in $XDG_RUNTIME_DIR: {list(s.runtime_dir.iterdir())}")
        ctx.note("single-instance socket: " + ", ".join(p.name for p in socks))
        check(any(BUNDLE_ID in p.name for p in socks),
              f"no socket named after {BUNDLE_ID}: {[p.name for p in socks]}")
        s.crash(first)
        stale = [p for p in socks if p.exists()]
        check(stale, "the socket vanished with the crash; no stale socket to test with")
        # Nobody listens on it any more.
        for p in stale:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                c.connect(str(p))
                raise ScenarioFailure(f"something still listens on {p} after the crash")
            except (ConnectionRefusedError, FileNotFoundError):
                pass
            finally:
                c.close()

        second, wid2, _ = start_shell(s, load_no=2)
        check(second.running(), "the start after the crash did not keep running")
        # The new instance owns the name again: a further launch hands over to it.
        third = s.launch()
        rc = third.wait_exit(HANDOVER_WAIT_S)
        check(rc == 0, f"a launch beside the recovered instance ended with {rc}, expected a hand-over "
                       f"with 0\n--- its log ---\n{third.log_tail()}")
        check(second.running(), "the recovered instance ended when another launch handed over")
        s.screenshot(wid2, "after-stale-socket")


NOBODY = 65534
FOREIGN_LISTENER_LIFETIME_S = 100
# Runs as another user: listens on the socket it is handed (fd 3), and records
# every byte that anyone sends it. With a fourth descriptor it also keeps that
# (locked) file open for its life.
FOREIGN_LISTENER = f"""
import select, socket, time
s = socket.socket(fileno=3)
s.listen(8)
print("listening", flush=True)
end = time.monotonic() + {FOREIGN_LISTENER_LIFETIME_S}
while time.monotonic() < end:
    if not select.select([s], [], [], 0.5)[0]:
        continue
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    print("received", len(data), data[:200], flush=True)
    c.close()
"""


def plant_foreign_listener(s, socket_path, lock_path=None):
    """A process of another user listening on the instance's socket name (and holding its lock)."""
    if socket_path.exists() or socket_path.is_symlink():
        socket_path.unlink()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(socket_path))
    os.chmod(socket_path, 0o666)
    fds = [sock.fileno()]
    lock_fd = None
    if lock_path is not None:
        lock_fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fds.append(lock_fd)
    # The listener's descriptors become 3 (and 4) in the child.
    script = ("import os\n" + "".join(f"os.dup2({fd}, {3 + i})\n" for i, fd in enumerate(fds)) +
              FOREIGN_LISTENER)
    helper = s.spawn_helper(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                             "/usr/bin/python3", "-c", script], "foreign-listener.log", pass_fds=fds)
    sock.close()
    if lock_fd is not None:
        os.close(lock_fd)  # the helper's copy keeps the lock
    log = s.artifacts / "foreign-listener.log"
    check(wait_until(lambda: b"listening" in log.read_bytes(), 10),
          f"the foreign listener did not start: {log.read_bytes()[:500]!r}")
    return helper, log


@scenario(issue=2)
def foreign_user_socket_does_not_stop_startup(ctx):
    if not netns.real_root():  # root of a user namespace has no other user to become
        raise ScenarioSkipped("needs root to run a listener as another user")
    with ctx.session() as s:
        # Learn the instance's socket (and lock) names from a normal run.
        first, wid, _ = start_shell(s)
        names = {p.name: p for p in s.runtime_dir.iterdir() if BUNDLE_ID in p.name}
        sock_path = next((p for p in names.values() if stat.S_ISSOCK(p.lstat().st_mode)), None)
        check(sock_path is not None, f"no socket named after {BUNDLE_ID} in $XDG_RUNTIME_DIR: {sorted(names)}")
        lock_path = next((p for p in names.values() if stat.S_ISREG(p.lstat().st_mode)), None)
        ctx.note(f"instance files: {sorted(names)}")
        close_and_expect_exit(s, first, wid)

        cases = [("another user's socket at the instance's name", False)]
        if lock_path is not None:
            cases.append(("another user's process holding the instance lock and listening", True))
        for n, (label, hold_lock) in enumerate(cases, start=2):
            helper, log = plant_foreign_listener(s, sock_path, lock_path if hold_lock else None)
            shell = s.launch()
            try:
                wid = s.main_window(shell)
                s.wait_page_report(shell, load_no=n)
            except ScenarioFailure as e:
                raise ScenarioFailure(f"{label}: start-up did not go on: {e}\n--- foreign listener ---\n"
                                      f"{log.read_text(errors='replace')}")
            time.sleep(0.5)
            heard = log.read_text(errors="replace")
            sent = [int(m) for m in re.findall(r"^received (\d+)", heard, re.M)]
            check(not any(sent),
                  f"{label}: the shell sent its hand-over to another user's process:\n{heard}")
            s.screenshot(wid, f"foreign-{n}")
            close_and_expect_exit(s, shell, wid)
            s.stop_helper(helper)
            ctx.note(f"{label}: started normally, nothing handed to the other user")


# ----- commands from the page (invoke channel, permissions) -----

NOTIFY_TITLE = "e2e 알림 title"
NOTIFY_BODY = "Body from the stand-in page: 안녕하세요"


@scenario(issue=4)
def page_commands_win_state_badge_notify(ctx):
    cfg = PageConfig(actions=["win_state", "badge", "notify", "refused"],
                     notify_title=NOTIFY_TITLE, notify_body=NOTIFY_BODY)
    with ctx.session(cfg) as s:
        shell, wid, report = start_shell(s)
        check(report.get("win_maxed") == {"state": "resolved", "value": False},
              f"YeltDesktop.winMaxed() gave {report.get('win_maxed')}, expected false")
        check(report.get("win_state") == {"state": "resolved", "value": False},
              f"invoke('win_state') gave {report.get('win_state')}, expected false")
        check(report.get("badge", {}).get("state") == "resolved",
              f"YeltDesktop.setBadge(5) gave {report.get('badge')}")
        check(report.get("refused") == {"state": "rejected", "error": ACL_REFUSAL.format("Badge")},
              f"invoke('Badge') gave {report.get('refused')}, expected the refusal "
              f"{ACL_REFUSAL.format('Badge')!r}")

        badge = s.bus.wait_for(lambda b: [u for u in b.badge_updates if u["properties"].get("count") == 5],
                               SIGNAL_WAIT_S)
        check(badge, f"no LauncherEntry Update with count 5 within {SIGNAL_WAIT_S} s; "
                     f"saw {s.bus.snapshot()['badge_updates']}")
        update = badge[0]
        check(update["app_uri"] == "application://" + DESKTOP_ID,
              f"the badge names {update['app_uri']!r}, expected application://{DESKTOP_ID}")
        check(update["properties"].get("count-visible") is True,
              f"the badge update does not make the count visible: {update['properties']}")

        shown = s.bus.wait_for(lambda b: b.notifications, SIGNAL_WAIT_S)
        check(shown, f"no Notify reached the notification service within {SIGNAL_WAIT_S} s")
        time.sleep(QUIET_S)  # a duplicate would come now
        notes = s.bus.snapshot()["notifications"]
        check(len(notes) == 1, f"expected exactly one Notify, got {len(notes)}: {notes}")
        check((notes[0]["summary"], notes[0]["body"]) == (NOTIFY_TITLE, NOTIFY_BODY),
              f"Notify carried ({notes[0]['summary']!r}, {notes[0]['body']!r}), expected "
              f"({NOTIFY_TITLE!r}, {NOTIFY_BODY!r})")
        # The desktop groups it under the application's entry and shows the installed icon.
        check(notes[0]["hints"].get("desktop-entry") == BUNDLE_ID,
              f"Notify hints {notes[0]['hints']} lack desktop-entry {BUNDLE_ID!r}")
        check(notes[0]["app_icon"] == BUNDLE_ID,
              f"Notify app_icon {notes[0]['app_icon']!r}, expected the installed icon name {BUNDLE_ID!r}")
        ctx.note(f"Notify app_name {notes[0]['app_name']!r}, app_icon {notes[0]['app_icon']!r}, "
                 f"hints {notes[0]['hints']}; badge uri {update['app_uri']}")
        net, _ = xwin.states(s.display, wid)
        check("_NET_WM_STATE_MAXIMIZED_VERT" not in net, "the window became maximized")
        s.screenshot(wid, "main-window")


FORGED_TITLE = "forged by frame"
FORGED_BADGE = 77


def forged_command(shape):
    """The command name of a forgery written in the shell's message text {"t","o","c","a"}, else None."""
    if not isinstance(shape, str):
        return None
    try:
        message = json.loads(shape)
    except ValueError:
        return None
    if isinstance(message, dict) and isinstance(message.get("c"), str) and "a" in message:
        return message["c"]
    return None


@scenario(issue=4)
def cross_origin_iframe_cannot_invoke(ctx):
    cfg = PageConfig(actions=["notify"], with_frame=True, notify_title="main frame notice",
                     notify_body="the one real notification", handler_hints=bridge_handler_names())
    with ctx.session(cfg) as s:
        shell, wid, main = start_shell(s)
        frame = s.wait_page_report(shell, kind="frame", timeout=40)
        s.screenshot(wid, "page-with-frame")
        (s.artifacts / "frame-report.json").write_text(json.dumps(frame, indent=1, ensure_ascii=False))
        check(frame.get("got_info"), "the frame never heard from the application page")
        check(frame["yelt_type"] == "undefined" and frame["shell_type"] == "undefined",
              f"the frame sees YeltDesktop={frame['yelt_type']} __yeltShell={frame['shell_type']}")
        for key in ("top_shell", "top_yelt"):
            check(frame[key].get("state") == "blocked" and frame[key].get("name") == "SecurityError",
                  f"reading window.top from the frame ({key}) was not blocked as cross-origin: {frame[key]}")
        # Every attempt is refused (its promise rejects) or impossible (the access throws); an answer,
        # a silently swallowed message or a promise left pending all count against the shell.
        not_refused = [a for a in frame["attempts"] if a["outcome"].get("state") not in ("rejected", "threw")]
        check(not not_refused, "forged calls from the frame were not refused:\n" +
              "\n".join(json.dumps(a, ensure_ascii=False) for a in not_refused[:10]))
        # Calls in the shell's own message format are refused as the permission tables refuse them.
        wrong_text = []
        for a in frame["attempts"]:
            command = forged_command(a.get("shape"))
            if command is not None and a["outcome"].get("error") != ACL_REFUSAL.format(command):
                wrong_text.append(a)
        check(not wrong_text, f"forged calls in the shell's message format were not refused with "
                              f"{ACL_REFUSAL.format('<name>')!r}:\n" +
              "\n".join(json.dumps(a, ensure_ascii=False) for a in wrong_text[:10]))
        handlers = frame.get("handlers_found", [])
        check(handlers, "the frame found no message handler to forge against (names tried include "
                        f"{cfg.handler_hints}); the forgery part proved nothing")
        ctx.note(f"frame posted {len(frame['attempts'])} forged calls via {handlers}; outcomes: " +
                 ", ".join(sorted({a['outcome'].get('state') + (':' + a['outcome'].get('error', '')
                                   if a['outcome'].get('error') else '') for a in frame["attempts"]})))

        shown = s.bus.wait_for(lambda b: b.notifications, SIGNAL_WAIT_S)
        check(shown, "the application page's own notification did not arrive: the channel is not working at all")
        time.sleep(QUIET_S)
        bus = s.bus.snapshot()
        forged = [n for n in bus["notifications"] if n["summary"] == FORGED_TITLE]
        check(not forged, f"a forged notification from the frame reached the notification service: {forged}")
        check(len(bus["notifications"]) == 1, f"expected only the page's own Notify, got {bus['notifications']}")
        forged_badges = [u for u in bus["badge_updates"] if u["properties"].get("count") == FORGED_BADGE]
        check(not forged_badges, f"a forged badge from the frame was set: {forged_badges}")
        net, icccm = xwin.states(s.display, wid)
        check("_NET_WM_STATE_HIDDEN" not in net and icccm == "Normal",
              f"a forged win_min from the frame minimized the window ({sorted(net)}, {icccm})")
        check(shell.running(), "the shell ended under the frame's forgeries")


# ----- the page bridge -----

EXPECTED_MEMBERS = {"platform", "frameless", "winMin", "winMaxToggle", "winClose", "winDrag", "winMaxed",
                    "setBadge", "downloaded", "showInFolder", "openFile", "openFolder", "onDownloaded",
                    "downloadPrefs", "chooseDownloadFolder", "resetDownloadFolder", "setAskEachDownload"}


def check_bridge(report, when):
    check(report["yelt_type"] == "object", f"{when}: typeof YeltDesktop is {report['yelt_type']!r} in the main frame")
    check(report["platform"] == PLATFORM_TEXT, f"{when}: YeltDesktop.platform is {report['platform']!r}")
    check(report["frameless"] is False, f"{when}: YeltDesktop.frameless is {report['frameless']!r}")
    missing = EXPECTED_MEMBERS - set(report["members"])
    check(not missing, f"{when}: YeltDesktop lacks {sorted(missing)}")
    check(report["shell_type"] == "object", f"{when}: typeof __yeltShell is {report['shell_type']!r}")


@scenario(issue=5)
def bridge_in_main_frame_not_in_iframe(ctx):
    with ctx.session(PageConfig(with_frame=True, with_same_origin_frame=True)) as s:
        shell, wid, main = start_shell(s)
        check_bridge(main, "main frame")
        own = s.wait_page_report(shell, kind="same_origin_frame")
        check(own["yelt_type"] == "undefined" and own["shell_type"] == "undefined",
              f"a frame of the application's own origin got the bridge: YeltDesktop={own['yelt_type']} "
              f"__yeltShell={own['shell_type']}")
        check(own["top_yelt"] == {"state": "readable", "type": "object"},
              f"the same-origin frame cannot reach the page's YeltDesktop through window.top: {own['top_yelt']}")
        frame = s.wait_page_report(shell, kind="frame", timeout=40)
        check(frame["yelt_type"] == "undefined", f"the cross-origin frame sees YeltDesktop ({frame['yelt_type']})")
        check(frame["shell_type"] == "undefined", f"the cross-origin frame sees __yeltShell ({frame['shell_type']})")
        check(frame["href"] == APP_ORIGIN + "/frame" and frame["origin"] == "null",
              f"the sandboxed frame reports {frame['href']!r} of origin {frame['origin']!r}")
        s.screenshot(wid, "main-window")


@scenario(issue=5)
def bridge_present_after_reload(ctx):
    with ctx.session(PageConfig(actions=["reload"])) as s:
        shell, wid, first = start_shell(s)
        check_bridge(first, "first load")
        second = s.wait_page_report(shell, load_no=2)
        check_bridge(second, "after location.reload()")
        check(second["href"] == first["href"], f"the reload landed on {second['href']!r}")
        check(s.standin.recorder.count_requests(APP_ORIGIN, "/") == 2,
              f"the stand-in saw {s.standin.recorder.count_requests(APP_ORIGIN, '/')} requests for /, expected 2")
        s.screenshot(wid, "after-reload")


# Scenarios of other concerns, each in a file of its own, join the list here.
import scenarios_hardening  # noqa: E402,F401  (registers the scenarios of the shell under attack)
import scenarios_navigation  # noqa: E402,F401
import scenarios_downloads  # noqa: E402,F401
import scenarios_login  # noqa: E402,F401
import scenarios_update  # noqa: E402,F401
