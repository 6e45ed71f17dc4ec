#!/usr/bin/env python3
"""Page-call benchmark: the shell against a bare script message.

In the shell's main window (the test build, whose application origin is the
bench's loopback stand-in) the page calls win_state through the shell's
invoke function: the token check, the sender check, the permission tables,
the dispatcher and the trusted-caller rule included. The bare window of the
bench answers a script message handler with reply directly: the plainest
round trip in the same engine. Each run measures, for one program:

  sequential  10,000 calls in a row, each awaited before the next: the p50,
              p99 and mean round trip;
  burst       rounds of 1,000 calls fired without awaiting, then all awaited
              at once: calls answered per second, the median of the rounds
              (a round disturbed by the rest of the machine counts once);
  allocations heap allocations (malloc, calloc, realloc) made on the
              program's main thread per sequential call, counted by a
              preloaded counter (bench/malloc_count.c) read at two marks the
              page sets around the sequential calls.

Beside them it prints, per call during the bursts, the CPU time and the
sleeps of the program's main thread and of the main thread of the page's web
process, and judges the web process's CPU time. A faster side sleeps more
often waiting for the other, and each wake-up costs it CPU time, so the web
process's figure moves with the program's. The machine moves every figure
by a tenth or more from run to run: judge a small change over 15 runs.

The page is cross-origin isolated so the engine's timer resolves 20
microseconds. Both programs run several times, alternately, on a headless
desktop of the bench's own; the figures are medians over the runs.

Usage: bench/ipc_bench.py --shell BUILD/src/lib/yeltos-test
                          --bare BUILD/bench/bare_window
                          --counter BUILD/bench/libmalloc_count.so [--runs 5]
A benchmark, not a test.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import statistics
import sys
import subprocess
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import startup_bench as common  # noqa: E402

CALLS = 10000
WARMUP_CALLS = 300
BURST_CALLS = 1000
BURST_ROUNDS = 30
RESULT_TIMEOUT_S = 300
MARK_TIMEOUT_S = 10
# What bench/malloc_count.cpp answers to.
REPORT_SIGNAL = signal.SIGRTMIN + 8
GOAL_P50_RATIO = 1.2
GOAL_BURST_RATIO = 0.85
GOAL_ALLOC_RATIO = 2.0
GOAL_WEB_CPU_RATIO = 1.1

IPC_PAGE = f"""<!doctype html><meta charset="utf-8"><title>ipc</title><p>page-call benchmark</p>
<script>
const N = {CALLS}, WARM = {WARMUP_CALLS}, BURST = {BURST_CALLS}, ROUNDS = {BURST_ROUNDS};
const shell = window.__yeltShell;
const call = shell
  ? () => shell.invoke("win_state", {{}})
  : () => window.webkit.messageHandlers.bare.postMessage("win_state").then(JSON.parse);
const mark = (name) => fetch("/mark?" + name, {{method: "POST"}});
async function burst() {{
  const pending = new Array(BURST);
  const t0 = performance.now();
  for (let i = 0; i < BURST; i++) pending[i] = call();
  await Promise.all(pending);
  return performance.now() - t0;
}}
addEventListener("load", async () => {{
  for (let i = 0; i < WARM; i++) await call();
  const times = new Float64Array(N);
  let answer;
  await mark("before");
  for (let i = 0; i < N; i++) {{
    const t0 = performance.now();
    answer = await call();
    times[i] = performance.now() - t0;
  }}
  await mark("after");
  await burst();
  const rounds = [];
  await mark("burst");
  for (let r = 0; r < ROUNDS; r++) rounds.push(await burst());
  await mark("burst-end");
  await fetch("/results", {{method: "POST", body: JSON.stringify({{
    via: shell ? "shell" : "bare", isolated: self.crossOriginIsolated, answer,
    times: Array.from(times), rounds}})}});
}});
</script>
""".encode()


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[index]


def thread_cpu_s(pid):
    """CPU time of a process's initial thread, its main loop, in seconds, as
    the scheduler counts it (nanoseconds, where the tick count of stat would
    round to 10 ms)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return float("nan")


