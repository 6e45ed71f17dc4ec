"""Download scenarios: files the hosted page offers are saved under safe, free names in the private
Downloads folder, recorded in downloads.json and announced to the page; the page reveals or opens
them and reads and changes the download preferences.

The pages are the driven pages (`harness.Remote`). The stand-in serves the
hosted application's file-download addresses /api/spaces/s1/files/{id}/download with the names a
server suggests. The session bus has the recorder's org.freedesktop.FileManager1; the private XDG
MIME associations make a recording program the default application for PDF files and folders, so
an open is seen without a real application starting."""

import hashlib
import json
import os
import pathlib
import signal
import threading
import time
import urllib.parse

import inspector
import xwin
from harness import QUIET_S, Remote, nav_report, scenario, start_shell
from session import ScenarioFailure, check, wait_until
from standin import APP_ORIGIN, PageConfig, Streamed

SPACE = "s1"
OPENER_DESKTOP_ID = "yelt-e2e-opener.desktop"
OPENED_KINDS = ("application/pdf", "inode/directory")
EVENT_WAIT_S = 20   # a finished download is announced within this
OPEN_WAIT_S = 10    # a reveal or an open reaches the desktop within this

REPORT_ID = "3f2c9a1e-7b4d-4c8e-9f10-2a3b4c5d6e7f"
REPORT_AGAIN_ID = "3f2c9a1e-7b4d-4c8e-9f10-2a3b4c5d6e80"
EVIL_ID = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"
SCRIPT_ID = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"
PDF_ID = "6f7a8b9c-0d1e-4f2a-b3c4-d5e6f7a8b9c0"
UNKNOWN_ID = "99999999-9999-4999-8999-999999999999"

LOCAL_PAGE = "yelt://localhost/index.html"  # the application's own placeholder page

REPORT_NAME = "보고서 2024.pdf"
PDF_BYTES = b"%PDF-1.4\n% yeltOS e2e\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n"


def content(name):
    return (f"contents of {name}\n".encode("utf-8") * 64) if not name.endswith(".pdf") else PDF_BYTES


class Files:
    """The stand-in's file-download addresses: id -> the name the server suggests."""

    def __init__(self, names):
        self.names = dict(names)

    @staticmethod
    def address(file_id):
        return f"{APP_ORIGIN}/api/spaces/{SPACE}/files/{file_id}/download"

    def routes(self):
        return {urllib.parse.urlsplit(self.address(i)).path: self._serve(i) for i in self.names}

    def _serve(self, file_id):
        name = self.names[file_id]

        def serve(role, target):
            if role != "app":
                return 404, "", "text/plain"
            # The name both as plain text (as a careless server sends it) and in its encoded form.
            plain = name.encode("utf-8").decode("latin-1").replace("\\", "\\\\").replace('"', '\\"')
            disposition = f'attachment; filename="{plain}"; filename*=UTF-8\'\'{urllib.parse.quote(name)}'
            return 200, content(name), "application/octet-stream", {"Content-Disposition": disposition}
        return serve


def driven(remote, files):
    routes = remote.routes({"/": "main"})
    routes.update(files.routes())
    return PageConfig(routes=routes)


def listen(remote, s, shell, page):
    """Makes the page report every download event it gets, the raw event and the bridge's own."""
    out = remote.run(s, shell, page, """(() => {
        const beacon = (kind, detail) => navigator.sendBeacon("/report", JSON.stringify({ kind, detail }));
        window.addEventListener("yelt-desktop-downloaded", (e) => beacon("downloaded", e.detail));
        YeltDesktop.onDownloaded((d) => beacon("on_downloaded", d));
        return true; })()""")
    check(out == {"state": "ok", "value": True}, f"the page could not listen for downloads: {out}")


def click_download(remote, s, shell, page, file_id):
    # A download link, as the application marks them: the page itself does not navigate, so the
    # driven page's own requests go on undisturbed.
    out = remote.run(s, shell, page, f"""(() => {{ const a = document.createElement("a");
        a.href = {json.dumps(Files.address(file_id))}; a.download = ""; a.textContent = "download";
        document.body.appendChild(a); a.click(); return true; }})()""")
    check(out == {"state": "ok", "value": True}, f"the page could not click the link: {out}")


