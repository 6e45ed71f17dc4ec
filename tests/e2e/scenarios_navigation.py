"""Navigation scenarios: what the shell's windows may load, what goes to the default browser, chat
windows, login starts, the in-app login and login.log. The pages here are the driven pages
(`harness.Remote`)."""

import json
import pathlib
import re
import subprocess
import time
import urllib.parse

import xwin
from harness import (LAUNCH_WAIT_S, QUIET_S, REPO, Remote, check_stays, foreign_requests, go, launched, login_log,
                     nav_report, pagehides, scenario, start_shell, wait_launch)
from session import check, wait_until
from standin import APP_ORIGIN, FRAME_ORIGIN, PageConfig

SOLO_SIZE = (420, 680)
SOLO_MIN_SIZE = (340, 420)
FLOOD = 500
ZOMBIE_WAIT_S = 20

IN_APP_LOG = "앱 안 로그인 kakao"


def session_processes(sid):
    """(pid, state, command) of every process in the session the shell leads."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid:
            found.append((int(entry.name), fields[0], comm))
    return found


def zombies(sid):
    return [p for p in session_processes(sid) if p[1] == "Z"]


# ----- scenarios -----

@scenario()
def navigation_foreign_addresses_reach_the_browser(ctx):
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main"}))) as s:
        shell, wid, main = start_shell(s, driven=True)
        base_history = main["history_length"]

        # A link of another host, followed in the window itself.
        outside = "https://outside.example/one?x=1#top"
        check(remote.run(s, shell, main, go(outside))["value"] == "sent", "the page did not take the link")
        wait_launch(s, outside)
        check_stays(s, shell, remote, main, base_history, "after an outside link")

        # window.open of another host, through the page bridge.
        opened = "https://outside.example/two"
        out = remote.run(s, shell, main, f"window.open({json.dumps(opened)})")
        check(out == {"state": "ok", "value": None}, f"window.open answered {out}")
        wait_launch(s, opened)

        # A target=_blank link of another host, clicked.
        clicked = "https://outside.example/three"
        remote.run(s, shell, main, f"""(() => {{ const a = document.createElement("a");
            a.href = {json.dumps(clicked)}; a.target = "_blank"; a.textContent = "x";
            document.body.appendChild(a); a.click(); return true; }})()""")
        wait_launch(s, clicked)

        # A frame of another host never loads; its address goes to the browser.
        framed = FRAME_ORIGIN + "/frame"
        remote.run(s, shell, main, f"""(() => {{ const f = document.createElement("iframe");
            f.src = {json.dumps(framed)}; document.getElementById("frames").appendChild(f); return true; }})()""")
        wait_launch(s, framed)

        # A frame of another origin (an opaque one, in a sandbox) that sends itself to another host:
        # refused, the frame stays as it was, the address goes to the browser.
        leak = FRAME_ORIGIN + "/leak?from=frame"
        frame_src = "/nav-frame?" + urllib.parse.urlencode({"name": "self", "go": leak, "mode": "self"})
        remote.run(s, shell, main, f"""(() => {{ const f = document.createElement("iframe");
            f.id = "self"; f.sandbox = "allow-scripts"; f.src = {json.dumps(frame_src)};
            document.getElementById("frames").appendChild(f); return true; }})()""")
        wait_launch(s, leak)
        check(wait_until(lambda: remote.run(s, shell, main, "window.frameNews.self && window.frameNews.self.state")
                         .get("value") == "went", 10), "the sandboxed frame never tried to leave")
        alive = wait_until(lambda: remote.run(s, shell, main, """(async () => {
            window.frameNews.self = null; document.getElementById("self").contentWindow.postMessage("ping", "*");
            await new Promise((r) => setTimeout(r, 300)); return window.frameNews.self; })()""").get("value"), 10)
        check(alive and alive["state"] == "alive" and alive["origin"] == "null"
              and alive["href"] == APP_ORIGIN + frame_src,
              f"the frame did not stay as it was after its refused navigation: {alive}")

        # A frame's own window.open (no page bridge there), on a user's click, reaches the browser
        # as well: the engine's new-window request goes through the same hook.
        popup = "https://outside.example/from-frame-popup"
        popup_src = "/nav-frame?" + urllib.parse.urlencode({"name": "popup", "go": popup, "mode": "popup"})
        remote.run(s, shell, main, f"""(() => {{ const f = document.createElement("iframe");
            f.id = "popup"; f.sandbox = "allow-scripts allow-popups"; f.src = {json.dumps(popup_src)};
            document.getElementById("frames").appendChild(f); return true; }})()""")
        check(wait_until(lambda: remote.run(s, shell, main, "window.frameNews.popup && window.frameNews.popup.state")
                         .get("value") == "loaded", 10), "the popup frame did not load")
        rect = remote.run(s, shell, main, """(() => { const r = document.getElementById("popup")
            .getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()""")
        xwin.click(s.display, wid, *rect["value"])
        wait_launch(s, popup)

        time.sleep(QUIET_S)  # a second launch of any of them would come now
        got = launched(s)
        for address in (outside, opened, clicked, framed, leak, popup):
            check(got.count(address) == 1, f"{address} reached the browser {got.count(address)} times: {got}")
        check(len(got) == 6, f"the browser got more than the six addresses: {got}")
        check(not foreign_requests(s), f"a page of the foreign host loaded: {foreign_requests(s)}")
        check_stays(s, shell, remote, main, base_history, "at the end")
        check(len(xwin.app_windows(s.display, shell.pid)) == 1, "a second window opened")
        via = sorted({l["via"] for l in s.browser_launches()})
        ctx.note(f"six addresses, one browser launch each, via {via} (xdg-open and the MIME association)")
        s.screenshot(wid, "main-window")


@scenario()
def navigation_chat_window_and_login_start(ctx):
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main", "/s/r/chat/c": "solo"}))) as s:
        shell, wid, main = start_shell(s, driven=True)

        out = remote.run(s, shell, main, "window.open('/s/r/chat/c?solo=1')")
        check(out == {"state": "ok", "value": None}, f"window.open answered {out}")
        solo = nav_report(s, shell, "solo", 1)
        check(solo["href"] == APP_ORIGIN + "/s/r/chat/c?solo=1", f"the chat window shows {solo['href']!r}")
        check(solo["yelt_type"] == "object" and solo["shell_type"] == "object",
              f"the chat window has no page bridge: YeltDesktop {solo['yelt_type']}, __yeltShell {solo['shell_type']}")
        check(solo["inner"] == list(SOLO_SIZE), f"the chat page sees an inner size {solo['inner']}")
        windows = wait_until(lambda: (lambda ws: ws if len(ws) == 2 else None)(xwin.app_windows(s.display, shell.pid)), 10)
        check(windows, f"expected two windows of the shell, found {xwin.app_windows(s.display, shell.pid)}")
        chat = next(w for w in windows if w != wid)
        info = xwin.info(s.display, chat)
        check((info["width"], info["height"]) == SOLO_SIZE, f"the chat window is {info['width']}x{info['height']}")
        hint = xwin.min_size(s.display, chat)
        check(hint == SOLO_MIN_SIZE, f"the chat window's minimum size hint is {hint}")
        out = remote.run(s, shell, solo, "window.YeltDesktop.winMaxed()")
        check(out == {"state": "ok", "value": False}, f"a command from the chat window answered {out}")
        s.screenshot(chat, "chat-window")

        # A login start address sent to the window is refused: the login goes to the system browser.
        before = main["history_length"]
        remote.run(s, shell, main, go("/auth/google/start?next=%2Fhome"))
        check(wait_until(lambda: [a for a in launched(s) if "/auth/google/start" in a], LAUNCH_WAIT_S),
              f"the login start did not reach the browser within {LAUNCH_WAIT_S} s; it got "
              f"{[a[:120] for a in launched(s)]}")
        time.sleep(QUIET_S)
        check_stays(s, shell, remote, main, before, "after a login start address")
        check(s.standin.recorder.count_requests(APP_ORIGIN, "/auth/google/start") == 0,
              "the window loaded the login start address")
        starts = [a for a in launched(s) if "/auth/google/start" in a]
        check(len(starts) == 1, f"the login start reached the browser {len(starts)} times: {starts}")
        # The browser gets the login address: the page's own pair kept, the shell's added.
        address = urllib.parse.urlsplit(starts[0])
        pairs = urllib.parse.parse_qsl(address.query, keep_blank_values=True)
        keys = [k for k, _ in pairs]
        check(address.scheme + "://" + address.netloc == APP_ORIGIN and address.path == "/auth/google/start"
              and keys == ["next", "app", "port", "v"] and pairs[0] == ("next", "/home")
              and pairs[1] == ("app", "desktop") and pairs[2][1].isdigit() and int(pairs[2][1]) > 0,
              f"the browser got {starts[0]!r}, not the login address of the start address")
        ctx.note(f"login start handed to the system-browser login; browser got {[a[:90] for a in starts]}")


@scenario()
def navigation_in_app_login_and_login_log(ctx):
    remote = Remote()
    pages = {"/": "main", "/login": "main", "/auth/kakao/start": "main"}
    with ctx.session(PageConfig(routes=remote.routes(pages))) as s:
        shell, wid, main = start_shell(s, driven=True)

        remote.run(s, shell, main, go("/login?error=access_denied&x=secret#frag-secret"))
        login = nav_report(s, shell, "main", 2)
        line = f"화면 {APP_ORIGIN}/login access_denied"
        check(wait_until(lambda: line in login_log(s), 5), f"login.log lacks {line!r}: {login_log(s)!r}")

        out = remote.run(s, shell, login, "window.__yeltShell.invoke('login_in_app', {provider: 'kakao'})")
        check(out == {"state": "ok", "value": None}, f"login_in_app answered {out}")
        start_page = nav_report(s, shell, "main", 3)
        check(start_page["href"] == APP_ORIGIN + "/auth/kakao/start",
              f"the in-app login took the window to {start_page['href']!r}")
        # The page reports from its load event; the shell hears of the finished load a moment later.
        wait_until(lambda: f"화면 {APP_ORIGIN}/auth/kakao/start " in login_log(s), 5)
        text = login_log(s)
        check(re.search(r"^\d+ " + IN_APP_LOG + "$", text, re.M), f"login.log lacks the in-app line: {text!r}")
        check(f"화면 {APP_ORIGIN}/auth/kakao/start " in text, f"login.log lacks the start page: {text!r}")

        # Kakao's own login host may load in the window now; it is out of reach here, so what shows
        # is that the page was left for it and the browser did not get it.
        kakao = "https://kauth.kakao.com/oauth/authorize?client_id=e2e&code=secret"
        remote.run(s, shell, start_page, go(kakao))
        check(wait_until(lambda: pagehides(s, "main") and [p for p in pagehides(s, "main") if p["load_no"] == 3], 15),
              "the window did not leave its page for the Kakao login host")
        time.sleep(QUIET_S)
        check(not [a for a in launched(s) if "kakao" in a], f"the Kakao address went to the browser: {launched(s)}")

        text = login_log(s)
        for secret in ("secret", "frag", "x="):
            check(secret not in text, f"login.log holds {secret!r}: {text!r}")
        lines = text.splitlines()
        check(all(re.fullmatch(r"\d+ .*", l) for l in lines), f"login.log has a malformed line: {lines}")
        ctx.note("login.log: " + " | ".join(l.split(" ", 1)[1] for l in lines))
        check(shell.running(), "the shell ended")


def bad_inputs():
    """(label, address) of the bad input, each of its own path on the foreign host where it has one."""
    f = FRAME_ORIGIN
    return [
        ("userinfo", "http://user:pass@127.0.0.1:47615/userinfo"),
        ("idn", "http://bücher.example/idn"),
        ("punycode", "http://xn--bcher-kva.example/idn"),
        ("upper", "HTTP://127.0.0.1:47615/upper"),
        ("long", f + "/long?" + "a" * 100_000),
        ("invalid utf-8", f + "/q?x=%FF%FE%C0"),
        ("lone surrogate", f + "/q?x=\ud800"),
        ("javascript", "javascript:void(document.title='js')"),
        ("data", "data:text/html,<p>data</p>"),
        ("file", "file:///etc/hostname"),
    ]


@scenario()
def navigation_bad_input_and_window_open_flood(ctx):
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main"}))) as s:
        s.use_recording_opener()  # hundreds of launches: the quick recording xdg-open
        shell, wid, main = start_shell(s, driven=True)
        base_history = main["history_length"]
        web = [(label, a) for label, a in bad_inputs() if a.lower().startswith("http")]
        refused = []

        for route, script in (
                ("window.open", "window.open(A)"),
                ("invoke", "window.__yeltShell.invoke('open_link', {url: A})"),
                ("frame", "(() => { const f = document.createElement('iframe'); f.src = A; "
                          "document.getElementById('frames').appendChild(f); return true; })()"),
                ("top-level", "setTimeout(() => { location.href = A; }, 0), 'sent'")):
            for label, address in bad_inputs():
                if route == "top-level" and not address.lower().startswith("http"):
                    continue  # a data: or file: page would end the driven page; the frames try them
                out = remote.run(s, shell, main, f"(() => {{ const A = {json.dumps(address)}; return {script}; }})()")
                if route == "invoke" and out["state"] == "threw":
                    refused.append(f"{label}: {out['error']}")  # a call the shell cannot read is refused
                    continue
                check(out["state"] == "ok", f"{route} {label}: {out}")
            check(shell.running(), f"the shell ended under bad input by {route}")
        blob = remote.run(s, shell, main, """(() => { const u = URL.createObjectURL(new Blob(["<p>blob</p>"],
            {type: "text/html"})); const f = document.createElement("iframe"); f.src = u;
            document.getElementById("frames").appendChild(f); window.open(u); return u; })()""")
        check(blob["state"] == "ok", f"a blob address: {blob}")
        time.sleep(QUIET_S)

        # Web addresses by all four roads, but for the upper-case one given to open_link as written
        # (which does nothing) and the calls the shell refused to read: one launch each, never two.
        got = launched(s)
        expected = 4 * len(web) - 1 - len(refused)
        check(len(got) == expected, f"{len(got)} launches for {expected} refused web addresses: "
                                    f"{[a[:80] for a in got]}")
        check(not [a for a in got if not a.startswith(("http://", "https://"))],
              f"the browser got something other than a web address: {[a[:80] for a in got]}")
        check(not foreign_requests(s), f"a page of another host loaded: {[t[:80] for t in foreign_requests(s)]}")
        check_stays(s, shell, remote, main, base_history, "after the bad input")
        ctx.note(f"bad input: {len(got)} launches for {expected} refused web addresses; open_link calls "
                 f"refused: {refused}")

        before = len(launched(s))
        t0 = time.monotonic()
        out = remote.run(s, shell, main, f"""(() => {{ for (let i = 0; i < {FLOOD}; i++)
            window.open({json.dumps(FRAME_ORIGIN + "/flood?i=")} + i); return true; }})()""")
        check(out == {"state": "ok", "value": True}, f"the flood answered {out}")
        all_in = wait_until(lambda: len(launched(s)) - before >= FLOOD, 60)
        flood = [a for a in launched(s)[before:]]
        check(all_in, f"{len(flood)} of {FLOOD} window.open calls reached the browser within 60 s")
        took = time.monotonic() - t0
        time.sleep(QUIET_S)
        flood = [a for a in launched(s)[before:]]
        check(len(flood) == FLOOD and len(set(flood)) == FLOOD,
              f"{len(flood)} launches ({len(set(flood))} distinct) for {FLOOD} window.open calls")

        settled = wait_until(lambda: not [p for p in session_processes(shell.pid) if p[2] == "xdg-open"]
                             and not zombies(shell.pid), ZOMBIE_WAIT_S)
        left = zombies(shell.pid)
        ctx.note(f"flood: {FLOOD} window.open -> {len(flood)} launches in {took:.1f} s; zombies afterwards: "
                 f"{len(left)}")
        check(settled and not left, f"zombies after the flood: {left}")
        check(not foreign_requests(s), "a page of another host loaded during the flood")
        check_stays(s, shell, remote, main, base_history, "after the flood")
        check(len(xwin.app_windows(s.display, shell.pid)) == 1, "the flood opened a window")
        s.screenshot(wid, "after-flood")


def expected_icon():
    """The program's icon as a window hands it over: (width, height, 0xRRGGBB per pixel)."""
    png = REPO / "icons" / "icon.png"
    rgb = subprocess.run(["convert", str(png), "-depth", "8", "rgb:-"], capture_output=True, check=True,
                         timeout=30).stdout
    size = subprocess.run(["identify", "-format", "%w %h", str(png)], capture_output=True, check=True,
                          timeout=30).stdout.decode().split()
    return int(size[0]), int(size[1]), [int.from_bytes(rgb[i:i + 3], "big") for i in range(0, len(rgb), 3)]


@scenario()
def every_window_carries_the_program_icon(ctx):
    remote = Remote()
    with ctx.session(PageConfig(routes=remote.routes({"/": "main", "/s/r/chat/c": "solo"}))) as s:
        shell, wid, main = start_shell(s, driven=True)
        want = expected_icon()
        out = remote.run(s, shell, main, "window.open('/s/r/chat/c?solo=1')")
        check(out == {"state": "ok", "value": None}, f"window.open answered {out}")
        nav_report(s, shell, "solo", 1)
        windows = wait_until(lambda: (lambda ws: ws if len(ws) == 2 else None)(xwin.app_windows(s.display, shell.pid)), 10)
        check(windows, f"expected two windows of the shell, found {xwin.app_windows(s.display, shell.pid)}")
        # The main window was realized first, the chat window afterwards: each carries the same pixels.
        for name, w in (("main", wid), ("chat", next(w for w in windows if w != wid))):
            got = xwin.icon_pixels(s.display, w)
            check(got is not None, f"the {name} window carries no icon")
            check(got[:2] == want[:2], f"the {name} window's icon is {got[0]}x{got[1]}, expected {want[0]}x{want[1]}")
            wrong = sum(1 for a, b in zip(got[2], want[2]) if a != b)
            check(wrong == 0, f"{wrong} of the {name} window's icon pixels differ from the program's icon")
        ctx.note(f"both windows carry the {want[0]}x{want[1]} program icon")
