#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs every test: unit tests,
# page tests in a real browser engine, end-to-end scenarios of the real shell
# under Xvfb, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD="${YELT_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja -DYELT_WERROR=ON
cmake --build "$BUILD" -j"$(nproc)"

# The unit tests and the fuzz corpora under ASan and UBSan, in the sanitized
# build that the short fuzzing run then reuses.
bash scripts/sanitizers.sh "$BUILD-fuzz"
if [ -x fuzz/run-short.sh ]; then
  bash fuzz/run-short.sh "$BUILD-fuzz" 30
fi

mkdir -p "$BUILD/artifacts"
log="$BUILD/artifacts/ctest.log"
set +e
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# The desktop tests skip themselves where Xvfb or the session bus is missing;
# the installer provides both, so a skip here means a broken set-up.
if [ "$status" -eq 0 ] && grep -q "\*\*\*Skipped\|(Skipped)" "$log"; then
  echo "some tests were skipped: the desktop test tools are missing" >&2
  exit 1
fi
exit "$status"