def events(s, kind="downloaded"):
    return [r["detail"] for r in s.standin.recorder.snapshot()["reports"] if r.get("kind") == kind]


def wait_event(s, shell, count, kind="downloaded"):
    got = s.standin.recorder.wait_for(lambda r: len(events(s, kind)) >= count or None, EVENT_WAIT_S)
    if not got:
        raise ScenarioFailure(f"the page got {len(events(s, kind))} {kind} events, expected {count}, within "
                              f"{EVENT_WAIT_S} s\n--- shell log ---\n{shell.log_tail()}")
    return events(s, kind)[count - 1]


def call(remote, s, shell, page, member, *args):
    """A YeltDesktop member's answer, as the page got it."""
    out = remote.run(s, shell, page, f"YeltDesktop.{member}({', '.join(json.dumps(a) for a in args)})")
    check(out["state"] == "ok", f"YeltDesktop.{member} threw: {out}")
    return out.get("value")


def downloads_dir(s):
    return s.home / "Downloads"


def record(s):
    return json.loads((s.app_data_dir / "downloads.json").read_text(encoding="utf-8"))


def fingerprint(path):
    st = path.lstat()
    digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else ""
    return st.st_mode, st.st_size, st.st_mtime_ns, digest


def own_files(s):
    """The shell's own files (prefs.json, downloads.json, login.log) and everything in the Downloads
    folder, with what identifies their contents; the web engine's storage beside them is the page's."""
    found = {str(p): fingerprint(p) for p in s.app_data_dir.iterdir() if p.is_file()}
    for root, dirs, names in os.walk(downloads_dir(s)):
        for name in dirs + names:
            found[str(pathlib.Path(root) / name)] = fingerprint(pathlib.Path(root) / name)
    return found


def install_recording_opener(s):
    """The default application for PDF files and folders: the session's recording program."""
    program = s._recorder("record-open", "open")
    apps = s.data_home / "applications"
    (apps / OPENER_DESKTOP_ID).write_text(
        "[Desktop Entry]\nType=Application\nName=e2e recording opener\n"
        f"Exec={program} %f\nMimeType={';'.join(OPENED_KINDS)};\nNoDisplay=true\n")
    for lists in (s.config_home / "mimeapps.list", apps / "mimeapps.list"):
        with open(lists, "a", encoding="utf-8") as f:
            f.writelines(f"{kind}={OPENER_DESKTOP_ID}\n" for kind in OPENED_KINDS)


def opened(s):
    return [l["argv"] for l in s.browser_launches() if l["via"] == "open"]


def shown(s):
    return [c for c in s.bus.snapshot()["file_manager_calls"]]


def file_uri(path):
    return pathlib.Path(path).as_uri()


# ----- scenarios -----

