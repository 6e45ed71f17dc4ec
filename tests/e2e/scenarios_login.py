"""Login in the system browser: the page sends the window to a login start address, the shell keeps
the window where it is, hands the login address to the default browser and waits on a loopback port
of its own for the code; the scenario plays the browser coming back with the code, then sees the main
window land on the finish address and login.log tell the story without a secret in it.

The pages are the driven pages (`harness.Remote`); the default browser is the session's
recording browser."""

import hashlib
import os
import pathlib
import re
import resource
import select
import socket
import threading
import time
import urllib.parse

from harness import LAUNCH_WAIT_S, Remote, check_stays, go, launched, login_log, nav_report, scenario, start_shell
from session import ScenarioFailure, check, wait_until
from standin import APP_ORIGIN, PageConfig

FINISH_WAIT_S = 15      # the finish page reports within this after the code
REPLY_WAIT_S = 5
CROWD = 1000            # idle connections another local process holds to the login port
SLOW = 10               # connections that send their request line a byte a second
CODE_AFTER_S = 2        # the browser comes back this long after the crowd has connected
CODE_WITHIN_S = 1.0     # from the browser's connect to the reply's last byte, crowd or not
CONNECTIONS_MAX = 64    # the most connections the listener holds at once
PAINT_SETTLE_S = 0.5    # from the page's last frame to the X server's copy of the window
LOWER_HEX_64 = re.compile(r"[0-9a-f]{64}")

START_PATH = "/auth/google/start"
START = START_PATH + "?next=%2Fhome&client=web&v=old"
FINISH_PATH = "/auth/app/finish"
CODE_QUERY = "code=a%2Bb+c"

PAGE_START = ('<!doctype html><meta charset=utf-8><title>yeltOS™</title><body style="font:16px '
              '-apple-system,Segoe UI,sans-serif;padding:48px;text-align:center;color:#16181D"><h2>')


def reply_bytes(status, title, text):
    """The listener's reply as a browser receives it, written out here independently of the shell."""
    page = (PAGE_START + title + '</h2><p style="color:#5B606B">' + text + "</p></body>").encode("utf-8")
    head = (f"HTTP/1.1 {status} OK\r\ncontent-type: text/html; charset=utf-8\r\n"
            f"content-length: {len(page)}\r\nconnection: close\r\n\r\n").encode("ascii")
    return head + page


REPLY_WITH_CODE = reply_bytes(200, "로그인했습니다", "이 창은 닫고 yeltOS™ 앱으로 돌아가세요.")


def login_addresses(s):
    return [a for a in launched(s) if urllib.parse.urlsplit(a).path == START_PATH]


def wait_login_address(s, count=1):
    found = wait_until(lambda: (lambda got: got if len(got) >= count else None)(login_addresses(s)), LAUNCH_WAIT_S)
    if not found:
        raise ScenarioFailure(f"the browser did not get {count} login address(es) within {LAUNCH_WAIT_S} s; it got "
                              f"{launched(s)}")
    return found


def query_pairs(address):
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query, keep_blank_values=True)


def check_login_address(address):
    """The login start address with its query rebuilt: next kept, client and the old v gone, then app,
    port and a fresh challenge. Answers (port, challenge)."""
    parts = urllib.parse.urlsplit(address)
    check(f"{parts.scheme}://{parts.netloc}" == APP_ORIGIN and parts.path == START_PATH and not parts.fragment,
          f"the login address {address!r} is not the login start address")
    pairs = query_pairs(address)
    keys = [k for k, _ in pairs]
    check(keys == ["next", "app", "port", "v"], f"the login address has the query keys {keys}: {address!r}")
    values = dict(pairs)
    check(values["next"] == "/home" and values["app"] == "desktop", f"next or app is wrong in {address!r}")
    check(re.fullmatch(r"[1-9]\d*", values["port"]) is not None, f"the port in {address!r} is not a port")
    check(LOWER_HEX_64.fullmatch(values["v"]) is not None, f"v in {address!r} is not a challenge")
    check(re.search(r"[?&]next=%2Fhome&", address) is not None, f"next is not written %2F in {address!r}")
    return int(values["port"]), values["v"]


