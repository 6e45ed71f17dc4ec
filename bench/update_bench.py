#!/usr/bin/env python3
"""An update of a 50 MiB archive from the loopback HTTPS stand-in, through the
updater facility (build/bench/update_bench: check, download and verify,
install), beside the same work done by the usual tools in the same run: curl
for the manifest and the archive, minisign -V, tar -xzf.

    bench/update_bench.py --build BUILD [--rounds 5] [--mib 50]

Everything it needs is made here: the certificate authority and the server's
certificate (openssl), the key pair and the signature (minisign), the archive
(random bytes, so gzip cannot shrink it). Prints the medians of each side, their
ratio (goal: at most 1.5) and the facility's peak memory growth against the
archive's size (goal: at most 1.2).
"""

import argparse
import base64
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True
import update_standin  # noqa: E402

MARKER = HERE.parent / "src" / "window_shell" / "updater" / "program-folder"
RUNNING = "1.0.10"
NEXT = "1.0.11"
PARTS = 8


def lay_out(folder, version, payload_bytes):
    (folder / "bin").mkdir(parents=True)
    (folder / "bin" / "yeltos").write_text(f"#!/bin/sh\necho {version}\n")
    (folder / "bin" / "yeltos").chmod(0o755)
    (folder / "share" / "yeltos").mkdir(parents=True)
    shutil.copy2(MARKER, folder / "share" / "yeltos" / "program-folder")
    for i in range(PARTS if payload_bytes else 0):
        (folder / "share" / "yeltos" / f"part-{i}").write_bytes(os.urandom(payload_bytes // PARTS))


def timed(cmd, **kw):
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build folder (with bench/update_bench)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=50)
    args = ap.parse_args()
    tool = pathlib.Path(args.build).resolve() / "bench" / "update_bench"
    if not tool.is_file():
        sys.exit(f"{tool} is not built")

    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)  # the stand-in is on loopback, for both sides
    work = pathlib.Path(tempfile.mkdtemp(prefix="yelt-update-bench-"))
    server = None
    try:
        ca_cert, ca_key = update_standin.make_ca(work / "ca")
        cert, key = update_standin.issue_cert(ca_cert, ca_key, work / "tls")
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", str(work / "k.pub"), "-s", str(work / "k.key")],
                       check=True, stdout=subprocess.DEVNULL)
        pubkey = base64.b64encode((work / "k.pub").read_bytes()).decode()

        www = work / "www" / f"linux-{platform.machine()}"
        www.mkdir(parents=True)
        staged = work / "staged"
        lay_out(staged, NEXT, args.mib << 20)
        archive = www / f"yeltos-{NEXT}.tar.gz"
        with tarfile.open(archive, "w:gz", compresslevel=6) as tar:
            for entry in sorted(staged.iterdir()):
                tar.add(entry, arcname=entry.name)
        sig = work / "archive.minisig"
        subprocess.run(["minisign", "-S", "-s", str(work / "k.key"), "-m", str(archive), "-x", str(sig),
                        "-t", f"yeltOS {NEXT} linux-{platform.machine()}"], check=True, stdout=subprocess.DEVNULL)

        server = update_standin.UpdateStandin(work / "www", cert, key)
        server.start()
        manifest_url = f"{server.origin()}/linux-{platform.machine()}/latest.json"
        (www / "latest.json").write_text(json.dumps({
            "version": NEXT, "notes": "bench", "pub_date": "2026-12-16T00:00:00Z",
            "url": f"{server.origin()}/linux-{platform.machine()}/{archive.name}",
            "signature": base64.b64encode(sig.read_bytes()).decode()}))
        size = archive.stat().st_size

        program = work / "apps" / "yeltos"
        lay_out(program, RUNNING, 0)

        ours, tools, growth = [], [], []
        for _ in range(args.rounds):
            # The usual tools: fetch the manifest and the archive, verify, unpack.
            got = work / "got"
            shutil.rmtree(got, ignore_errors=True)
            got.mkdir()
            t = timed(["curl", "-sSf", "--cacert", str(ca_cert), "-o", str(got / "latest.json"), manifest_url])
            m = json.loads((got / "latest.json").read_text())
            t0 = time.monotonic()
            (got / "archive.minisig").write_bytes(base64.b64decode(m["signature"]))
            t += time.monotonic() - t0
            t += timed(["curl", "-sSf", "--cacert", str(ca_cert), "-o", str(got / "archive.tar.gz"), m["url"]])
            t += timed(["minisign", "-V", "-q", "-p", str(work / "k.pub"), "-m", str(got / "archive.tar.gz"),
                        "-x", str(got / "archive.minisig")])
            (got / "out").mkdir()
            t += timed(["tar", "-xzf", str(got / "archive.tar.gz"), "-C", str(got / "out")])
            tools.append(t)

            done = subprocess.run([str(tool), manifest_url, str(ca_cert), pubkey, str(program), RUNNING],
                                  check=True, capture_output=True, text=True)
            r = json.loads(done.stdout)
            ours.append(r["total_s"])
            growth.append((r["rss_peak_kb"] - r["rss_before_kb"]) * 1024 / size)
            print(f"round: facility {r['total_s']:.3f} s (check {r['check_s']:.3f}, download+verify "
                  f"{r['download_verify_s']:.3f}, install {r['install_s']:.3f}), tools {t:.3f} s, "
                  f"peak growth {growth[-1]:.3f} x archive", flush=True)

        o, b = statistics.median(ours), statistics.median(tools)
        print(f"archive {size / (1 << 20):.1f} MiB; facility median {o:.3f} s; curl+minisign+tar median {b:.3f} s; "
              f"ratio {o / b:.2f} (goal <= 1.5); peak RSS growth {max(growth):.3f} x archive (goal <= 1.2)")
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
