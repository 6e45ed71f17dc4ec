#!/usr/bin/env bash
# Builds the shell and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build-only

BUILD="${YELT_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja -DYELT_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target yeltos
exec "$BUILD/src/lib/yeltos"
