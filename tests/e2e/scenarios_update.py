"""Update scenarios: the real shell installed in a program folder of its own, its update server a
local HTTPS stand-in (update_standin.py) on 127.0.0.1:47614 with a certificate issued at test time
from the throwaway authority the test build trusts, offering the test build's next release
(yeltos-test-next, one patch version up) signed with the test build's own minisign key.

The page is the driven page (harness.Remote): it reports each load and runs
what the scenario sends it."""

import base64
import contextlib
import hashlib
import json
import os
import pathlib
import platform
import shutil
import subprocess
import tarfile
import time

from harness import REPO, Remote, close_and_expect_exit, scenario, start_shell
from session import ScenarioFailure, ScenarioSkipped, check, wait_until
from standin import APP_ORIGIN, PageConfig
import update_standin
import xwin

UPDATE_PORT = 47614
RELEASE_FOLDER = "desktop"
RUNNING_VERSION = "1.0.10"
NEXT_VERSION = "1.0.11"
PROGRAM = "yeltos-test"
MARKER = REPO / "src" / "window_shell" / "updater" / "program-folder"
STRIP_WAIT_S = 45      # the start-up check, the download and the verification of the archive
RESTART_WAIT_S = 45    # the install, the exec and the new page's first load
QUIT_WAIT_S = 45       # the install at the exit request (the whole program written and flushed), then the exit
REFUSED_WAIT_S = 45    # a check that ends without an offer: the download and verification included
NO_UPDATE_LINE = "업데이트: 새 판 없음 또는 확인 실패"
STRIP_TEXT = f"새 판 {NEXT_VERSION} · 쉬는 동안 알아서 바뀝니다"
NOTICE_TEXT = f"새 판({NEXT_VERSION})으로 바꿨어요"


def _trust_folder(shell_path):
    """The build folder's test-update folder: the authority the test build trusts and its signing key."""
    env = os.environ.get("YELT_TEST_UPDATE_DIR")
    candidates = [pathlib.Path(env)] if env else [p / "test-update" for p in pathlib.Path(shell_path).parents]
    for folder in candidates:
        if all((folder / name).is_file() for name in ("ca.pem", "ca.key", "update.key", "update.pub")):
            return folder
    raise ScenarioSkipped("no test-update folder (minisign or openssl missing when the build was configured)")


def _release_comment(version, machine=None):
    """The trusted comment the release script signs: product, version, platform."""
    return f"yeltOS {version} linux-{machine or platform.machine()}"


