"""Commands from the page: the invoke channel, its permissions and the page bridge, in the main
frame and refused to frames."""

import json
import time

import xwin
from harness import BUS_WAIT_S, QUIET_S, bridge_handler_names, scenario, start_shell
from session import BUNDLE_ID, check
from standin import APP_ORIGIN, PageConfig

PLATFORM_TEXT = "linux"
DESKTOP_ID = BUNDLE_ID + ".desktop"
ACL_REFUSAL = "Command {} not allowed by ACL"


# ----- commands from the page (invoke channel, permissions) -----

NOTIFY_TITLE = "e2e 알림 title"
NOTIFY_BODY = "Body from the stand-in page: 안녕하세요"


@scenario()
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
                               BUS_WAIT_S)
        check(badge, f"no LauncherEntry Update with count 5 within {BUS_WAIT_S} s; "
                     f"saw {s.bus.snapshot()['badge_updates']}")
        update = badge[0]
        check(update["app_uri"] == "application://" + DESKTOP_ID,
              f"the badge names {update['app_uri']!r}, expected application://{DESKTOP_ID}")
        check(update["properties"].get("count-visible") is True,
              f"the badge update does not make the count visible: {update['properties']}")

        shown = s.bus.wait_for(lambda b: b.notifications, BUS_WAIT_S)
        check(shown, f"no Notify reached the notification service within {BUS_WAIT_S} s")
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


@scenario()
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

        shown = s.bus.wait_for(lambda b: b.notifications, BUS_WAIT_S)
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


@scenario()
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


@scenario()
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
