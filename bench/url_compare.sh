#!/usr/bin/env bash
# Times our URL parser against ada in one run: builds url_bench with the ada
# sources in ADA_DIR into a build folder of its own (default: a temporary
# one) and runs it. Extra arguments go to url_bench (--rounds N, --batch-ms MS).
# Usage: bench/url_compare.sh ADA_DIR [BUILD_DIR] [-- url_bench arguments]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 ADA_DIR [BUILD_DIR] [-- url_bench arguments]" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ADA_DIR="$(cd "$1" && pwd)"
shift
BUILD=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  BUILD="$1"
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
if [ -z "$BUILD" ]; then
  BUILD="$(mktemp -d)"
  trap 'rm -rf "$BUILD"' EXIT
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DYELT_ADA_DIR="$ADA_DIR" >/dev/null
cmake --build "$BUILD" --target url_bench >/dev/null
"$BUILD/bench/url_bench" "$@"
