"""One isolated desktop for one scenario.

A private HOME with its own XDG folders, an X server (Xvfb) with a window
manager (openbox), a private D-Bus session bus with the recording notification
service, the stand-in of the hosted application, and the shell processes the
scenario starts. Everything is torn down by process group when the scenario
ends, whatever its outcome.
"""

import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile
import time

from dbus_recorder import BusRecorder
from standin import APP_PORT, FRAME_PORT, PageConfig, Standin
import xwin

BUNDLE_ID = "kr.yelt.test"
# The desktop's default browser in every scenario: it only records the
# addresses it is given, so no scenario ever starts a real browser.
BROWSER_DESKTOP_ID = "yelt-e2e-browser.desktop"
WINDOW_STATE_FILE = ".window-state.json"
HERE = pathlib.Path(__file__).resolve().parent

XVFB_SCREEN = "1600x1000x24"
START_WAIT_S = 30
STOP_GRACE_S = 3
PAINT_WAIT_S = 20  # a machine busy with the rest of the suite can take this long to paint
BLANK_COLOURS = 2
PORT_WAIT_S = 30


class HarnessError(Exception):
    """The test environment itself could not be set up."""


class ScenarioFailure(AssertionError):
    """The shell did not behave as the scenario expects."""


class ScenarioSkipped(Exception):
    """The scenario cannot run here (not a failure of the shell)."""


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


def wait_until(what, timeout, interval=0.1):
    """Polls what() until it answers something truthy; answers it, or None at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        found = what()
        if found:
            return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def _kill_group(proc, grace=STOP_GRACE_S):
    """Ends a child started in a session of its own, with everything it started."""
    if proc is None:
        return
    pgid = proc.pid  # started with start_new_session: it leads its own group
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            pass  # the whole group has ended already
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass


class ShellProcess:
    """One launch of the shell binary."""

    def __init__(self, popen, log_path, started_at):
        self.popen = popen
        self.log_path = log_path
        self.started_at = started_at

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait_exit(self, timeout):
        """The exit status, or None when the process still runs after timeout seconds."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def log_text(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def log_tail(self, lines=25):
        return "\n".join(self.log_text().splitlines()[-lines:])


