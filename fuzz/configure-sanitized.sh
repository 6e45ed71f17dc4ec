#!/usr/bin/env bash
# Configures a build folder with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer for the whole tree, the fuzz targets included.
# The sanitizer step of scripts/test.sh (unit tests and corpus replays) and
# the short fuzzing run share one such folder, so the tree is built once.
# It builds without precompiled headers, so a file that leans on them for an
# include of its own fails here.
# Usage: fuzz/configure-sanitized.sh <build-dir>
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$1"
# The vptr check needs run-time type information from every library a program
# links, and WebKit's libraries are not built with it. fuzzer-no-link gives
# libFuzzer the coverage of the libraries under test.
SAN_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined"
SAN_FLAGS+=" -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_WERROR=ON -DYELT_TESTS=ON -DYELT_FUZZ=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" >/dev/null
