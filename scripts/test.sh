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

if [ -x fuzz/run-short.sh ]; then
  bash fuzz/run-short.sh "$BUILD-fuzz" 30
fi

mkdir -p "$BUILD/artifacts"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300