@scenario()
def downloads_saved_recorded_and_announced(ctx):
    remote = Remote()
    files = Files({REPORT_ID: REPORT_NAME, REPORT_AGAIN_ID: REPORT_NAME, EVIL_ID: "../../evil.sh"})
    with ctx.session(driven(remote, files)) as s:
        shell, wid, main = start_shell(s, driven=True)
        listen(remote, s, shell, main)

        # Saved under the suggested name in the private Downloads folder, recorded, announced.
        click_download(remote, s, shell, main, REPORT_ID)
        detail = wait_event(s, shell, 1)
        saved = downloads_dir(s) / REPORT_NAME
        check(detail == {"fileId": REPORT_ID, "name": REPORT_NAME},
              f"the page event carried {detail}, expected fileId {REPORT_ID} and name {REPORT_NAME!r}")
        check(saved.is_file() and saved.read_bytes() == content(REPORT_NAME),
              f"{saved} is not the served file; Downloads holds {sorted(os.listdir(downloads_dir(s)))}")
        check(record(s) == {REPORT_ID: str(saved)}, f"downloads.json holds {record(s)}")
        bridge = wait_event(s, shell, 1, "on_downloaded")
        check(bridge == {"name": REPORT_NAME, "fileId": REPORT_ID}, f"onDownloaded gave {bridge}")
        text = (s.app_data_dir / "downloads.json").read_text(encoding="utf-8")
        check(text == json.dumps({REPORT_ID: str(saved)}, ensure_ascii=False, separators=(",", ":")),
              f"downloads.json is not compact JSON without a final line break: {text!r}")

        # downloaded(id): true while the file is there, false once it is deleted.
        check(call(remote, s, shell, main, "downloaded", REPORT_ID) is True, "downloaded() is not true")
        saved.unlink()
        check(call(remote, s, shell, main, "downloaded", REPORT_ID) is False,
              "downloaded() is still true after the file was deleted")
        saved.write_bytes(b"put back")

        # The same name again: the next free numbered name; the first file stays.
        click_download(remote, s, shell, main, REPORT_AGAIN_ID)
        detail = wait_event(s, shell, 2)
        again = downloads_dir(s) / "보고서 2024 (1).pdf"
        check(detail == {"fileId": REPORT_AGAIN_ID, "name": again.name}, f"the second event carried {detail}")
        check(again.read_bytes() == content(REPORT_NAME), f"{again} is not the served file")
        check(saved.read_bytes() == b"put back", "the first file was replaced")
        check(call(remote, s, shell, main, "downloaded", REPORT_ID) is True, "the put-back file is not found")

        # A server name that climbs out of the folder lands inside it, cleaned.
        click_download(remote, s, shell, main, EVIL_ID)
        detail = wait_event(s, shell, 3)
        landed = downloads_dir(s) / detail["name"]
        check(detail["fileId"] == EVIL_ID and detail["name"] and "/" not in detail["name"]
              and detail["name"] not in (".", ".."), f"the event for ../../evil.sh carried {detail}")
        check(landed.parent == downloads_dir(s) and landed.is_file()
              and landed.read_bytes() == content("../../evil.sh"), f"{landed} is not the served file")
        check(record(s)[EVIL_ID] == str(landed), f"downloads.json holds {record(s)}")
        outside = [str(pathlib.Path(root) / n) for root, dirs, names in os.walk(s.root) for n in dirs + names
                   if "evil" in n and pathlib.Path(root) != downloads_dir(s)]
        check(not outside, f"the climbing name was written outside the Downloads folder: {outside}")
        ctx.note(f"saved as {sorted(os.listdir(downloads_dir(s)))}; ../../evil.sh came as {detail['name']!r}")
        s.screenshot(wid, "after-downloads")


@scenario()
def downloads_open_reveals_risky_files_and_opens_others(ctx):
    remote = Remote()
    files = Files({SCRIPT_ID: "run.sh", PDF_ID: "report.pdf"})
    with ctx.session(driven(remote, files)) as s:
        install_recording_opener(s)
        shell, wid, main = start_shell(s, driven=True)
        listen(remote, s, shell, main)
        for n, file_id in enumerate((SCRIPT_ID, PDF_ID), start=1):
            click_download(remote, s, shell, main, file_id)
            wait_event(s, shell, n)
        script = downloads_dir(s) / "run.sh"
        pdf = downloads_dir(s) / "report.pdf"

        # A script is shown in the file manager, never opened.
        check(call(remote, s, shell, main, "openFile", SCRIPT_ID) is None, "openFile answered something")
        got = s.bus.wait_for(lambda b: b.file_manager_calls, OPEN_WAIT_S)
        check(got, f"openFile of run.sh reached no file manager within {OPEN_WAIT_S} s")
        check(shown(s)[0]["method"] == "ShowItems" and shown(s)[0]["uris"] == [file_uri(script)],
              f"the file manager got {shown(s)}")

        # A PDF opens with the desktop's default application for it.
        call(remote, s, shell, main, "openFile", PDF_ID)
        check(wait_until(lambda: opened(s), OPEN_WAIT_S), f"openFile of report.pdf opened nothing within "
                                                           f"{OPEN_WAIT_S} s\n--- shell log ---\n{shell.log_tail()}")
        check(opened(s) == [[str(pdf)]], f"the default application got {opened(s)}")

        # showInFolder reveals; openFolder of an unknown id opens the download folder.
        call(remote, s, shell, main, "showInFolder", PDF_ID)
        check(s.bus.wait_for(lambda b: len(b.file_manager_calls) >= 2, OPEN_WAIT_S),
              "showInFolder reached no file manager")
        check(shown(s)[1]["uris"] == [file_uri(pdf)], f"the file manager got {shown(s)}")
        call(remote, s, shell, main, "openFolder", UNKNOWN_ID)
        check(wait_until(lambda: len(opened(s)) >= 2, OPEN_WAIT_S), "openFolder opened nothing")
        check(opened(s)[1] == [str(downloads_dir(s))], f"openFolder opened {opened(s)[1]}")

        # With no file manager on the bus, a reveal opens the folder that holds the file.
        s.bus.release_file_manager()
        call(remote, s, shell, main, "openFile", SCRIPT_ID)
        check(wait_until(lambda: len(opened(s)) >= 3, OPEN_WAIT_S),
              f"a reveal without a file manager opened nothing\n--- shell log ---\n{shell.log_tail()}")
        check(opened(s)[2] == [str(downloads_dir(s))], f"the fallback opened {opened(s)[2]}")

        time.sleep(QUIET_S)
        check(len(opened(s)) == 3 and len(shown(s)) == 2,
              f"more happened than asked: opened {opened(s)}, shown {shown(s)}")
        check(script.read_bytes() == content("run.sh"), "the script was changed")
        ctx.note(f"reveals {[c['uris'] for c in shown(s)]}; opened {opened(s)}")


