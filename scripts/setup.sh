#!/usr/bin/env bash
# Installs what the project builds with on a Debian 12 machine, then fetches the
# LZMA SDK's C sources into .cache/lzma-sdk. Changes nothing when all is there.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  make cmake g++ clang libclang-rt-14-dev
  g++-mips-linux-gnu binutils-mips-linux-gnu
  googletest libgtest-dev
  liblzma-dev libunicorn-dev pkg-config
  xz-utils
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- LZMA SDK sources -------------------------------------------------------
sdk="$top/.cache/lzma-sdk"
# The Makefile passes the cache folder itself when the user named none.
if [ -n "${LZMA_SDK_DIR:-}" ] && [ "$(realpath -m -- "$LZMA_SDK_DIR")" != "$sdk" ]; then
  if [ ! -f "$LZMA_SDK_DIR/C/LzmaDec.c" ] || [ ! -f "$LZMA_SDK_DIR/C/LzmaEnc.c" ]; then
    echo "setup: LZMA_SDK_DIR='$LZMA_SDK_DIR' holds no C/LzmaDec.c and C/LzmaEnc.c" >&2
    exit 1
  fi
  exit 0
fi

if [ -f "$sdk/VERSION" ] && [ -f "$sdk/C/LzmaDec.c" ]; then
  exit 0
fi

# A private apt configuration: the machine's own Debian mirrors, asked for
# source packages, without touching the machine's sources or state.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/download"

mirrors=$(apt-cache policy 2>/dev/null | awk '
  /^ *[0-9]+ [a-z]+:\/\// { uri = $2; next }
  /release / && /o=Debian,/ && /l=Debian,/ { if (uri != "") print uri; uri = "" }
' | sort -u)
if [ -z "$mirrors" ]; then
  echo "setup: found no Debian mirror in this machine's apt configuration" >&2
  exit 1
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
options=""
[ -f "$keyring" ] && options="[signed-by=$keyring] "
for mirror in $mirrors; do
  for suite in unstable testing stable; do
    echo "deb-src ${options}${mirror} ${suite} main"
  done
done >"$work/sources.list"

apt_private=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/no-parts"
  -o "Dir::State=$work/state"
  -o "Dir::Cache=$work/cache"
  -o "Debug::NoLocking=1"
)

echo "setup: looking up the 7zip source package"
apt-get "${apt_private[@]}" update >"$work/update.log" 2>&1 || {
  cat "$work/update.log" >&2
  exit 1
}

# Newest first; a version the index lists may be gone from the mirror.
versions=$(apt-cache "${apt_private[@]}" showsrc 7zip | awk '/^Version:/ { print $2 }' | sort -u)
sorted=()
for v in $versions; do
  placed=0
  for i in "${!sorted[@]}"; do
    if dpkg --compare-versions "$v" gt "${sorted[$i]}"; then
      sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
      placed=1
      break
    fi
  done
  [ $placed -eq 1 ] || sorted+=("$v")
done

fetched=""
for v in "${sorted[@]}"; do
  rm -f "$work/download"/*
  if (cd "$work/download" && apt-get "${apt_private[@]}" source --download-only "7zip=$v" >"$work/source.log" 2>&1); then
    fetched=$v
    break
  fi
  echo "setup: 7zip $v could not be fetched, trying an older one"
done
if [ -z "$fetched" ]; then
  echo "setup: no 7zip source package could be fetched" >&2
  exit 1
fi

orig=$(ls "$work/download"/7zip_*.orig.tar.*)
rm -rf "$sdk.new"
mkdir -p "$sdk.new"
tar -C "$sdk.new" -xf "$orig" C DOC
echo "$fetched" >"$sdk.new/VERSION"
rm -rf "$sdk"
mv "$sdk.new" "$sdk"
echo "setup: LZMA SDK from 7zip $fetched in $sdk"
