#!/usr/bin/env bash
# Builds every fuzz target (names ending in _fuzz, declared in fuzz/*.cmake)
# with clang, libFuzzer, ASan and UBSan, and runs each one for a short time.
# Usage: fuzz/run-short.sh <build-dir> [seconds per target, default 60]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$1"
SECONDS_PER_TARGET="${2:-60}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

bash "$ROOT/fuzz/configure-sanitized.sh" "$BUILD"
cmake --build "$BUILD" --target fuzz_all

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One target per core at a time: each run is single-threaded.
run_one() {
  local name="$1" exe="$2"
  local corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus" "$BUILD/fuzz-artifacts/$name"
  if [ -d "$ROOT/fuzz/corpus/$name" ]; then
    cp -n "$ROOT/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  local args=(-max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1
              -artifact_prefix="$BUILD/fuzz-artifacts/$name/")
  if [ -f "$ROOT/fuzz/$name.dict" ]; then
    args+=(-dict="$ROOT/fuzz/$name.dict")
  fi
  if ! "$exe" "${args[@]}" "$corpus" 2>"$BUILD/fuzz-artifacts/$name/log.txt"; then
    echo "!! $name found a failure; see $BUILD/fuzz-artifacts/$name/" >&2
    tail -50 "$BUILD/fuzz-artifacts/$name/log.txt" >&2
    return 1
  fi
  echo "== $name for ${SECONDS_PER_TARGET}s:" \
    $(grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/fuzz-artifacts/$name/log.txt")
}

export -f run_one
export ROOT BUILD SECONDS_PER_TARGET
status=0
grep -v '^[[:space:]]*$' "$BUILD/fuzz_targets.txt" |
  xargs -P "$(nproc)" -L 1 bash -c 'run_one "$0" "$1"' || status=1
exit $status