class UpdateWorld:
    """The install folder, the next release's signed archive and the HTTPS update server."""

    def __init__(self, ctx, s):
        self.s = s
        self._trust = _trust_folder(ctx.shell_path)
        self._running_build = pathlib.Path(ctx.shell_path)
        self._next_build = self._running_build.with_name(PROGRAM + "-next")
        if not self._next_build.is_file():
            raise ScenarioSkipped(f"{self._next_build} is not built")
        work = s.root / "update"
        self._work = work
        # The running version, installed as `cmake --install` lays a program folder out.
        self.folder = s.root / "opt" / "yeltos"
        self.program = self.folder / "bin" / PROGRAM
        self._lay_out(self.folder, self._running_build)
        self.old_digest = _digest(self.program)
        self.new_digest = _digest(self._next_build)

        self._www = work / "www"
        served = self._www / RELEASE_FOLDER / f"linux-{platform.machine()}"
        served.mkdir(parents=True)
        archive_name = f"yeltos-{NEXT_VERSION}-linux-{platform.machine()}.tar.gz"
        self.archive_path = f"/{RELEASE_FOLDER}/linux-{platform.machine()}/{archive_name}"
        self.manifest_path = f"/{RELEASE_FOLDER}/linux-{platform.machine()}/latest.json"
        self.publish()

        cert, key = update_standin.issue_cert(self._trust / "ca.pem", self._trust / "ca.key", work / "tls")
        self.server = update_standin.UpdateStandin(self._www, cert, key, port=UPDATE_PORT,
                                                   log=s.artifacts / "update-requests.log")
        self.server.start()
        s.shell_path = str(self.program)  # every launch of this session runs the installed program

    def publish(self, build=None, signed_as=None):
        """Announces the next version: the program folder around `build` (the next build unless
        told), packed, signed with the trusted comment `signed_as` (the next release's for this
        machine unless told) and named in latest.json."""
        staging = self._work / "staging"
        shutil.rmtree(staging, ignore_errors=True)
        self._lay_out(staging, build or self._next_build)
        archive = self._www / self.archive_path.lstrip("/")
        with tarfile.open(archive, "w:gz", compresslevel=1) as tar:
            for entry in sorted(staging.iterdir()):
                tar.add(entry, arcname=entry.name)
        signature = self._work / "archive.minisig"
        subprocess.run(["minisign", "-S", "-s", str(self._trust / "update.key"), "-m", str(archive),
                        "-x", str(signature), "-t", signed_as or _release_comment(NEXT_VERSION)],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        origin = f"https://127.0.0.1:{UPDATE_PORT}"
        manifest = {
            "version": NEXT_VERSION,
            "notes": "e2e release",
            "pub_date": "2026-12-16T00:00:00Z",
            "url": origin + self.archive_path,
            "signature": base64.b64encode(signature.read_bytes()).decode(),
        }
        (self._www / self.manifest_path.lstrip("/")).write_text(json.dumps(manifest))

    def publish_running_as_next(self):
        """The running release replayed: its own build, correctly signed for its own version,
        announced under the next version's number."""
        self.publish(build=self._running_build, signed_as=_release_comment(RUNNING_VERSION))

    @staticmethod
    def _lay_out(folder, binary):
        (folder / "bin").mkdir(parents=True)
        shutil.copy2(binary, folder / "bin" / PROGRAM)
        (folder / "share" / "yeltos").mkdir(parents=True)
        shutil.copy2(MARKER, folder / "share" / "yeltos" / "program-folder")

    def installed(self):
        """Which build the program folder holds: "old", "new" or what it found."""
        digest = _digest(self.program) if self.program.is_file() else None
        return {self.old_digest: "old", self.new_digest: "new"}.get(digest, f"neither ({digest})")

    def beside(self):
        return sorted(p.name for p in self.folder.parent.iterdir())

    def close(self):
        self.server.stop()


def _digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def _page_config(remote):
    return PageConfig(routes=remote.routes({"/": "main"}))


def _wait_strip(s, shell, remote, page):
    """The strip's text once the page shows it."""
    code = '(() => { const e = document.getElementById("yelt-upd"); return e ? e.textContent : null; })()'
    found = wait_until(lambda: (remote.run(s, shell, page, code) or {}).get("value"), STRIP_WAIT_S, interval=0.5)
    if not found:
        raise ScenarioFailure(f"no update strip within {STRIP_WAIT_S} s; update server saw "
                              f"{_update_requests(s)}\n--- shell log ---\n{shell.log_tail()}")
    return found


def _update_requests(s):
    try:
        return (s.artifacts / "update-requests.log").read_text().splitlines()
    except OSError:
        return []


def _app_version(s, shell, remote, page):
    out = remote.run(s, shell, page, 'localStorage.getItem("yelt.appVer")')
    return out.get("value")


def _wait_load(s, shell, after, timeout=RESTART_WAIT_S, href=None):
    """The first nav report of the main page after load number `after` (and at `href` when given)."""
    def match(rec):
        for r in rec.reports:
            if r.get("kind") == "nav" and r.get("as") == "main" and r.get("load_no", 0) > after and \
                    (href is None or r.get("href") == href):
                return r
        return None
    found = s.standin.recorder.wait_for(match, timeout)
    if found is None:
        raise ScenarioFailure(f"no page load after load {after}{' at ' + href if href else ''} within {timeout} s; "
                              f"shell running={shell.running()} exit={shell.popen.poll()}; update server saw "
                              f"{_update_requests(s)}\n--- shell log ---\n{shell.log_tail()}")
    return found


@contextlib.contextmanager
def _offered_next_release(ctx):
    """A session whose installed shell has started and is offered the next release:
    (session, world, remote, shell, window id, first page report)."""
    remote = Remote()
    with ctx.session(_page_config(remote)) as s:
        world = UpdateWorld(ctx, s)
        try:
            shell, wid, page = start_shell(s, driven=True)
            yield s, world, remote, shell, wid, page
        finally:
            world.close()


@scenario()
def update_strip_then_update_now_restarts_as_new_build(ctx):
    with _offered_next_release(ctx) as (s, world, remote, shell, wid, page):
        check(_app_version(s, shell, remote, page) == RUNNING_VERSION, "the first start is not the running version")
        text = _wait_strip(s, shell, remote, page)
        check(text == STRIP_TEXT + "지금 바로", f"the strip reads {text!r}")
        shot = s.screenshot(wid, "update-strip")
        ctx.note(f"strip shown {time.monotonic() - shell.started_at:.1f} s after exec ({shot.name})")
        check(world.server.count(world.manifest_path) == 1 and world.server.count(world.archive_path) == 1,
              f"expected one manifest and one archive request, saw {_update_requests(s)}")
        agents = {agent for _, _, agent in world.server.requests}
        check(agents == {f"yeltOS/{RUNNING_VERSION} (linux; {platform.machine()})"}, f"user agents {agents}")
        check(world.installed() == "old", "the program folder changed before anyone asked for the install")

        # The user presses the strip's button.
        x, y = remote.run(s, shell, page, '(() => { const r = document.querySelector("#yelt-upd button")'
                                          '.getBoundingClientRect(); return [r.left + r.width / 2, '
                                          'r.top + r.height / 2]; })()')["value"]
        pid = shell.pid
        t0 = time.monotonic()
        xwin.click(s.display, wid, int(x), int(y))
        after = _wait_load(s, shell, page["load_no"])
        ctx.note(f"restarted and loaded again {time.monotonic() - t0:.1f} s after the click")
        check(shell.running() and shell.pid == pid, "the restart should replace the program in the same process")
        check(world.installed() == "new", f"the program folder holds {world.installed()}")
        check(world.beside() == ["yeltos"], f"left beside the program folder: {world.beside()}")
        exe = os.readlink(f"/proc/{pid}/exe")
        check(exe == str(world.program), f"the process runs {exe}")
        version = _app_version(s, shell, remote, after)
        check(version == NEXT_VERSION, f"after the restart the page runs under version {version!r}")
        notice = wait_until(lambda: remote.run(s, shell, after, 'document.body.innerText.includes('
                                               + json.dumps(NOTICE_TEXT) + ')').get("value"), 10, interval=0.5)
        s.screenshot(xwin.find_app_window(s.display, pid) or wid, "after-restart")
        check(notice, "the page shows no notice of the new version")
        # The new version checks at once and finds itself current: nothing more is fetched.
        check(wait_until(lambda: world.server.count(world.manifest_path) == 2, 20),
              f"the new version did not check at start; update server saw {_update_requests(s)}")
        check(world.server.count(world.archive_path) == 1, "the archive was fetched again")


@scenario()
def idle_install_returns_to_the_stored_address(ctx):
    with _offered_next_release(ctx) as (s, world, remote, shell, wid, page):
        _wait_strip(s, shell, remote, page)
        remote.run(s, shell, page, 'location.href = "/?room=7#latest"; "going"')
        where = APP_ORIGIN + "/?room=7#latest"
        there = _wait_load(s, shell, page["load_no"], href=where)
        # What the idle report does after ten quiet minutes: keep the address, then report.
        remote.run(s, shell, there, 'localStorage.setItem("yelt.afterUpdate", location.href); '
                                    'window.__yeltShell.invoke("update_idle", {idleMs: 600000, busy: false}); '
                                    '"reported"')
        back = _wait_load(s, shell, there["load_no"], href=where)
        check(world.installed() == "new", f"the program folder holds {world.installed()}")
        version = _app_version(s, shell, remote, back)
        check(version == NEXT_VERSION, f"the returned page runs under version {version!r}")
        left = remote.run(s, shell, back, 'localStorage.getItem("yelt.afterUpdate")')["value"]
        check(left is None, f"the stored address was not removed: {left!r}")
        loads = [r["href"] for r in s.standin.recorder.snapshot()["reports"] if r.get("kind") == "nav"]
        ctx.note(f"page loads: {loads}")
        s.screenshot(xwin.find_app_window(s.display, shell.pid) or wid, "returned")


@scenario()
def quitting_with_a_pending_update_installs_it_for_the_next_start(ctx):
    with _offered_next_release(ctx) as (s, world, remote, shell, wid, page):
        _wait_strip(s, shell, remote, page)
        check(world.installed() == "old", "installed before the quit")
        took = close_and_expect_exit(s, shell, wid, QUIT_WAIT_S)
        ctx.note(f"installed and ended {took:.1f} s after the quit")
        check(world.installed() == "new", f"the program folder holds {world.installed()} after the quit")
        check(world.beside() == ["yeltos"], f"left beside the program folder: {world.beside()}")

        again = s.launch()
        s.main_window(again)
        page2 = _wait_load(s, again, page["load_no"])
        version = _app_version(s, again, remote, page2)
        check(version == NEXT_VERSION, f"the next start runs version {version!r}")
        check(wait_until(lambda: world.server.count(world.manifest_path) == 2, 20),
              f"the next start did not check; update server saw {_update_requests(s)}")
        time.sleep(1)
        check(world.server.count(world.archive_path) == 1, "the next start fetched the archive again")
        strip = remote.run(s, again, page2, 'document.getElementById("yelt-upd") === null')["value"]
        check(strip, "the new version still shows an update strip")


def _refused_checks(shell):
    return shell.log_text().count(NO_UPDATE_LINE)


def _expect_no_offer(s, shell, remote, page, checks, what):
    """`checks` checks have ended, each with the standard-error line, and nothing is offered."""
    def ended():
        if _refused_checks(shell) >= checks:
            return "refused"
        ready = remote.run(s, shell, page, 'window.__yeltShell.invoke("update_ready")')
        return f"offered {ready['value']!r}" if ready.get("value") else None
    outcome = wait_until(ended, REFUSED_WAIT_S, interval=0.5)
    check(outcome == "refused", f"{what}: {outcome or 'no check ended'} (standard-error lines "
                                f"{_refused_checks(shell)}, expected {checks}); update server saw "
                                f"{_update_requests(s)}\n--- shell log ---\n{shell.log_tail()}")
    ready = remote.run(s, shell, page, 'window.__yeltShell.invoke("update_ready")')
    check(ready.get("state") == "ok" and ready.get("value") is None, f"{what}: update_ready answered {ready}")
    strip = remote.run(s, shell, page, 'document.getElementById("yelt-upd") === null')["value"]
    check(strip, f"{what}: the page shows an update strip")


def _check_again(s, shell, remote, page):
    remote.run(s, shell, page, 'window.__yeltShell.invoke("check_update")')


@contextlib.contextmanager
def _unwritable(folder):
    """The folder as one the user cannot write: read-only for a user, immutable for root, whom
    no mode keeps out."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        try:
            yield
        finally:
            folder.chmod(0o755)
        return
    made = subprocess.run(["chattr", "+i", str(folder)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if made.returncode != 0:
        raise ScenarioSkipped(f"run as root, and no immutable folder here: {made.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True, stdin=subprocess.DEVNULL)


@scenario()
def a_release_signed_for_another_version_or_machine_is_not_offered(ctx):
    remote = Remote()
    with ctx.session(_page_config(remote)) as s:
        world = UpdateWorld(ctx, s)
        try:
            world.publish_running_as_next()
            shell, wid, page = start_shell(s, driven=True)
            _expect_no_offer(s, shell, remote, page, 1, "the running release announced as the next")
            world.publish(signed_as=_release_comment(NEXT_VERSION, "otherarch"))
            _check_again(s, shell, remote, page)
            _expect_no_offer(s, shell, remote, page, 2, "the next release signed for linux-otherarch")
            fetched = world.server.count(world.archive_path)
            ctx.note(f"manifest asked {world.server.count(world.manifest_path)} times, archive fetched {fetched} times")
            check(fetched == 0, "an archive signed for another release was fetched; the signed comment is "
                                "known from the manifest")
            close_and_expect_exit(s, shell, wid, QUIT_WAIT_S)
            check(world.installed() == "old", f"the quit installed {world.installed()}")
            check(world.beside() == ["yeltos"], f"left beside the program folder: {world.beside()}")
        finally:
            world.close()


@scenario()
def an_update_that_could_not_be_installed_here_is_not_offered(ctx):
    remote = Remote()
    with ctx.session(_page_config(remote)) as s:
        world = UpdateWorld(ctx, s)
        try:
            # Something the next release does not bring back: the folder is not the program's alone.
            kept = world.folder / "include" / "yeltos.h"
            kept.parent.mkdir()
            kept.write_text("/* not the program's */\n")
            shell, wid, page = start_shell(s, driven=True)
            _expect_no_offer(s, shell, remote, page, 1, "an archive without the folder's include/")
            _check_again(s, shell, remote, page)
            _expect_no_offer(s, shell, remote, page, 2, "the same archive at the next check")
            fetched = world.server.count(world.archive_path)
            check(fetched == 2, f"each check should fetch and verify the archive once, it was fetched {fetched} times")
            close_and_expect_exit(s, shell, wid, QUIT_WAIT_S)
            check(world.installed() == "old", f"the quit installed {world.installed()}")
            check(kept.is_file() and world.beside() == ["yeltos"],
                  f"the folder changed: include kept {kept.is_file()}, beside it {world.beside()}")
        finally:
            world.close()


@scenario()
def a_program_folder_the_user_cannot_replace_has_no_updater(ctx):
    remote = Remote()
    with ctx.session(_page_config(remote)) as s:
        world = UpdateWorld(ctx, s)
        try:
            with _unwritable(world.folder.parent):
                shell, wid, page = start_shell(s, driven=True)
                _expect_no_offer(s, shell, remote, page, 1, "a program folder in a folder the user cannot write")
                _check_again(s, shell, remote, page)
                _expect_no_offer(s, shell, remote, page, 2, "the next check")
                check(world.server.count(world.manifest_path) == 0,
                      f"the update server was asked, though no update could be installed: {_update_requests(s)}")
                close_and_expect_exit(s, shell, wid, QUIT_WAIT_S)
                check(world.installed() == "old", f"the quit installed {world.installed()}")
        finally:
            world.close()
