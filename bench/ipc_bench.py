#!/usr/bin/env python3
"""Page-call round-trip benchmark: the shell against a bare script message.

In the shell's main window (the test build, whose application origin is the
bench's loopback stand-in) the page calls win_state through the shell's
invoke function 10,000 times in a row, each call awaited before the next:
the token check, the permission tables, the dispatcher and the trusted-caller
rule included. The bare window of the bench answers a script message handler
with reply directly: the plainest round trip in the same engine. The page is
cross-origin isolated so the engine's timer resolves 20 microseconds. Both run
several times, alternately, on a headless desktop of the bench's own.

Usage: bench/ipc_bench.py --shell BUILD/src/lib/yeltos-test
                          --bare BUILD/bench/bare_window [--runs 3]
A benchmark, not a test.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import startup_bench as common  # noqa: E402

CALLS = 10000
WARMUP_CALLS = 300
RESULT_TIMEOUT_S = 300
GOAL_P50_RATIO = 1.5

IPC_PAGE = f"""<!doctype html><meta charset="utf-8"><title>ipc</title><p>page-call benchmark</p>
<script>
const N = {CALLS}, WARM = {WARMUP_CALLS};
const shell = window.__yeltShell;
const call = shell
  ? () => shell.invoke("win_state", {{}})
  : () => window.webkit.messageHandlers.bare.postMessage("win_state").then(JSON.parse);
addEventListener("load", async () => {{
  for (let i = 0; i < WARM; i++) await call();
  const times = new Float64Array(N);
  let answer;
  for (let i = 0; i < N; i++) {{
    const t0 = performance.now();
    answer = await call();
    times[i] = performance.now() - t0;
  }}
  await fetch("/results", {{method: "POST", body: JSON.stringify({{
    via: shell ? "shell" : "bare", isolated: self.crossOriginIsolated, answer,
    times: Array.from(times)}})}});
}});
</script>
""".encode()


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[index]


def ipc_trial(cmd, site):
    root = tempfile.mkdtemp(prefix="yelt-bench-")
    site.reset()
    proc = common.launch(cmd, root)
    try:
        if not site.results_ready.wait(RESULT_TIMEOUT_S):
            raise RuntimeError(f"{cmd[0]}: no results")
        result = site.results
        times = sorted(result["times"])
        return {"via": result["via"], "isolated": result["isolated"], "answer": result["answer"],
                "p50_us": percentile(times, 0.50) * 1000.0,
                "p99_us": percentile(times, 0.99) * 1000.0,
                "mean_us": statistics.fmean(times) * 1000.0}
    finally:
        common.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--port", type=int, default=common.APP_PORT,
                        help="the port of the build's YELT_TEST_APP_ORIGIN")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    common.ensure_desktop([os.path.abspath(__file__)] + sys.argv[1:])
    common.APP_PORT = args.port

    programs = {"shell": [os.path.abspath(args.shell)],
                "bare": [os.path.abspath(args.bare), "--ipc", common.app_url()]}
    site = common.Site(IPC_PAGE, isolated=True)
    trials = {name: [] for name in programs}
    try:
        for _ in range(args.runs):
            for name, cmd in programs.items():
                trial = ipc_trial(cmd, site)
                if trial["via"] != name:
                    raise RuntimeError(f"{name}: the page took the {trial['via']} path")
                trials[name].append(trial)
    finally:
        site.close()

    figures = {name: {key: statistics.median(t[key] for t in ts)
                      for key in ("p50_us", "p99_us", "mean_us")}
               for name, ts in trials.items()}
    isolated = all(t["isolated"] for ts in trials.values() for t in ts)
    ratio = figures["shell"]["p50_us"] / figures["bare"]["p50_us"]
    print(f"{CALLS} sequential page calls per run, medians of {args.runs} alternating runs"
          f"{'' if isolated else ' (WARNING: timer not fine-grained)'}")
    print(f"{'':8}{'p50 us':>10}{'p99 us':>10}{'mean us':>10}")
    for name in ("shell", "bare"):
        f = figures[name]
        print(f"{name:8}{f['p50_us']:10.1f}{f['p99_us']:10.1f}{f['mean_us']:10.1f}")
    print(f"p50 ratio shell/bare {ratio:.2f} (goal <= {GOAL_P50_RATIO}); "
          f"the shell answered {trials['shell'][0]['answer']!r}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"calls": CALLS, "runs": args.runs, "figures": figures, "p50_ratio": ratio,
             "trials": trials}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