@scenario()
def downloads_preferences_and_a_page_of_another_origin(ctx):
    remote = Remote()
    files = Files({PDF_ID: "report.pdf"})
    with ctx.session(driven(remote, files)) as s:
        install_recording_opener(s)
        s.inspector_port = inspector.PORT
        shell, wid, main = start_shell(s, driven=True)
        prefs_file = s.app_data_dir / "prefs.json"

        prefs = call(remote, s, shell, main, "downloadPrefs")
        check(prefs == {"ask": False, "custom": False, "folder": "Downloads"}, f"downloadPrefs gave {prefs}")
        check(not prefs_file.exists(), "reading the preferences wrote prefs.json")
        check(call(remote, s, shell, main, "setAskEachDownload", True) is True, "setAskEachDownload(true) "
                                                                               "did not answer true")
        prefs = call(remote, s, shell, main, "downloadPrefs")
        check(prefs == {"ask": True, "custom": False, "folder": "Downloads"}, f"then downloadPrefs gave {prefs}")
        check(prefs_file.read_text(encoding="utf-8") == '{"ask":true}', f"prefs.json holds "
                                                                         f"{prefs_file.read_text()!r}")
        check(call(remote, s, shell, main, "resetDownloadFolder") == "Downloads", "resetDownloadFolder did not "
                                                                                  "answer Downloads")
        check(call(remote, s, shell, main, "setAskEachDownload", False) is False, "setAskEachDownload(false)")

        # A recorded download for the other page to try.
        listen(remote, s, shell, main)
        click_download(remote, s, shell, main, PDF_ID)
        wait_event(s, shell, 1)
        before = own_files(s)

        # The application's own local page in the main window: the permission tables admit its calls,
        # and the trusted-caller rule gives every download command its empty answer there.
        remote.run(s, shell, main, f"setTimeout(() => {{ location.href = {json.dumps(LOCAL_PAGE)}; }}, 50)")
        page = inspector.PageInspector(LOCAL_PAGE)
        try:
            page.evaluate(f"""(async () => {{
              const settle = (p) => Promise.race([
                Promise.resolve(p).then((v) => ({{ v: v === undefined ? "undefined" : v }}), (e) => ({{ e: String(e) }})),
                new Promise((r) => setTimeout(() => r({{ t: "timeout" }}), 5000))]);
              const d = window.YeltDesktop, id = {json.dumps(PDF_ID)};
              const out = {{ kind: "other origin", origin: String(self.origin), href: location.href,
                            yelt_type: typeof d }};
              if (d) {{
                out.downloaded = await settle(d.downloaded(id));
                out.prefs = await settle(d.downloadPrefs());
                out.reset = await settle(d.resetDownloadFolder());
                out.ask = await settle(d.setAskEachDownload(true));
                out.choose = await settle(d.chooseDownloadFolder());
                d.showInFolder(id); d.openFile(id); d.openFolder(id);
                out.raw = {{}};
                for (const [cmd, args] of [["dl_has", {{ id }}], ["dl_prefs", {{}}], ["dl_reset", {{}}],
                                           ["dl_ask", {{ on: true }}], ["dl_show_last", {{ id }}]]) {{
                  out.raw[cmd] = await settle(window.__yeltShell.invoke(cmd, args));
                }}
              }}
              navigator.sendBeacon({json.dumps(APP_ORIGIN + "/report")}, JSON.stringify(out));
            }})(), true""")
        finally:
            page.close()
        got = s.standin.recorder.wait_for(
            lambda r: next((x for x in r.reports if x.get("kind") == "other origin"), None), EVENT_WAIT_S)
        check(got, f"the local page did not report within {EVENT_WAIT_S} s\n--- shell log ---\n{shell.log_tail()}")
        check(got["href"] == LOCAL_PAGE and got["yelt_type"] == "object",
              f"the calling page is not what the scenario needs: {got}")
        expected = {"downloaded": {"v": False}, "prefs": {"v": None}, "reset": {"v": None}, "ask": {"v": None},
                    "choose": {"v": None}}
        answers = {k: got.get(k) for k in expected}
        check(answers == expected, f"the local page got {answers}, expected {expected}")
        # Answered, not refused: the tables let the calls through and the rule kept them empty.
        raw = {"dl_has": {"v": False}, "dl_prefs": {"v": None}, "dl_reset": {"v": None}, "dl_ask": {"v": None},
               "dl_show_last": {"v": None}}
        check(got["raw"] == raw, f"the local page's direct calls got {got['raw']}, expected {raw}")
        time.sleep(QUIET_S)
        after = own_files(s)
        check(after == before, f"files changed under the local page: {set(after.items()) ^ set(before.items())}")
        check(not shown(s) and not opened(s), f"the local page revealed {shown(s)} or opened {opened(s)}")
        s.screenshot(wid, "local-page")
        ctx.note(f"a page of origin {got['origin']} at {got['href']}: {answers}; direct calls {got['raw']}")

