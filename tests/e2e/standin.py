#!/usr/bin/python3
"""The local stand-in of the hosted application.

Two small HTTP servers on loopback: the application's own origin, which the
shell's main window loads, and a second origin whose page the application page
embeds as a frame. Both record every request and take the reports that their
pages post back, so a scenario can see what the page saw inside the shell.
"""

import json
import pathlib
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from waiting import wait_until

APP_HOST = "127.0.0.1"
APP_PORT = 47613
FRAME_PORT = 47615
APP_ORIGIN = f"http://{APP_HOST}:{APP_PORT}"
FRAME_ORIGIN = f"http://{APP_HOST}:{FRAME_PORT}"

PAGES = pathlib.Path(__file__).resolve().parent / "pages"
REPORT_MAX_BYTES = 1 << 20


class Recorder:
    """What both servers saw: requests and page reports, in arrival order."""

    def __init__(self):
        self._cond = threading.Condition()
        self.requests = []  # dicts: origin, method, path, headers
        self.reports = []   # dicts posted by the pages
        self.commands = []  # what the scenario tells the pages to do, fetched with GET /commands

    def add_request(self, entry):
        with self._cond:
            self.requests.append(entry)
            self._cond.notify_all()

    def add_report(self, report):
        with self._cond:
            self.reports.append(report)
            self._cond.notify_all()

    def add_command(self, command):
        with self._cond:
            self.commands.append(command)

    def commands_after(self, count):
        with self._cond:
            return list(self.commands[count:])

    def count_requests(self, origin, path):
        with self._cond:
            return sum(1 for r in self.requests if r["origin"] == origin and r["path"] == path)

    def wait_for(self, what, timeout):
        """Waits until what(self) answers something truthy; answers it, or None at the timeout."""
        return wait_until(self._cond, lambda: what(self), timeout)

    def wait_report(self, kind, timeout, load_no=None):
        def match(rec):
            for r in rec.reports:
                if r.get("kind") == kind and (load_no is None or r.get("load_no") == load_no):
                    return r
            return None
        return self.wait_for(match, timeout)

    def snapshot(self):
        with self._cond:
            return {"requests": list(self.requests), "reports": list(self.reports)}


class Streamed:
    """A response body that a route sends in pieces: `length` bytes in all, each piece written and
    flushed as the iterable gives it. A generator can hold its response back between pieces, and
    whatever it does after its last piece happens once that piece has gone out."""

    def __init__(self, length, pieces):
        self.length = length
        self.pieces = pieces


class PageConfig:
    """What the application page should do after it has loaded."""

    def __init__(self, actions=(), with_frame=False, notify_title="", notify_body="", handler_hints=(),
                 with_same_origin_frame=False, page="app.html", frame_page="frame.html", params=None,
                 routes=None):
        # A scenario may serve pages of its own in place of app.html and frame.html; params reach
        # both pages' configuration as they are.
        self.page = page
        self.frame_page = frame_page
        self.params = dict(params or {})
        self.actions = list(actions)
        # path -> fn(role, target) -> (status, body, content type[, more headers]): pages of a
        # scenario's own, on both origins, ahead of the built-in ones.
        self.routes = dict(routes or {})
        self.handler_hints = list(handler_hints)
        self.with_frame = with_frame
        self.with_same_origin_frame = with_same_origin_frame
        self.notify_title = notify_title
        self.notify_body = notify_body


def fill_page(template_name, values):
    """A page of pages/ with each @@KEY@@ replaced by its value."""
    text = (PAGES / template_name).read_text(encoding="utf-8")
    for key, value in values.items():
        text = text.replace("@@" + key + "@@", value)
    return text


def script_json(value):
    # Safe inside a <script> element: no closing tag can appear.
    return json.dumps(value).replace("<", "\\u003c")


