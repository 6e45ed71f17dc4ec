#!/usr/bin/env bash
# Builds the test build of the shell and opens it on the local stand-in of the
# hosted application (http://127.0.0.1:47613), so the shell can be seen
# working on a machine without network. Needs a desktop session (or Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build-only

BUILD="${YELT_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja
cmake --build "$BUILD" -j"$(nproc)" --target yeltos-test

python3 tests/e2e/standin.py --actions win_state,badge,notify --frame &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
sleep 0.5
"$BUILD/src/lib/yeltos-test"