class Session:
    def __init__(self, name, shell_path, artifacts_root, page_config=None):
        self.name = name
        self.shell_path = str(shell_path)
        self.artifacts = pathlib.Path(artifacts_root) / name
        self.page_config = page_config or PageConfig()
        self.root = None
        self.display = None
        self.bus_address = None
        self.standin = None
        self.bus = None
        self._xvfb = None
        self._wm = None
        self._dbus = None
        self.shells = []
        self._helpers = []
        self._launches = 0
        self.path_first = None  # a folder put before PATH for the shell
        self.inspector_port = None  # set: the engine serves its remote inspector there (inspector.py)

    # ----- folders -----

    @property
    def home(self):
        return self.root / "home"

    @property
    def data_home(self):
        return self.home / ".local" / "share"

    @property
    def config_home(self):
        return self.home / ".config"

    @property
    def cache_home(self):
        return self.home / ".cache"

    @property
    def runtime_dir(self):
        return self.root / "runtime"

    @property
    def app_data_dir(self):
        return self.data_home / BUNDLE_ID

    @property
    def app_config_dir(self):
        return self.config_home / BUNDLE_ID

    @property
    def window_state_path(self):
        return self.app_config_dir / WINDOW_STATE_FILE

    @property
    def browser_record(self):
        return self.root / "browser-launches.jsonl"

    # ----- set-up -----

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        if self.artifacts.exists():
            shutil.rmtree(self.artifacts)
        self.artifacts.mkdir(parents=True)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="yelt-e2e-"))
        for d in (self.data_home, self.config_home, self.cache_home):
            d.mkdir(parents=True)
        self.runtime_dir.mkdir(mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self._install_recording_browser()
        self._start_x()
        self._start_wm()
        self._start_bus()
        self.bus = BusRecorder(self.bus_address)
        self.bus.start()
        self.standin = Standin(self.page_config)
        deadline = time.monotonic() + PORT_WAIT_S
        while True:
            try:
                self.standin.start()
                break
            except OSError as e:
                if time.monotonic() < deadline:
                    time.sleep(0.5)  # another run on this machine may be about to let the port go
                    continue
                raise HarnessError(f"the stand-in cannot listen on 127.0.0.1:{APP_PORT} and :{FRAME_PORT} ({e}); "
                                   f"another program (or e2e run) held the port for {PORT_WAIT_S} s") from e

    def _recorder(self, name, via):
        """A program that appends one JSON line {"via", "argv"} to the browser record per start."""
        path = self.root / "bin" / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(f"""#!/usr/bin/python3
import json, os, sys
line = json.dumps({{"via": {via!r}, "argv": sys.argv[1:]}}) + "\\n"
fd = os.open({str(self.browser_record)!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, line.encode("utf-8", "surrogateescape"))
os.close(fd)
""")
        path.chmod(0o755)
        return path

    def _install_recording_browser(self):
        """Registers the recording browser for http and https in the private XDG MIME associations,
        where both xdg-open and GIO's default-handler launch look."""
        program = self._recorder("record-browser", "browser")
        apps = self.data_home / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / BROWSER_DESKTOP_ID).write_text(
            "[Desktop Entry]\nType=Application\nName=e2e recording browser\n"
            f"Exec={program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        defaults = ("[Default Applications]\n"
                    f"x-scheme-handler/http={BROWSER_DESKTOP_ID}\nx-scheme-handler/https={BROWSER_DESKTOP_ID}\n")
        (self.config_home / "mimeapps.list").write_text(defaults)
        (apps / "mimeapps.list").write_text(defaults)

    def use_recording_opener(self):
        """Puts a recording "xdg-open" first on the shell's PATH: it records and ends at once, for
        scenarios that start the opener program hundreds of times. A shell script, cheap to start:
        its line is "xdg-open <number of arguments> <first argument>" (addresses hold no line feed).
        The line goes out in one write: dash writes each piece of a format on its own, and openers
        started side by side would put their lines inside each other's."""
        path = self.root / "bin" / "xdg-open"
        path.parent.mkdir(exist_ok=True)
        path.write_text(f"#!/bin/sh\nline=\"xdg-open $# $1\n\"\nprintf '%s' \"$line\" >> '{self.browser_record}'\n")
        path.chmod(0o755)
        self.path_first = path.parent

    def browser_launches(self):
        """What the recording browser (and the recording opener program) were given, in order."""
        try:
            lines = self.browser_record.read_text(encoding="utf-8", errors="surrogateescape").splitlines()
        except FileNotFoundError:
            return []
        launches = []
        for line in lines:
            if line.startswith("xdg-open "):
                _, count, first = line.split(" ", 2)
                launches.append({"via": "xdg-open", "argv": [first] if count == "1" else [count, first]})
                continue
            try:
                launches.append(json.loads(line))
            except ValueError:
                launches.append({"via": "torn line", "argv": [line]})
        return launches

    def _base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
        }
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def _start_x(self):
        r, w = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", XVFB_SCREEN, "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(self.artifacts / "xvfb.log", "wb"), env=self._base_env(),
                start_new_session=True)
        finally:
            os.close(w)
        try:
            number = b""
            deadline = time.monotonic() + START_WAIT_S
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise HarnessError("Xvfb did not report a display")
                chunk = os.read(r, 16)
                if not chunk:
                    raise HarnessError("Xvfb ended before reporting a display")
                number += chunk
        finally:
            os.close(r)
        self.display = ":" + number.decode().strip()

    def _start_wm(self):
        self._wm = subprocess.Popen(
            ["openbox", "--sm-disable", "--config-file", str(HERE / "openbox-rc.xml")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.artifacts / "openbox.log", "wb"), env=self._base_env(),
            start_new_session=True)
        if not wait_until(lambda: xwin.wm_running(self.display), START_WAIT_S):
            raise HarnessError("openbox did not take over the display")

    def _start_bus(self):
        conf = self.root / "session-bus.conf"
        socket_path = self.root / "bus"
        conf.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        r, w = os.pipe()
        try:
            self._dbus = subprocess.Popen(
                ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={conf}", f"--print-address={w}"],
                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(self.artifacts / "dbus.log", "wb"), env=self._base_env(),
                start_new_session=True)
        finally:
            os.close(w)
        try:
            address = b""
            deadline = time.monotonic() + START_WAIT_S
            while not address.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise HarnessError("dbus-daemon did not report its address")
                chunk = os.read(r, 256)
                if not chunk:
                    raise HarnessError("dbus-daemon ended before reporting its address")
                address += chunk
        finally:
            os.close(r)
        self.bus_address = address.decode().strip()

    # ----- the shell -----

    def shell_env(self):
        env = self._base_env()
        env.update({
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # No accessibility bus on this private session bus.
            "NO_AT_BRIDGE": "1",
        })
        if self.path_first:
            env["PATH"] = f"{self.path_first}:{env['PATH']}"
        if self.inspector_port:
            env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        for key in ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"):
            if os.environ.get("YELT_E2E_" + key):
                env[key] = os.environ["YELT_E2E_" + key]
        return env

    def launch(self, args=()):
        self._launches += 1
        log_path = self.artifacts / f"shell-{self._launches}.log"
        log = open(log_path, "wb")
        try:
            popen = subprocess.Popen([self.shell_path, *args], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=self.shell_env(), cwd=str(self.home),
                                     start_new_session=True)
        finally:
            log.close()
        shell = ShellProcess(popen, log_path, time.monotonic())
        self.shells.append(shell)
        return shell

    def spawn_helper(self, args, log_name, pass_fds=()):
        """Starts a helper program of the scenario's own; torn down with the session."""
        log = open(self.artifacts / log_name, "wb")
        try:
            popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env=self._base_env(), cwd="/", pass_fds=pass_fds, start_new_session=True)
        finally:
            log.close()
        self._helpers.append(popen)
        return popen

    def stop_helper(self, popen):
        _kill_group(popen)

    def crash(self, shell):
        """Kills a shell at once, as a crash would: nothing of it gets to clean up."""
        try:
            os.killpg(shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shell.wait_exit(STOP_GRACE_S)

    def main_window(self, shell, timeout=START_WAIT_S):
        """The X window id of the shell's main window once it is shown, or a failure."""
        wid = wait_until(lambda: xwin.find_app_window(self.display, shell.pid) or (not shell.running() and -1),
                         timeout)
        if not wid or wid == -1:
            why = (f"the shell ended with status {shell.popen.poll()} before showing a window" if wid == -1
                   else f"no window of the shell (pid {shell.pid}) was shown within {timeout} s")
            raise ScenarioFailure(f"{why}\n--- shell log ---\n{shell.log_tail()}")
        return wid

    def wait_page_report(self, shell, timeout=START_WAIT_S, load_no=None, kind="main"):
        """The first report of that kind (and load number) from the stand-in page; a failure when none
        comes within timeout seconds or the shell ends meanwhile."""
        deadline = time.monotonic() + timeout
        report = None
        while report is None and time.monotonic() < deadline and shell.running():
            report = self.standin.recorder.wait_report(kind, min(0.25, max(0, deadline - time.monotonic())),
                                                       load_no=load_no)
        report = report or self.standin.recorder.wait_report(kind, 0, load_no=load_no)
        if report is None:
            reqs = [f'{r["method"]} {r["origin"]}{r["target"]}' for r in self.standin.recorder.snapshot()["requests"]]
            raise ScenarioFailure(
                f"the {kind} page did not report (load {load_no}) within {timeout} s; stand-in saw: {reqs}; "
                f"shell running={shell.running()} exit={shell.popen.poll()}\n--- shell log ---\n{shell.log_tail()}")
        return report

    def screenshot(self, wid, name, paint_wait=PAINT_WAIT_S):
        """A PNG of the window among the artifacts. The web view paints a moment after the page's load
        event, so a plain one-colour picture is taken again for a short while."""
        path = self.artifacts / f"{name}.png"
        deadline = time.monotonic() + paint_wait
        while True:
            xwin.screenshot(self.display, wid, path)
            if xwin.colours(path) > BLANK_COLOURS or time.monotonic() >= deadline:
                return path
            time.sleep(0.25)

    def screenshot_desktop(self, name):
        """A PNG of the whole screen, with the window manager's title bars."""
        path = self.artifacts / f"{name}.png"
        xwin.screenshot(self.display, "root", path)
        return path

    def read_window_state(self):
        return json.loads(self.window_state_path.read_text(encoding="utf-8"))

    # ----- the session bus going away -----

    def lose_bus(self):
        """Ends the session bus under the running programs, as a bus that crashes or restarts would."""
        if self.bus is not None:
            self.bus.stop()
        _kill_group(self._dbus)
        self._dbus = None

    def restart_bus(self):
        """A new session bus at the same address, with the recording services on it again."""
        (self.root / "bus").unlink(missing_ok=True)
        self._start_bus()
        self.bus = BusRecorder(self.bus_address)
        self.bus.start()

    # ----- teardown -----

    def close(self):
        for proc in [s.popen for s in self.shells] + self._helpers:
            _kill_group(proc)
        if self.bus is not None:
            self.bus.stop()
        if self.standin is not None:
            self.standin.stop()
        for proc in (self._dbus, self._wm, self._xvfb):
            _kill_group(proc)
        self._save_records()
        if self.root is not None and not os.environ.get("YELT_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def _save_records(self):
        try:
            records = {
                "standin": self.standin.recorder.snapshot() if self.standin else None,
                "bus": self.bus.snapshot() if self.bus else None,
                "exits": [s.popen.returncode for s in self.shells],
                "browser_launches": self.browser_launches() if self.root is not None else [],
            }
            if self.root is not None and self.window_state_path.is_file():  # never a FIFO a scenario planted
                records["window_state_file"] = self.window_state_path.read_text(encoding="utf-8", errors="replace")
            (self.artifacts / "records.json").write_text(json.dumps(records, indent=1, default=str))
        except OSError:
            pass  # records are a help for reading failures, never a reason for one
