#!/usr/bin/python3
"""Runs the end-to-end scenarios against the real shell binary.

    run_e2e.py --shell BUILD/src/lib/yeltos-test [--only NAME ...] [--artifacts DIR]
    run_e2e.py --list | --list-alone
    run_e2e.py --netns-check

Each scenario runs in a network namespace of its own (see netns.py); where
namespaces are not available the scenarios share this machine's loopback and
the output says so. --netns-check answers with its exit status whether
namespaces are available. One line per scenario, then "N passed, N failed"; the exit status is non-zero
when any scenario failed. Artifacts (screenshots, shell logs, what the stand-in
and the notification service recorded) go to $YELT_ARTIFACTS, else --artifacts,
else ./artifacts/e2e, one folder per scenario. YELT_E2E_KEEP=1 keeps each
scenario's private HOME.
"""

import argparse
import importlib
import os
import pathlib
import signal
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import netns  # noqa: E402
from harness import ALONE, SCENARIOS, Context  # noqa: E402
from session import HarnessError, ScenarioFailure, ScenarioSkipped  # noqa: E402

# The scenario files, each of one concern; their scenarios are listed in this order.
SCENARIO_FILES = (
    "scenarios_main_window",
    "scenarios_page_commands",
    "scenarios_hardening",
    "scenarios_navigation",
    "scenarios_downloads",
    "scenarios_login",
    "scenarios_update",
)

SCENARIO_TIMEOUT_S = 110
SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE: nothing ran here
INTERRUPTED_STATUS = 130
CHILD_STOP_S = 30  # a scenario told to stop tears its desktop down within this


class ScenarioTimeout(ScenarioFailure):
    pass


def _on_alarm(signum, frame):
    raise ScenarioTimeout(f"the scenario ran longer than {SCENARIO_TIMEOUT_S} s")


def _on_terminate(signum, frame):
    # Ending like Ctrl-C lets the running scenario tear its desktop down.
    raise KeyboardInterrupt(f"signal {signum}")


def load_scenarios():
    """Imports every scenario file, whose scenarios join harness.SCENARIOS; a scenario file beside
    this one that the list leaves out is an error, not a scenario that silently never runs."""
    here = pathlib.Path(__file__).resolve().parent
    unlisted = sorted({p.stem for p in here.glob("scenarios*.py")} - set(SCENARIO_FILES))
    if unlisted:
        raise SystemExit(f"scenario files not in run_e2e.SCENARIO_FILES: {', '.join(unlisted)}")
    for name in SCENARIO_FILES:
        importlib.import_module(name)


