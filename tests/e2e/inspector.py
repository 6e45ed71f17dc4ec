"""Runs a script in a page of the shell through the web engine's remote inspector, for pages that
load no script of a scenario's own, such as the application's local placeholder page.

The shell is started with WEBKIT_INSPECTOR_HTTP_SERVER (Session.inspector_port): the engine then
lists its pages at http://127.0.0.1:PORT/ and serves each over a WebSocket, speaking the Web
Inspector protocol. Only what a scenario needs is here: find the page showing an address, and
evaluate an expression in it. The standard library's sockets carry the WebSocket frames."""

import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request

from session import HarnessError

PORT = 47617
CONNECT_WAIT_S = 10
# One row of the engine's list of inspectable pages: the page's address, then its socket path.
_TARGET = re.compile(r'class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/WebPage)', re.S)


def targets(port=PORT):
    """The pages the engine offers, as (address, socket path) pairs."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=CONNECT_WAIT_S) as reply:
        listing = reply.read().decode("utf-8", "replace")
    return [(html.unescape(url), path) for url, path in _TARGET.findall(listing)]


class _WebSocket:
    """A client WebSocket (RFC 6455): text messages out, whole text messages in."""

    def __init__(self, port, path):
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_WAIT_S)
        key = base64.b64encode(os.urandom(16)).decode()
        self._sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self._sock.recv(4096)
            if not chunk:
                raise HarnessError("the inspector closed the connection during the handshake")
            head += chunk
        head, self._rest = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise HarnessError(f"the inspector refused the WebSocket: {head[:80]!r}")

    def _exactly(self, n):
        while len(self._rest) < n:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise HarnessError("the inspector closed the connection")
            self._rest += chunk
        out, self._rest = self._rest[:n], self._rest[n:]
        return out

    def _frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        elif len(payload) < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)  # a client masks every frame it sends
        self._sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text):
        self._frame(0x1, text.encode("utf-8"))

    def receive(self, timeout):
        """One whole text message, or None when none comes within timeout seconds."""
        self._sock.settimeout(timeout)
        message = b""
        try:
            while True:
                b0, b1 = self._exactly(2)
                size = b1 & 0x7F
                if size == 126:
                    size = struct.unpack(">H", self._exactly(2))[0]
                elif size == 127:
                    size = struct.unpack(">Q", self._exactly(8))[0]
                payload = self._exactly(size)
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    self._frame(0xA, payload)
                    continue
                if opcode == 0x8:
                    raise HarnessError("the inspector closed the WebSocket")
                if opcode in (0x0, 0x1):
                    message += payload
                    if b0 & 0x80:
                        return message.decode("utf-8")
        except socket.timeout:
            return None

    def close(self):
        self._sock.close()


class PageInspector:
    """The inspector of the one page that shows `address`."""

    def __init__(self, address, port=PORT, timeout=CONNECT_WAIT_S):
        deadline = time.monotonic() + timeout
        path = None
        while path is None:
            try:
                path = next((p for url, p in targets(port) if url == address), None)
            except OSError:
                path = None
            if path is None:
                if time.monotonic() >= deadline:
                    raise HarnessError(f"no page at {address} among the inspector's targets")
                time.sleep(0.2)
        self._ws = _WebSocket(port, path)
        self._target = None
        self._n = 0
        while self._target is None:
            message = self._ws.receive(max(0.1, deadline - time.monotonic()))
            if message is None:
                raise HarnessError("the inspector did not name its page target")
            event = json.loads(message)
            if event.get("method") == "Target.targetCreated":
                self._target = event["params"]["targetInfo"]["targetId"]

    def evaluate(self, expression, timeout=CONNECT_WAIT_S):
        """Evaluates the expression in the page; answers the protocol's result object."""
        self._n += 1
        n = self._n
        inner = json.dumps({"id": n, "method": "Runtime.evaluate",
                            "params": {"expression": expression, "returnByValue": True}})
        self._ws.send(json.dumps({"id": n, "method": "Target.sendMessageToTarget",
                                  "params": {"targetId": self._target, "message": inner}}))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self._ws.receive(max(0.1, deadline - time.monotonic()))
            if message is None:
                break
            event = json.loads(message)
            if event.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(event["params"]["message"])
            if reply.get("id") == n:
                if "error" in reply:
                    raise HarnessError(f"the inspector refused the evaluation: {reply['error']}")
                return reply["result"]
        raise HarnessError(f"the page did not evaluate the script within {timeout} s")

    def close(self):
        self._ws.close()
