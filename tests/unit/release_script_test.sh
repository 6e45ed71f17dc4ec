#!/usr/bin/env bash
# The release script packs an installed program folder, signs it with the key
# given and writes a manifest the updater accepts; with a key other than the
# one the release carries it stops before writing the manifest.
#   release_script_test.sh <source folder>
set -euo pipefail
ROOT="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/installed/bin" "$work/installed/share/yeltos" "$work/installed/share/applications"
printf '#!/bin/sh\necho 1.0.10\n' >"$work/installed/bin/yeltos"
chmod 755 "$work/installed/bin/yeltos"
cp "$ROOT/src/window_shell/updater/program-folder" "$work/installed/share/yeltos/program-folder"
printf '[Desktop Entry]\n' >"$work/installed/share/applications/yeltos.desktop"
minisign -G -f -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -G -f -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
pubkey="$(base64 -w0 "$work/release.pub")"

export YELT_RELEASE_BUILD_DIR="$work/build"
bash "$ROOT/scripts/release.sh" --installed "$work/installed" --key "$work/release.key" \
  --out "$work/out" --notes "고친 것" -- -DYELT_UPDATE_PUBKEY="$pubkey" >"$work/log" 2>&1 \
  || { cat "$work/log" >&2; fail "the release script failed"; }

arch="$(uname -m)"
archive="$work/out/yeltos-1.0.10-linux-$arch.tar.gz"
[ -f "$archive" ] || fail "no archive $archive"
entries="$(tar -tzf "$archive" | LC_ALL=C sort | tr '\n' ' ')"
[ "$entries" = "bin/ bin/yeltos share/ share/applications/ share/applications/yeltos.desktop share/yeltos/ share/yeltos/program-folder " ] \
  || fail "the archive holds: $entries"
minisign -V -q -p "$work/release.pub" -m "$archive" -x "$archive.minisig" || fail "the signature does not verify"
# What the updater holds the manifest to: this exact release for this platform.
comment="$(sed -n 's/^trusted comment: //p' "$archive.minisig")"
[ "$comment" = "yeltOS 1.0.10 linux-$arch" ] || fail "the signed trusted comment is: $comment"
python3 - "$work/out/latest.json" "$archive" "$arch" <<'PY' || fail "the manifest is not right"
import base64, json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
assert set(m) == {"version", "notes", "pub_date", "url", "signature"}, m
assert m["version"] == "1.0.10" and m["notes"] == "고친 것", m
assert m["url"] == f"https://releases.yeltos.kr/desktop/linux-{sys.argv[3]}/yeltos-1.0.10-linux-{sys.argv[3]}.tar.gz", m
assert base64.b64decode(m["signature"]) == open(sys.argv[2] + ".minisig", "rb").read()
PY

# Signed with a key the release does not carry: refused, and no manifest.
rm -rf "$work/out"
if bash "$ROOT/scripts/release.sh" --installed "$work/installed" --key "$work/other.key" \
     --out "$work/out" -- -DYELT_UPDATE_PUBKEY="$pubkey" >"$work/log" 2>&1; then
  fail "a release signed with another key was accepted"
fi
grep -q "does not match the release's update key" "$work/log" || { cat "$work/log" >&2; fail "refused for another reason"; }
[ ! -f "$work/out/latest.json" ] || fail "a manifest was written for a wrongly signed release"
echo "release script: packs, signs, describes, and refuses another key"