def run_one(name, fn, shell, artifacts):
    ctx = Context(name, shell, artifacts)
    t0 = time.monotonic()
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.alarm(SCENARIO_TIMEOUT_S)
    try:
        fn(ctx)
        outcome, detail = "PASS", ""
    except ScenarioSkipped as e:
        outcome, detail = "SKIP", str(e)
    except ScenarioFailure as e:
        outcome, detail = "FAIL", str(e)
    except HarnessError as e:
        outcome, detail = "FAIL", f"test environment: {e}"
    except Exception:  # a fault of the harness is reported like a failure, with its trace
        outcome, detail = "FAIL", "harness error:\n" + traceback.format_exc()
    finally:
        signal.alarm(0)
    took = time.monotonic() - t0
    print(f"{outcome} {name} ({took:.1f} s)", flush=True)
    for note in ctx.notes:
        print(f"    · {note}", flush=True)
    if detail:
        for line in detail.rstrip().splitlines():
            print(f"    {line}", flush=True)
    return outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shell", help="path of the yeltos-test binary")
    ap.add_argument("--only", action="append", default=[], metavar="NAME", help="run only this scenario")
    ap.add_argument("--artifacts", help="where screenshots and logs go (YELT_ARTIFACTS wins)")
    ap.add_argument("--list", action="store_true", help="print the scenario names and stop")
    ap.add_argument("--list-alone", action="store_true",
                    help="print the names of the scenarios that must run with no other test beside them")
    ap.add_argument("--netns-check", action="store_true",
                    help="exit 0 when scenarios can run in network namespaces here, else say why and exit 1")
    args = ap.parse_args()
    load_scenarios()

    if args.list or args.list_alone:
        for name, _ in SCENARIOS:
            if args.list or name in ALONE:
                print(name)
        return 0
    if args.netns_check:
        unshare, why = netns.prefix()
        if unshare is None:
            print(why)
            return 1
        return 0

    known = {name for name, _ in SCENARIOS}
    unknown = [n for n in args.only if n not in known]
    if unknown:
        print(f"unknown scenario(s): {', '.join(unknown)}", file=sys.stderr)
        return 2
    if not args.shell or not os.access(args.shell, os.X_OK):
        print(f"--shell must name the built yeltos-test binary (got {args.shell!r})", file=sys.stderr)
        return 2
    shell = str(pathlib.Path(args.shell).resolve())
    artifacts = pathlib.Path(os.environ.get("YELT_ARTIFACTS") or args.artifacts or "artifacts/e2e").resolve()
    artifacts.mkdir(parents=True, exist_ok=True)

    signal.signal(signal.SIGTERM, _on_terminate)
    chosen = [(n, f) for n, f in SCENARIOS if not args.only or n in args.only]
    if netns.inside():
        failure = netns.bring_up_loopback()
        if failure:
            print(f"cannot bring up loopback in the scenario's network namespace: {failure}", file=sys.stderr)
            return 1
        return outcome_status(run_here(chosen, shell, artifacts))
    unshare, why = netns.prefix()
    if unshare is None:
        print(f"network namespaces are not available here ({why}): the scenarios share this machine's "
              f"loopback, where their fixed ports collide with any other run", flush=True)
        counts = run_here(chosen, shell, artifacts)
    else:
        counts = run_isolated(chosen, unshare, shell, artifacts)
    passed, failed, _, interrupted = counts
    print(f"{passed} passed, {failed + interrupted} failed", flush=True)
    return outcome_status(counts)


def outcome_status(counts):
    passed, failed, skipped, interrupted = counts
    if interrupted:
        return INTERRUPTED_STATUS
    if failed:
        return 1
    return SKIP_STATUS if skipped and not passed else 0


def run_here(chosen, shell, artifacts):
    """Runs the scenarios one after another in this process: (passed, failed, skipped, interrupted)."""
    passed = failed = skipped = 0
    for name, fn in chosen:
        try:
            ok = run_one(name, fn, shell, artifacts)
        except KeyboardInterrupt:
            print(f"INTERRUPTED {name}", flush=True)
            return passed, failed, skipped, 1
        if ok == "PASS":
            passed += 1
        elif ok == "SKIP":
            skipped += 1
        else:
            failed += 1
    return passed, failed, skipped, 0


def run_isolated(chosen, unshare, shell, artifacts):
    """Runs each scenario in a process of its own in a fresh network namespace:
    (passed, failed, skipped, interrupted)."""
    env = dict(os.environ, **{netns.INSIDE_ENV: "1"})
    passed = failed = skipped = 0
    for name, _ in chosen:
        cmd = [*unshare, sys.executable, str(pathlib.Path(__file__).resolve()),
               "--shell", shell, "--artifacts", str(artifacts), "--only", name]
        # A session of its own: an interrupt reaches the scenario once, from here.
        child = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            status = child.wait()
        except KeyboardInterrupt:
            _stop(child)
            return passed, failed, skipped, 1
        if status == 0:
            passed += 1
        elif status == SKIP_STATUS:
            skipped += 1
        else:
            failed += 1
            if status != 1:
                print(f"FAIL {name}: its process ended with status {status}", flush=True)
    return passed, failed, skipped, 0


def _stop(child):
    """Lets an interrupted scenario tear its desktop down, then ends it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            child.send_signal(sig)
        except ProcessLookupError:
            return
        try:
            child.wait(timeout=CHILD_STOP_S)
            return
        except subprocess.TimeoutExpired:
            continue


if __name__ == "__main__":
    sys.exit(main())