def send_request(port, request):
    """Plays the browser coming back to 127.0.0.1:port; answers everything the shell sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_S) as conn:
        conn.sendall(request)
        received = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return received
            received += chunk


def connection_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_S).close()
        return False
    except ConnectionRefusedError:
        return True


def painted(s, shell, remote, page):
    """Returns once the page has drawn what it now holds (two animation frames), for a screenshot."""
    remote.run(s, shell, page, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
    time.sleep(PAINT_SETTLE_S)


def log_texts(s):
    """login.log's lines without their time stamps; every line must have one."""
    texts = []
    for line in login_log(s).splitlines():
        m = re.fullmatch(r"(\d+) (.*)", line)
        check(m is not None, f"login.log has a line without its time: {line!r}")
        texts.append(m.group(2))
    return texts


@scenario()
def login_in_system_browser_finishes_in_the_main_window(ctx):
    remote = Remote()
    routes = remote.routes({"/": "main", FINISH_PATH: "finish"})
    with ctx.session(PageConfig(routes=routes)) as s:
        shell, wid, main = start_shell(s, driven=True)
        history = main["history_length"]

        remote.run(s, shell, main, go(START))
        address = wait_login_address(s)[0]
        check_stays(s, shell, remote, main, history, "after the login start")
        check(s.standin.recorder.count_requests(APP_ORIGIN, START_PATH) == 0,
              "the window loaded the login start address itself")
        port, challenge = check_login_address(address)
        ctx.note(f"login address {address}")

        # A second start while the login is pending only opens the same address again.
        remote.run(s, shell, main, go("/auth/kakao/start"))
        again = wait_until(lambda: (lambda got: got if len(got) >= 2 else None)(launched(s)), LAUNCH_WAIT_S)
        check(again and again[1] == address, f"the second start opened {again}, expected the pending {address!r}")
        reopened = f"다시 열기 {APP_ORIGIN}{START_PATH} Ok("
        check(wait_until(lambda: any(t.startswith(reopened) for t in log_texts(s)), 5),
              f"login.log lacks {reopened!r}: {log_texts(s)}")

        t0 = time.monotonic()
        reply = send_request(port, f"GET /?{CODE_QUERY} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        ctx.note(f"reply of {len(reply)} bytes {1000 * (time.monotonic() - t0):.1f} ms after the request")
        check(reply == REPLY_WITH_CODE, f"the reply differs from the 282-byte page:\n{reply!r}")
        check(len(reply.split(b"\r\n\r\n", 1)[1]) == 282, "the reply's page is not 282 bytes")

        finish = nav_report(s, shell, "finish", 1, timeout=FINISH_WAIT_S)
        m = re.fullmatch(re.escape(APP_ORIGIN + FINISH_PATH + "?" + CODE_QUERY + "&verifier=") + "([0-9a-f]{64})",
                         finish["href"])
        check(m is not None, f"the main window landed on {finish['href']!r}")
        verifier = m.group(1)
        check(hashlib.sha256(verifier.encode("ascii")).hexdigest() == challenge,
              "hex SHA-256 of the verifier the finish address carries is not the login address's v")
        check(verifier not in address, "the verifier was in the login address")
        s.screenshot(wid, "finished")

        check(wait_until(lambda: connection_refused(port), 5), f"the listener still takes connections on {port}")
        finished = f"마무리 뒤 화면 {APP_ORIGIN}{FINISH_PATH} "
        check(wait_until(lambda: finished in log_texts(s), 5), f"login.log lacks {finished!r}: {log_texts(s)}")
        texts = log_texts(s)
        opened = next((i for i, t in enumerate(texts) if t.startswith(f"열기 {APP_ORIGIN}{START_PATH} Ok(")), None)
        received = next((i for i, t in enumerate(texts) if t == "코드 받음 — 앱 창 마무리"), None)
        check(opened is not None and received is not None and opened < received < texts.index(finished),
              f"login.log does not tell opening, code and finish page in order: {texts}")
        text = login_log(s)
        for secret in (verifier, challenge, "a%2Bb", "a+b", "code=", "next", "?", "#"):
            check(secret not in text, f"login.log holds {secret!r}: {texts}")
        ctx.note("login.log: " + " | ".join(texts))
        check(shell.running(), "the shell ended")


def make_browser_fail(s):
    """No default browser, no handler of http or https at all, and an xdg-open that fails: every way
    of opening an address outside fails."""
    for entry in (s.data_home / "applications").glob("*.desktop"):
        entry.unlink()
    handlers = set()
    for folder in (pathlib.Path("/usr/share/applications"), pathlib.Path("/usr/local/share/applications")):
        for entry in folder.glob("*.desktop") if folder.is_dir() else ():
            try:
                text = entry.read_text(encoding="utf-8", errors="replace")
            except OSError:
                continue
            if "x-scheme-handler/http" in text:
                handlers.add(entry.name)
    removed = ";".join(sorted(handlers)) + ";" if handlers else ""
    associations = ("[Default Applications]\n[Removed Associations]\n"
                    f"x-scheme-handler/http={removed}\nx-scheme-handler/https={removed}\n")
    (s.config_home / "mimeapps.list").write_text(associations)
    (s.data_home / "applications" / "mimeapps.list").write_text(associations)
    failing = s.root / "failing-bin"
    failing.mkdir(exist_ok=True)
    program = failing / "xdg-open"
    program.write_text("#!/bin/sh\nexit 1\n")
    program.chmod(0o755)
    s.path_first = failing


SPY = """(() => {
  const shown = window.__yeltLogin;
  window.loginCalls = [];
  window.__yeltLogin = function (address) {
    window.loginCalls.push(address);
    // The test origin is plain http, and the dialog shows https addresses only: it is shown with the
    // address's https twin, as a user of the hosted application would see it.
    return shown(String(address).replace(/^http:/, "https:"));
  };
  return typeof shown;
})()"""


@scenario()
def login_with_a_browser_that_fails_shows_the_continuation_dialog(ctx):
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main"}))) as s:
        make_browser_fail(s)
        shell, wid, main = start_shell(s, driven=True)
        spied = remote.run(s, shell, main, SPY)
        check(spied == {"state": "ok", "value": "function"}, f"the page has no login dialog function: {spied}")

        remote.run(s, shell, main, go(START))
        calls = wait_until(lambda: remote.run(s, shell, main, "window.loginCalls")["value"], LAUNCH_WAIT_S)
        check(calls, f"the page was not given the login address within {LAUNCH_WAIT_S} s; login.log: {log_texts(s)}")
        check(len(calls) == 1, f"the page was told {len(calls)} times: {calls}")
        port, _ = check_login_address(calls[0])
        dialog = remote.run(s, shell, main, """(() => { const d = document.getElementById("yelt-login");
            return d && d.getBoundingClientRect().height > 0 && d.textContent; })()""")
        check(dialog["state"] == "ok" and dialog["value"] and "브라우저에서 로그인 이어 하기" in dialog["value"],
              f"the continuation dialog is not shown: {dialog}")
        painted(s, shell, remote, main)
        s.screenshot(wid, "continuation-dialog")

        texts = log_texts(s)
        failed = [t for t in texts if t.startswith(f"열기 {APP_ORIGIN}{START_PATH} Err(\"")]
        check(len(failed) == 1, f"login.log lacks the failed opening: {texts}")
        ctx.note("opening failed: " + failed[0])
        check(not launched(s), f"something reached a browser: {launched(s)}")

        # Told at once; the twelve-second notice never comes after a failed opening.
        time.sleep(13)
        again = remote.run(s, shell, main, "window.loginCalls")["value"]
        check(again == calls, f"the page was told again: {again}")
        check("12초 안에 코드 없음 — 이어 하기 안내" not in log_texts(s), f"the notice came: {log_texts(s)}")

        # The listener waits all the same.
        reply = send_request(port, b"GET /?code=late HTTP/1.1\r\n\r\n")
        check(reply == REPLY_WITH_CODE, f"the listener did not take the code after the failed opening: {reply!r}")
        check(wait_until(lambda: "코드 받음 — 앱 창 마무리" in log_texts(s), 5), f"no code line: {log_texts(s)}")
        check(shell.running(), "the shell ended")


def hold_connections(port, count):
    """Connections begun to 127.0.0.1:port without waiting for the shell to take them, as a local
    process that holds the port would open them."""
    held = []
    for _ in range(count):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setblocking(False)
        conn.connect_ex(("127.0.0.1", port))
        held.append(conn)
    return held


def wait_settled(conns, timeout):
    """Waits until every connection is set up, refused or closed by the shell. A burst of connects
    overflows the listener's backlog, and the system sends each dropped one again a second or more
    later: only after this is the port as quiet as the crowd means to keep it."""
    pending = {conn.fileno(): conn for conn in conns}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(max(1, int(1000 * (deadline - time.monotonic())))):
            poller.unregister(fd)
            pending.pop(fd, None)
    return not pending


def send_slowly(conns, text, stop):
    """Sends one byte of text on every connection each second until stop is set or the text ends."""
    for byte in text:
        for conn in conns:
            try:
                conn.send(bytes([byte]))
            except OSError:
                pass  # not connected yet, or dropped by the shell: the sender's loss
        if stop.wait(1.0):
            return


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@scenario()
def login_code_gets_through_while_others_hold_the_port(ctx):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = CROWD + SLOW + 256
    if soft < wanted:
        check(hard == resource.RLIM_INFINITY or hard >= wanted,
              f"the hard limit on open descriptors ({hard}) is below the {wanted} this scenario holds")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main", FINISH_PATH: "finish"}))) as s:
        shell, wid, main = start_shell(s, driven=True)
        remote.run(s, shell, main, go(START))
        port, _ = check_login_address(wait_login_address(s)[0])
        before = open_descriptors(shell.pid)

        crowd = hold_connections(port, CROWD)
        slow = hold_connections(port, SLOW)
        stop = threading.Event()
        sender = threading.Thread(target=send_slowly, args=(slow, b"GET /?code=slow HTTP/1.1\r\n", stop))
        sender.start()
        try:
            time.sleep(CODE_AFTER_S)
            check(wait_settled(crowd + slow, 10), "the crowd's connections were not set up within 10 s")
            held = open_descriptors(shell.pid) - before
            t0 = time.monotonic()
            try:
                reply = send_request(port, f"GET /?{CODE_QUERY} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            except OSError as e:  # a time-out included
                reply = f"no reply: {e!r}".encode()
            took = time.monotonic() - t0
        finally:
            stop.set()
            sender.join()
        ctx.note(f"code answered {1000 * took:.1f} ms after its connect, with {CROWD} idle and {SLOW} slow "
                 f"connections held; the shell held {held} more descriptors than before them")
        check(reply == REPLY_WITH_CODE, f"the browser's request got {reply!r}")
        check(took < CODE_WITHIN_S, f"the code took {took:.2f} s to get through")
        check(held <= CONNECTIONS_MAX + 8, f"the shell held {held} more descriptors while the crowd was there")
        finish = nav_report(s, shell, "finish", 1, timeout=FINISH_WAIT_S)
        check(finish["href"].startswith(APP_ORIGIN + FINISH_PATH + "?" + CODE_QUERY + "&verifier="),
              f"the main window landed on {finish['href']!r}")
        for conn in crowd + slow:
            conn.close()
        check(wait_until(lambda: connection_refused(port), 5), f"the listener still takes connections on {port}")
        received = [t for t in log_texts(s) if t == "코드 받음 — 앱 창 마무리"]
        check(len(received) == 1, f"login.log tells {len(received)} codes: {log_texts(s)}")
        check(shell.running(), "the shell ended")
