"""The main window: start-up, the single instance and the window state, each seen from outside
as a user would see it."""

import fcntl
import json
import os
import pathlib
import re
import socket
import stat
import time

import netns
import xwin
from harness import close_and_expect_exit, scenario, start_shell
from session import BUNDLE_ID, ScenarioFailure, ScenarioSkipped, check, wait_until
from standin import APP_ORIGIN

WINDOW_TITLE = "yeltOS™"
DEFAULT_SIZE = (1280, 840)
MIN_SIZE = (900, 600)
WINDOW_STATE_KEYS = {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"}
HANDOVER_WAIT_S = 10      # a second launch must be done within this
POSITION_SLACK_PX = 2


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

@scenario()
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


@scenario()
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
        hint = xwin.min_size(s.display, wid)
        check(hint == MIN_SIZE, f"the window's minimum size hint is {hint}, expected {MIN_SIZE}")
        s.screenshot(wid, "main-window")


@scenario()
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


@scenario()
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


@scenario()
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


@scenario()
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


@scenario()
def corrupt_window_state_does_not_stop_startup(ctx):
    start_over_bad_state_files(ctx, UNREADABLE_STATES, exact_default=True)


@scenario()
def foreign_window_state_does_not_stop_startup(ctx):
    start_over_bad_state_files(ctx, FOREIGN_STATES, exact_default=False)


@scenario()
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


@scenario()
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
