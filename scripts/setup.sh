#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine (as root) to build and test Kelvo for PC.
# Idempotent: packages already present and a dlmalloc source already taken are left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The private arena's source lives outside the repository; the build looks for it here.
DLMALLOC_DIR=${KELVO_DLMALLOC_DIR:-/usr/local/share/kelvo-deps}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=$(cat "$here"/packages.d/*.txt | sed -e 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -s "$DLMALLOC_DIR/dlmalloc.c" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # Only the one file is taken out of the package; emscripten itself is never installed.
  (cd "$tmp" && apt-get download emscripten >/dev/null 2>&1 || { as_root apt-get update -qq && apt-get download emscripten >/dev/null; })
  as_root mkdir -p "$DLMALLOC_DIR"
  dpkg-deb --fsys-tarfile "$tmp"/emscripten_*.deb | tar -x -O ./usr/share/emscripten/system/lib/dlmalloc.c > "$tmp/dlmalloc.c"
  grep -q 'Version 2.8.6' "$tmp/dlmalloc.c"
  as_root install -m 0644 "$tmp/dlmalloc.c" "$DLMALLOC_DIR/dlmalloc.c"
fi
echo "setup: packages and dlmalloc source ready"
