#!/usr/bin/python3
"""The local stand-in of the update server: HTTPS on loopback.

Its certificate is issued at test time from a throwaway certificate authority
(made here, or the one the test build was configured to trust), so only a
program told to trust that authority accepts it. It serves files from a folder
(the manifest and the archives) and a few answers a real server might give on
a bad day:

    /status/<code>       that status with a short body
    /truncated/<file>    the file's full Content-Length but half its bytes
    /chunked/<file>      the file without a Content-Length
    /redirect?to=<url>   302 to that address
    /stall               headers, then nothing until the client gives up

Used as a module by the end-to-end scenarios and the benchmark, and from the
command line by the unit tests:

    update_standin.py make-ca DIR
    update_standin.py serve --root DIR --ca-cert CA.pem --ca-key CA.key
                            --workdir DIR [--port N] [--log FILE]

`serve` prints "port N" once it listens and serves until it is ended.
"""

import argparse
import pathlib
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
CERT_DAYS = "2"
STALL_MAX_S = 60
CHUNK = 1 << 16


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name="yeltOS test update authority"):
    """A fresh certificate authority in folder: (ca.pem, ca.key)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "ca.pem", folder / "ca.key"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", CERT_DAYS, "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", str(key), "-out", str(cert))
    return cert, key


def issue_cert(ca_cert, ca_key, folder, ip=HOST):
    """A server certificate for the address ip, signed by the authority: (cert.pem, key.pem)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key, csr, ext = (folder / "server.pem", folder / "server.key", folder / "server.csr",
                           folder / "server.ext")
    ext.write_text(f"subjectAltName=IP:{ip}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", "/CN=" + ip, "-keyout", str(key), "-out", str(csr))
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
             "-CAcreateserial", "-CAserial", str(folder / "ca.srl"), "-days", CERT_DAYS,
             "-extfile", str(ext), "-out", str(cert))
    return cert, key


class _Handler(BaseHTTPRequestHandler):
    server_version = "YeltUpdateStandin/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _record(self):
        self.server.record(self.command, self.path, self.headers.get("User-Agent", ""))

    def _head(self, status, length=None, content_type="application/octet-stream", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def _file(self, rel):
        root = self.server.root.resolve()
        path = (root / rel.lstrip("/")).resolve()
        if root not in path.parents or not path.is_file():
            return None
        return path

    def do_GET(self):
        self._record()
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        try:
            if path.startswith("/status/"):
                body = b"status page\n"
                self._head(int(path[len("/status/"):]), len(body), "text/plain")
                self.wfile.write(body)
            elif path == "/redirect":
                to = urllib.parse.parse_qs(split.query).get("to", [""])[0]
                self._head(302, 0, extra=[("Location", to)])
            elif path == "/stall":
                self._head(200, 1000)
                self.wfile.flush()
                self.server.stopping.wait(STALL_MAX_S)
            elif path.startswith("/truncated/"):
                f = self._file(path[len("/truncated"):])
                if f is None:
                    return self._missing()
                data = f.read_bytes()
                self._head(200, len(data))
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif path.startswith("/chunked/"):
                f = self._file(path[len("/chunked"):])
                if f is None:
                    return self._missing()
                self._head(200, None, extra=[("Transfer-Encoding", "chunked")])
                with open(f, "rb") as src:
                    while True:
                        block = src.read(CHUNK)
                        if not block:
                            break
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.write(b"0\r\n\r\n")
            else:
                f = self._file(path)
                if f is None:
                    return self._missing()
                size = f.stat().st_size
                self._head(200, size, "application/json" if f.suffix == ".json" else
                           "application/octet-stream")
                with open(f, "rb") as src:
                    while True:
                        block = src.read(CHUNK)
                        if not block:
                            break
                        self.wfile.write(block)
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def _missing(self):
        body = b"not here\n"
        self._head(404, len(body), "text/plain")
        self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that give up (a refused certificate, a time-out) are what
        # several tests are about; their broken connections are no fault here.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)


class UpdateStandin:
    """The HTTPS update server; start() binds it, stop() ends it."""

    def __init__(self, root, cert, key, port=0, log=None):
        self.root = pathlib.Path(root)
        self._cert, self._key = str(cert), str(key)
        self._port = port
        self._log = log
        self._lock = threading.Lock()
        self.requests = []  # (method, target, user agent)
        self.srv = None
        self._thread = None

    @property
    def port(self):
        return self.srv.server_address[1]

    def origin(self):
        return f"https://{HOST}:{self.port}"

    def start(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._cert, self._key)
        srv = _Server((HOST, self._port), _Handler)
        srv.socket = context.wrap_socket(srv.socket, server_side=True)
        srv.root = self.root
        srv.stopping = threading.Event()
        srv.record = self._record
        self.srv = srv
        self._thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="update-standin", daemon=True)
        self._thread.start()

    def _record(self, method, target, agent):
        with self._lock:
            self.requests.append((method, target, agent))
        if self._log:
            with open(self._log, "a", encoding="utf-8") as f:
                f.write(f"{method} {target} {agent}\n")

    def count(self, path):
        with self._lock:
            return sum(1 for _, target, _ in self.requests if urllib.parse.urlsplit(target).path == path)

    def stop(self):
        if self.srv is None:
            return
        self.srv.stopping.set()
        self.srv.shutdown()
        self._thread.join(timeout=5)
        self.srv.server_close()
        self.srv = None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    ca = sub.add_parser("make-ca")
    ca.add_argument("folder")
    serve = sub.add_parser("serve")
    serve.add_argument("--root", required=True)
    serve.add_argument("--ca-cert", required=True)
    serve.add_argument("--ca-key", required=True)
    serve.add_argument("--workdir", required=True)
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--log")
    args = ap.parse_args()
    if args.cmd == "make-ca":
        make_ca(args.folder)
        return 0
    cert, key = issue_cert(args.ca_cert, args.ca_key, args.workdir)
    standin = UpdateStandin(args.root, cert, key, args.port, args.log)
    standin.start()
    print(f"port {standin.port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        standin.stop()
    return 0


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    sys.exit(main())