FILE_NAME_MAX_BYTES = 255
ENGINE_PARTIAL = ".wkdownload"  # the engine writes "<name>.wkdownload" until the last byte is in
KOREAN = "보"                    # three bytes in UTF-8


def numbered_id(n):
    return f"{n:08x}-0000-4000-8000-0000000000e2"


def name_of_bytes(tag, unit, size, extension=""):
    """A name starting with tag, then `unit` repeated, of at most `size` bytes in UTF-8 with the
    extension; the tag keeps names apart that would otherwise be cut to the same."""
    count = (size - len(tag.encode("utf-8")) - len(extension.encode("utf-8"))) // len(unit.encode("utf-8"))
    return tag + unit * count + extension


@scenario()
def downloads_long_names_are_saved_recorded_and_announced(ctx):
    sizes = (240, 244, 245, 255, 300, 1000)
    names = [name_of_bytes(f"{size}{unit}-", unit, size, ".txt") for size in sizes for unit in ("a", KOREAN)]
    # Names that just fit, with a file of that name already there: their numbered names must fit too.
    fits = FILE_NAME_MAX_BYTES - len(ENGINE_PARTIAL)
    taken = [name_of_bytes("taken-", "b", fits, ".txt"), name_of_bytes("taken-", KOREAN, fits, ".txt")]
    wanted = names + taken
    ids = {numbered_id(n + 1): name for n, name in enumerate(wanted)}
    remote = Remote()
    files = Files(ids)
    with ctx.session(driven(remote, files)) as s:
        downloads_dir(s).mkdir(parents=True)
        for name in taken:
            (downloads_dir(s) / name).write_bytes(b"old")
        shell, wid, main = start_shell(s, driven=True)
        listen(remote, s, shell, main)
        lengths = []
        for n, (file_id, name) in enumerate(ids.items(), start=1):
            click_download(remote, s, shell, main, file_id)
            detail = wait_event(s, shell, n)
            what = f"a name of {len(name.encode())} bytes ({name[:3]}…{name[-6:]})"
            got = detail["name"]
            size = len(got.encode("utf-8"))
            lengths.append((len(name.encode()), size))
            check(detail["fileId"] == file_id and got, f"{what}: the page event carried {detail}")
            check(size + len(ENGINE_PARTIAL) <= FILE_NAME_MAX_BYTES,
                  f"{what} was saved as a name of {size} bytes, too long for the engine's partial file")
            check(got.endswith(".txt") and got[:6] == name[:6] and set(got[:-4]) <= set(name[:-4]) | set(" (1)"),
                  f"{what} was saved as {got!r}")
            if name in taken:
                check(got != name and "(1)" in got, f"{what}, taken, was saved as {got!r}")
                check((downloads_dir(s) / name).read_bytes() == b"old", f"{what}: the file there was replaced")
            elif len(name.encode()) + len(ENGINE_PARTIAL) <= FILE_NAME_MAX_BYTES:
                check(got == name, f"{what} was saved as {got!r} though it fits; Downloads holds "
                                   f"{sorted((p.name, len(p.name.encode())) for p in downloads_dir(s).iterdir())}")
            saved = downloads_dir(s) / got
            check(saved.read_bytes() == content(name), f"{what}: {saved} is not the served file")
            check(record(s).get(file_id) == str(saved), f"{what}: downloads.json holds {record(s).get(file_id)}")
        leftovers = [p.name for p in downloads_dir(s).iterdir() if p.name.endswith(ENGINE_PARTIAL)]
        check(not leftovers, f"partial files were left: {leftovers}")
        ctx.note(f"{len(ids)} downloads; name bytes asked -> saved: {lengths}")


