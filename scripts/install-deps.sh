#!/usr/bin/env bash
# Installs everything the shell and its tests need from Debian's packages and
# the npm registry. Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq

# Build: toolchain (lld links the many test programs several times faster than
# the default linker) and the libraries the shell links.
build_pkgs=(
  build-essential cmake ninja-build pkg-config clang lld
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libarchive-dev
  libbrotli-dev libidn2-dev libpng-dev
)
# Tests: unit, fuzz and benchmark frameworks; a headless X server with a window
# manager, a private D-Bus, ip to bring up loopback in each end-to-end
# scenario's own network namespace, X tools to inspect windows, screenshots,
# xdg-open (the opener program the shell hands web addresses to), fonts for
# Korean text, the page-test browser, the release signing tool, openssl for
# the update tests' throwaway certificate authorities, curl for the download
# and update benchmarks, and the MIME database by which GIO picks the default
# application of a downloaded file.
test_pkgs=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  xvfb xauth openbox dbus dbus-x11 x11-utils xdotool imagemagick iproute2 xdg-utils
  python3 python3-gi gir1.2-glib-2.0
  fonts-noto-cjk fonts-dejavu-core
  chromium minisign openssl curl shared-mime-info
)

want=("${build_pkgs[@]}")
if [ "${1:-}" != "--build-only" ]; then
  want+=("${test_pkgs[@]}")
  # Node may come with the machine (newer than Debian's); take Debian's only when absent.
  command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "--build-only" ] && [ -f tests/page/package.json ]; then
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error)
fi