class _Handler(BaseHTTPRequestHandler):
    server_version = "YeltStandin/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: requests are recorded instead
        pass

    def _record(self):
        self.server.recorder.add_request({
            "origin": self.server.origin,
            "method": self.command,
            "path": urllib.parse.urlsplit(self.path).path,
            "target": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "at": time.monotonic(),
        })

    def _send(self, status, body, content_type="text/html; charset=utf-8", headers=None):
        streamed = body if isinstance(body, Streamed) else None
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(streamed.length if streamed else len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if streamed:
            self.wfile.flush()
            for piece in streamed.pieces:
                self.wfile.write(piece)
                self.wfile.flush()
            return
        self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self._record()
        path = urllib.parse.urlsplit(self.path).path
        srv = self.server
        route = srv.page_config.routes.get(path)
        if route is not None:
            status, body, content_type, *headers = route(srv.role, self.path)
            self._send(status, body, content_type, *headers)
        elif srv.role == "app" and path == "/":
            with srv.lock:
                srv.load_count += 1
                load_no = srv.load_count
            cfg = srv.page_config
            values = {
                "CONFIG": script_json({
                    "load_no": load_no,
                    "actions": cfg.actions,
                    "with_frame": cfg.with_frame,
                    "with_same_origin_frame": cfg.with_same_origin_frame,
                    # A frame of another host cannot load in the shell's windows at all: the
                    # foreign frame is the page's own served into a sandbox, an opaque origin.
                    "frame_url": APP_ORIGIN + "/frame",
                    "frame_origin": "*",
                    "notify_title": cfg.notify_title,
                    "notify_body": cfg.notify_body,
                    "params": cfg.params,
                }),
            }
            self._send(200, fill_page(cfg.page, values))
        elif path == "/frame":
            self._send(200, fill_page(srv.page_config.frame_page, {"CONFIG": script_json({
                "app_origin": APP_ORIGIN,
                "handler_hints": srv.page_config.handler_hints,
                "params": srv.page_config.params,
            })}))
        elif path == "/commands":
            # The commands after the first N (?after=N) that the page has already seen.
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                after = max(0, int(query.get("after", ["0"])[0]))
            except ValueError:
                after = 0
            self._send(200, json.dumps(srv.recorder.commands_after(after)), "application/json")
        elif path == "/favicon.ico":
            self._send(404, "", "text/plain")
        else:
            self._send(404, "not here\n", "text/plain; charset=utf-8")

    def do_POST(self):
        self._record()
        path = urllib.parse.urlsplit(self.path).path
        if path != "/report":
            self._send(404, "not here\n", "text/plain; charset=utf-8")
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > REPORT_MAX_BYTES:
            self._send(413, "too large\n", "text/plain; charset=utf-8")
            return
        raw = self.rfile.read(length)
        try:
            report = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            self._send(400, "not json\n", "text/plain; charset=utf-8")
            return
        if not isinstance(report, dict):
            self._send(400, "not an object\n", "text/plain; charset=utf-8")
            return
        report["_origin"] = self.server.origin
        self.server.recorder.add_report(report)
        self._send(204, "")


class _Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A web process that goes away mid-request (the shell closing, a reload)
        # resets its connection; that is no fault of the stand-in. Anything
        # else is a fault of the harness and is shown.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Standin:
    """Both stand-in servers; start() binds them, stop() closes them."""

    def __init__(self, page_config=None):
        self.recorder = Recorder()
        self.page_config = page_config or PageConfig()
        self._servers = []
        self._threads = []

    def _make(self, role, port, origin):
        srv = _Server((APP_HOST, port), _Handler)
        srv.role = role
        srv.origin = origin
        srv.recorder = self.recorder
        srv.page_config = self.page_config
        srv.lock = threading.Lock()
        srv.load_count = 0
        return srv

    def start(self):
        try:
            self._servers.append(self._make("app", APP_PORT, APP_ORIGIN))
            self._servers.append(self._make("frame", FRAME_PORT, FRAME_ORIGIN))
        except OSError:
            self.stop()
            raise
        for srv in self._servers:
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                                 name=f"standin-{srv.role}", daemon=True)
            t.start()
            self._threads.append((srv, t))

    def stop(self):
        for srv, t in self._threads:
            srv.shutdown()
            t.join(timeout=5)
        for srv in self._servers:
            srv.server_close()
        self._servers = []
        self._threads = []


def main():
    """Serves the stand-in in the foreground, for starting yeltos-test by hand against it."""
    import argparse
    ap = argparse.ArgumentParser(description="the local stand-in of the hosted application")
    ap.add_argument("--actions", default="", help="comma-separated page actions: win_state,badge,notify,refused,reload")
    ap.add_argument("--frame", action="store_true", help="embed the cross-origin frame")
    args = ap.parse_args()
    cfg = PageConfig(actions=[a for a in args.actions.split(",") if a], with_frame=args.frame,
                     notify_title="yeltOS stand-in", notify_body="a notification from the stand-in page")
    standin = Standin(cfg)
    standin.start()
    print(f"stand-in serving {APP_ORIGIN}/ (frame origin {FRAME_ORIGIN}); Ctrl-C ends it", flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.5)
            reports = standin.recorder.snapshot()["reports"]
            for r in reports[seen:]:
                print("report:", json.dumps(r, ensure_ascii=False), flush=True)
            seen = len(reports)
    except KeyboardInterrupt:
        pass
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