def thread_wakeups(pid):
    """How many times a process's initial thread has gone to sleep and been
    woken: each costs the engine a poll, a read and a dispatch."""
    try:
        with open(f"/proc/{pid}/task/{pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except (OSError, IndexError, ValueError):
        pass
    return float("nan")


def web_process(pid):
    """The engine's web content process started by the program."""
    for child in common._descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == "WebKitWebProces":
                    return child
        except OSError:
            continue
    return None


class Counter:
    """Reads the preloaded allocation counter of the running program at the
    page's marks, and the CPU time its main thread and the page's web
    process have spent."""

    def __init__(self, folder):
        self.file = pathlib.Path(folder) / "malloc-count"
        self.pid = None
        self.marks = {}
        self.cpu = {}

    def on_post(self, path, _body):
        if not path.startswith("/mark?") or self.pid is None:
            return
        name = path.split("?", 1)[1]
        web = web_process(self.pid)
        self.cpu[name] = (thread_cpu_s(self.pid), thread_cpu_s(web) if web else float("nan"),
                          thread_wakeups(self.pid),
                          thread_wakeups(web) if web else float("nan"))
        if name.startswith("burst"):
            return
        self.file.unlink(missing_ok=True)
        os.kill(self.pid, REPORT_SIGNAL)
        deadline = time.monotonic() + MARK_TIMEOUT_S
        while time.monotonic() < deadline:
            try:
                text = self.file.read_text()
            except OSError:
                text = ""
            if text.endswith("\n"):
                self.marks[name] = int(text)
                return
            time.sleep(0.001)
        raise RuntimeError("the allocation counter did not answer")


def ipc_trial(cmd, site, counter_lib):
    root = tempfile.mkdtemp(prefix="yelt-bench-")
    site.reset()
    counter = Counter(root)
    site.on_post = counter.on_post
    env = common.private_env(root)
    env["LD_PRELOAD"] = counter_lib
    env["MALLOC_COUNT_FILE"] = str(counter.file)
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
    counter.pid = proc.pid
    try:
        if not site.results_ready.wait(RESULT_TIMEOUT_S):
            raise RuntimeError(f"{cmd[0]}: no results")
        result = site.results
        times = sorted(result["times"])
        if "before" not in counter.marks or "after" not in counter.marks:
            raise RuntimeError(f"{cmd[0]}: the allocation marks were not read")
        allocs = (counter.marks["after"] - counter.marks["before"]) / len(times)
        burst_calls = BURST_CALLS * len(result["rounds"])
        spent = [(end - start) / burst_calls
                 for start, end in zip(counter.cpu["burst"], counter.cpu["burst-end"])]
        return {"via": result["via"], "isolated": result["isolated"], "answer": result["answer"],
                "p50_us": percentile(times, 0.50) * 1000.0,
                "p99_us": percentile(times, 0.99) * 1000.0,
                "mean_us": statistics.fmean(times) * 1000.0,
                "burst_per_s": statistics.median(BURST_CALLS * 1000.0 / ms
                                                 for ms in result["rounds"]),
                "allocs_per_call": allocs,
                "main_cpu_us": spent[0] * 1e6, "web_cpu_us": spent[1] * 1e6,
                "main_wakeups": spent[2], "web_wakeups": spent[3]}
    finally:
        site.on_post = None
        common.stop(proc)
        shutil.rmtree(root, ignore_errors=True)


KEYS = ("p50_us", "p99_us", "mean_us", "burst_per_s", "allocs_per_call", "main_cpu_us",
        "web_cpu_us", "main_wakeups", "web_wakeups")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--counter", required=True, help="BUILD/bench/libmalloc_count.so")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--port", type=int, default=common.APP_PORT,
                        help="the port of the build's YELT_TEST_APP_ORIGIN")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    common.ensure_desktop([os.path.abspath(__file__)] + sys.argv[1:])
    common.APP_PORT = args.port

    programs = {"shell": [os.path.abspath(args.shell)],
                "bare": [os.path.abspath(args.bare), "--ipc", common.app_url()]}
    counter_lib = os.path.abspath(args.counter)
    site = common.Site(IPC_PAGE, isolated=True)
    trials = {name: [] for name in programs}
    try:
        for _ in range(args.runs):
            for name, cmd in programs.items():
                trial = ipc_trial(cmd, site, counter_lib)
                if trial["via"] != name:
                    raise RuntimeError(f"{name}: the page took the {trial['via']} path")
                trials[name].append(trial)
    finally:
        site.close()

    figures = {name: {key: statistics.median(t[key] for t in ts) for key in KEYS}
               for name, ts in trials.items()}
    isolated = all(t["isolated"] for ts in trials.values() for t in ts)
    shell, bare = figures["shell"], figures["bare"]
    ratios = {"p50": shell["p50_us"] / bare["p50_us"],
              "burst": shell["burst_per_s"] / bare["burst_per_s"],
              "allocs": shell["allocs_per_call"] / max(bare["allocs_per_call"], 1e-9),
              "web_cpu": shell["web_cpu_us"] / bare["web_cpu_us"]}
    # Each shell run against the bare run beside it: a shared machine moves
    # both together, so the ratio of a pair is steadier than either figure.
    paired = {name: statistics.median(s[key] / max(b[key], 1e-9)
                                      for s, b in zip(trials["shell"], trials["bare"]))
              for name, key in (("p50", "p50_us"), ("burst", "burst_per_s"),
                                ("allocs", "allocs_per_call"), ("web_cpu", "web_cpu_us"))}
    print(f"page calls, medians of {args.runs} alternating runs"
          f"{'' if isolated else ' (WARNING: timer not fine-grained)'}: {CALLS} sequential, "
          f"{BURST_ROUNDS} bursts of {BURST_CALLS}")
    print(f"{'':8}{'p50 us':>10}{'p99 us':>10}{'mean us':>10}{'burst/s':>11}{'allocs/call':>13}"
          f"{'main CPU us':>13}{'page CPU us':>13}{'main wakes':>12}{'page wakes':>12}")
    for name in ("shell", "bare"):
        f = figures[name]
        print(f"{name:8}{f['p50_us']:10.1f}{f['p99_us']:10.1f}{f['mean_us']:10.1f}"
              f"{f['burst_per_s']:11.0f}{f['allocs_per_call']:13.1f}"
              f"{f['main_cpu_us']:13.1f}{f['web_cpu_us']:13.1f}"
              f"{f['main_wakeups']:12.3f}{f['web_wakeups']:12.3f}")
    print("(CPU time and sleeps per call during the bursts: the program's main thread, and "
          "the main thread of the page's web process)")
    verdict = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    print(f"sequential p50 shell/bare {ratios['p50']:.2f}, run by run {paired['p50']:.2f} "
          f"(goal <= {GOAL_P50_RATIO}: {verdict(ratios['p50'] <= GOAL_P50_RATIO)})")
    print(f"burst shell/bare {ratios['burst']:.2f}, run by run {paired['burst']:.2f} "
          f"(goal >= {GOAL_BURST_RATIO}: {verdict(ratios['burst'] >= GOAL_BURST_RATIO)})")
    print(f"allocations per call shell/bare {ratios['allocs']:.2f}, run by run "
          f"{paired['allocs']:.2f} (goal <= {GOAL_ALLOC_RATIO}: "
          f"{verdict(ratios['allocs'] <= GOAL_ALLOC_RATIO)})")
    print(f"page CPU per call shell/bare {ratios['web_cpu']:.2f}, run by run "
          f"{paired['web_cpu']:.2f} (goal <= {GOAL_WEB_CPU_RATIO}: "
          f"{verdict(ratios['web_cpu'] <= GOAL_WEB_CPU_RATIO)})")
    print(f"the shell answered {trials['shell'][0]['answer']!r}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"calls": CALLS, "burst_calls": BURST_CALLS, "burst_rounds": BURST_ROUNDS,
             "runs": args.runs, "figures": figures, "ratios": ratios, "paired_ratios": paired,
             "trials": trials},
            indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
