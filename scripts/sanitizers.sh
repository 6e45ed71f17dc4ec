#!/usr/bin/env bash
# Builds the unit tests and the fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz/configure-sanitized.sh), then runs under
# them the unit tests and every fuzz target over its stored corpus, each input
# once. A memory error or undefined behaviour anywhere there fails the run.
# Usage: scripts/sanitizers.sh <build-dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$1"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

bash "$ROOT/fuzz/configure-sanitized.sh" "$BUILD"
cmake --build "$BUILD" -j"$(nproc)" --target unit_tests fuzz_all

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== unit tests under ASan and UBSan"
ctest --test-dir "$BUILD" -L unit --output-on-failure -j"$(nproc)" --timeout 300

echo "== fuzz corpora under ASan and UBSan"
status=0
empty="$(mktemp -d)"
trap 'rm -rf "$empty"' EXIT
while read -r name exe; do
  [ -n "$name" ] || continue
  corpus="$ROOT/fuzz/corpus/$name"
  [ -d "$corpus" ] || corpus="$empty"  # a target without a corpus still runs its empty input
  log="$BUILD/fuzz-replay-$name.log"
  if "$exe" -runs=0 "$corpus" >"$log" 2>&1; then
    echo "$name: $(find "$corpus" -type f | wc -l) inputs"
  else
    echo "!! $name failed on its corpus; see $log" >&2
    tail -40 "$log" >&2
    status=1
  fi
done < "$BUILD/fuzz_targets.txt"
exit $status