@scenario()
def downloads_a_dir_holding_a_nul_names_no_folder(ctx):
    remote = Remote()
    files = Files({PDF_ID: "report.pdf"})
    with ctx.session(driven(remote, files)) as s:
        empty = s.home / "Empty"
        empty.mkdir()
        downloads_dir(s).mkdir(parents=True)
        already = downloads_dir(s) / "already.txt"
        already.write_bytes(b"there")
        s.app_data_dir.mkdir(parents=True)
        (s.app_data_dir / "prefs.json").write_text(json.dumps({"dir": f"{empty}\u0000/Evil"}))
        (s.app_data_dir / "downloads.json").write_text(json.dumps({REPORT_ID: f"{already}\u0000junk"}))
        shell, wid, main = start_shell(s, driven=True)
        listen(remote, s, shell, main)

        prefs = call(remote, s, shell, main, "downloadPrefs")
        check(prefs == {"ask": False, "custom": True, "folder": "Downloads"}, f"downloadPrefs gave {prefs}")
        check(call(remote, s, shell, main, "downloaded", REPORT_ID) is False,
              "downloaded() found a record whose path holds a NUL")

        click_download(remote, s, shell, main, PDF_ID)
        detail = wait_event(s, shell, 1)
        saved = downloads_dir(s) / "report.pdf"
        check(detail == {"fileId": PDF_ID, "name": "report.pdf"}, f"the page event carried {detail}")
        check(saved.read_bytes() == content("report.pdf"), f"{saved} is not the served file")
        check(record(s).get(PDF_ID) == str(saved), f"downloads.json holds {record(s)}")
        check(empty.is_dir() and not any(empty.iterdir()), f"{empty} was changed or removed")
        check(already.read_bytes() == b"there", f"{already} was changed")
        ctx.note(f"dir {str(empty)!r} + NUL + '/Evil': saved as {saved}; downloadPrefs {prefs}")


# ----- quitting while downloads are under way -----

QUIT_BODY_BYTES = 256 * 1024
QUIT_LAST_PIECE = 4096
LAST_BYTE_WAIT_S = 20      # the held piece's turn comes within this once the download has started
QUIT_WAIT_S = 5            # how long a quit waits for downloads under way and their records
QUIT_EXIT_WAIT_S = 20      # a quit with nothing to wait for ends within this on a loaded machine
GAVE_UP_LINE = "quit: "    # the one line a quit writes when it stops waiting


