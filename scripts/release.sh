#!/usr/bin/env bash
# Makes a release of the shell for this machine's architecture: builds it,
# installs it into a program folder of its own, packs that folder as a .tar.gz,
# signs the archive with minisign and writes the update server's manifest.
#
#   scripts/release.sh --key SECRET_KEY [--out DIR] [--notes TEXT] [--url-base URL]
#                      [--installed FOLDER] [-- CMAKE_OPTIONS...]
#
# --key       the minisign secret key file of the update key pair; it never
#             enters the repository. minisign asks for its password.
# --out       where the archive, its signature and latest.json go
#             (default: build-release/out).
# --url-base  the https address the archive will be published under
#             (default: https://<YELT_UPDATE_HOST>/<YELT_RELEASE_FOLDER>/linux-<arch>).
# --installed pack this already installed program folder instead of building.
# Options after "--" go to the configure (deployment values such as
# -DYELT_UPDATE_HOST=...); they must match the release being replaced.
#
# The archive is checked against the public key the release carries before
# the manifest is written, so a release signed with the wrong key never
# reaches the server. Publish the archive first, then latest.json.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

key="" out="" notes="" url_base="" installed=""
BUILD="${YELT_RELEASE_BUILD_DIR:-$ROOT/build-release}"
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --installed) installed="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option: $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
if [ -z "$key" ] || [ ! -f "$key" ]; then
  echo "--key must name the minisign secret key file" >&2
  exit 2
fi
out="${out:-$BUILD/out}"
arch="$(uname -m)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYELT_TESTS=OFF "$@" >/dev/null
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
version="$(cache_value CMAKE_PROJECT_VERSION)"
pubkey="$(cache_value YELT_UPDATE_PUBKEY)"
url_base="${url_base:-https://$(cache_value YELT_UPDATE_HOST)/$(cache_value YELT_RELEASE_FOLDER)/linux-$arch}"
case "$url_base" in
  https://*) ;;
  *) echo "--url-base must be an https address, not $url_base" >&2; exit 2 ;;
esac

if [ -z "$installed" ]; then
  cmake --build "$BUILD" --target yeltos
  installed="$BUILD/stage/yeltos"
  rm -rf "$BUILD/stage"
  cmake --install "$BUILD" --prefix "$installed" --strip
fi
if [ ! -f "$installed/share/yeltos/program-folder" ] || [ ! -x "$installed/bin/yeltos" ]; then
  echo "$installed is not an installed program folder (bin/yeltos, share/yeltos/program-folder)" >&2
  exit 1
fi

mkdir -p "$out"
name="yeltos-$version-linux-$arch.tar.gz"
archive="$out/$name"
# The folder's contents at the archive's root, in a fixed order, owned by no one.
(cd "$installed" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort) >"$out/.entries"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-0}" \
    -C "$installed" -czf "$archive" -T "$out/.entries"
rm -f "$out/.entries"

# The trusted comment is the signed part of what latest.json says: installed
# programs take the archive only when it names exactly the manifest's version
# and their own platform, in this form.
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "yeltOS $version linux-$arch"
pubfile="$(mktemp)"
trap 'rm -f "$pubfile"' EXIT
printf '%s' "$pubkey" | base64 -d >"$pubfile"
if ! minisign -V -q -p "$pubfile" -m "$archive" -x "$archive.minisig"; then
  echo "the archive's signature does not match the release's update key (YELT_UPDATE_PUBKEY)" >&2
  exit 1
fi

python3 - "$out/latest.json" "$version" "$notes" "$url_base/$name" "$archive.minisig" <<'EOF'
import base64, datetime, json, sys
path, version, notes, url, sig = sys.argv[1:]
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "url": url,
    "signature": base64.b64encode(open(sig, "rb").read()).decode(),
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=1)
    f.write("\n")
EOF

echo "release $version for linux-$arch:"
echo "  $archive"
echo "  $out/latest.json"
echo "publish the archive at $url_base/$name, then latest.json beside it"