class HeldFiles:
    """File-download addresses whose bodies the scenario paces: everything but the last piece at
    once, the last piece when the scenario releases it, and the moment that piece went out."""

    def __init__(self, names):
        self.names = dict(names)
        self._cond = threading.Condition()
        self._released = set()
        self.last_sent = {}   # id -> time.monotonic() right after the last byte was written

    def routes(self):
        return {urllib.parse.urlsplit(Files.address(i)).path: self._serve(i) for i in self.names}

    def body(self, file_id):
        return hashlib.sha256(file_id.encode()).digest() * (QUIT_BODY_BYTES // 32)

    def release(self, file_id):
        with self._cond:
            self._released.add(file_id)
            self._cond.notify_all()

    def wait_last_sent(self, file_id, timeout):
        with self._cond:
            self._cond.wait_for(lambda: file_id in self.last_sent, timeout)
            return self.last_sent.get(file_id)

    def _serve(self, file_id):
        def pieces():
            body = self.body(file_id)
            yield body[:-QUIT_LAST_PIECE]
            with self._cond:
                self._cond.wait_for(lambda: file_id in self._released, 2 * QUIT_EXIT_WAIT_S + LAST_BYTE_WAIT_S)
            yield body[-QUIT_LAST_PIECE:]
            with self._cond:
                self.last_sent[file_id] = time.monotonic()
                self._cond.notify_all()

        def serve(role, target):
            if role != "app":
                return 404, "", "text/plain"
            disposition = f'attachment; filename="{self.names[file_id]}"'
            return 200, Streamed(QUIT_BODY_BYTES, pieces()), "application/octet-stream", \
                {"Content-Disposition": disposition}
        return serve


def quit_shell(shell):
    """Quits the shell as the desktop does at the end of a session (SIGTERM); answers the moment."""
    os.kill(shell.pid, signal.SIGTERM)
    return time.monotonic()


def relaunch(s, load_no):
    """The shell started again; its driven main page of that load."""
    shell = s.launch()
    s.main_window(shell)
    return shell, nav_report(s, shell, "main", load_no)


def quit_lines(shell):
    return [l for l in shell.log_text().splitlines() if l.startswith(GAVE_UP_LINE)]


@scenario()
def downloads_quit_as_a_download_finishes_keeps_its_record(ctx):
    # SIGTERM this many milliseconds after the server's last byte: records were lost within the
    # first ten, where the quit is handled before the engine reports the download or its end.
    delays_ms = (0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 15, 30, 100, 300, 800)
    ids = {numbered_id(0x900 + n): f"quit-{n}.bin" for n in range(len(delays_ms))}
    remote = Remote()
    held = HeldFiles(ids)
    routes = remote.routes({"/": "main"})
    routes.update(held.routes())
    with ctx.session(PageConfig(routes=routes)) as s:
        shell, wid, page = start_shell(s, driven=True)
        lost, took = [], []
        for n, ((file_id, name), delay) in enumerate(zip(ids.items(), delays_ms)):
            held.release(file_id)
            click_download(remote, s, shell, page, file_id)
            sent = held.wait_last_sent(file_id, LAST_BYTE_WAIT_S)
            check(sent, f"run {n}: the download of {name} did not start within {LAST_BYTE_WAIT_S} s"
                        f"\n--- shell log ---\n{shell.log_tail()}")
            time.sleep(max(0.0, sent + delay / 1000 - time.monotonic()))
            asked = quit_shell(shell)
            rc = shell.wait_exit(QUIT_EXIT_WAIT_S)
            took.append(round(time.monotonic() - asked, 3))
            check(rc == 0, f"run {n}: the shell ended with {rc} after SIGTERM\n--- shell log ---\n{shell.log_tail()}")
            saved = downloads_dir(s) / name
            complete = saved.is_file() and saved.read_bytes() == held.body(file_id)
            recorded = (s.app_data_dir / "downloads.json").is_file() and record(s).get(file_id) == str(saved)
            if not (complete and recorded):
                lost.append((delay, "complete" if complete else "incomplete", "recorded" if recorded else "no record"))
            shell, page = relaunch(s, n + 2)
        found = {i: call(remote, s, shell, page, "downloaded", i) for i in ids}
        ctx.note(f"{len(delays_ms)} quits {list(delays_ms)} ms after the last byte took {took} s")
        check(not lost, f"quitting right after a download's last byte lost it (delay ms, file, record): {lost}")
        check(all(found.values()), f"after the restart downloaded() answered {found}")


@scenario()
def downloads_quit_waits_for_a_download_under_way(ctx):
    remote = Remote()
    held = HeldFiles({REPORT_ID: "slow.bin", PDF_ID: "never.bin", SCRIPT_ID: "asked.bin"})
    routes = remote.routes({"/": "main"})
    routes.update(held.routes())
    with ctx.session(PageConfig(routes=routes)) as s:
        shell, wid, page = start_shell(s, driven=True)
        listen(remote, s, shell, page)

        # A quit while a download is under way waits for it and for its record.
        click_download(remote, s, shell, page, REPORT_ID)
        check(wait_until(lambda: (downloads_dir(s) / "slow.bin").exists(), LAST_BYTE_WAIT_S),
              f"the download did not start\n--- shell log ---\n{shell.log_tail()}")
        asked = quit_shell(shell)
        time.sleep(1.0)
        check(shell.running(), f"the shell ended {time.monotonic() - asked:.2f} s after SIGTERM with a download "
                               f"under way\n--- shell log ---\n{shell.log_tail()}")
        held.release(REPORT_ID)
        rc = shell.wait_exit(QUIT_EXIT_WAIT_S)
        waited = time.monotonic() - asked
        check(rc == 0, f"the shell ended with {rc}\n--- shell log ---\n{shell.log_tail()}")
        saved = downloads_dir(s) / "slow.bin"
        check(saved.read_bytes() == held.body(REPORT_ID), f"{saved} is not the served file")
        check(record(s) == {REPORT_ID: str(saved)}, f"downloads.json holds {record(s)}")
        check(events(s) == [{"fileId": REPORT_ID, "name": "slow.bin"}], f"the page heard {events(s)}")
        check(not quit_lines(shell), f"the quit wrote {quit_lines(shell)} though nothing was given up")

        # A download that does not end within the quit's wait is cancelled, and nothing of it stays.
        shell, page = relaunch(s, 2)
        click_download(remote, s, shell, page, PDF_ID)
        never = downloads_dir(s) / "never.bin"
        check(wait_until(lambda: never.exists(), LAST_BYTE_WAIT_S), "the second download did not start")
        before = record(s)
        asked = quit_shell(shell)
        rc = shell.wait_exit(QUIT_WAIT_S + QUIT_EXIT_WAIT_S)
        gave_up = time.monotonic() - asked
        held.release(PDF_ID)
        check(rc == 0, f"the shell still ran or failed ({rc}) {gave_up:.1f} s after SIGTERM\n--- shell log ---\n"
                       f"{shell.log_tail()}")
        check(gave_up >= QUIT_WAIT_S - 0.5, f"the quit gave up after {gave_up:.2f} s, before its {QUIT_WAIT_S} s")
        check(len(quit_lines(shell)) == 1, f"the quit wrote {quit_lines(shell)}, not one line\n--- shell log ---\n"
                                           f"{shell.log_tail()}")
        left = sorted(p.name for p in downloads_dir(s).iterdir())
        check(left == ["slow.bin"], f"the cancelled download left {left}")
        check(record(s) == before, f"downloads.json changed to {record(s)}")
        lines = quit_lines(shell)

        # A download that waits for the user's answer in the save dialog is not waited for.
        shell, page = relaunch(s, 3)
        check(call(remote, s, shell, page, "setAskEachDownload", True) is True, "setAskEachDownload(true)")
        held.release(SCRIPT_ID)
        click_download(remote, s, shell, page, SCRIPT_ID)
        check(wait_until(lambda: len(xwin.app_windows(s.display, shell.pid)) >= 2, LAST_BYTE_WAIT_S),
              f"no save dialog was shown\n--- shell log ---\n{shell.log_tail()}")
        asked = quit_shell(shell)
        rc = shell.wait_exit(QUIT_EXIT_WAIT_S)
        unanswered = time.monotonic() - asked
        check(rc == 0 and unanswered < QUIT_WAIT_S - 1,
              f"with the save dialog open the shell ended with {rc} after {unanswered:.2f} s\n--- shell log ---\n"
              f"{shell.log_tail()}")
        check(not quit_lines(shell), f"the quit wrote {quit_lines(shell)} for a download nobody had answered")
        left = sorted(p.name for p in downloads_dir(s).iterdir())
        check(left == ["slow.bin"], f"the unanswered download left {left}")
        ctx.note(f"quit with a download under way ended {waited:.2f} s after SIGTERM (released at 1 s); "
                 f"one that never ends was given up after {gave_up:.2f} s: {lines}; one waiting in the save "
                 f"dialog ended the quit after {unanswered:.2f} s")
