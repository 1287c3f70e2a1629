#!/usr/bin/env bash
# Installs what the project builds with on a Debian 12 machine, then fetches the
# LZMA SDK's C sources into .cache/lzma-sdk. Changes nothing when all is there.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The LZMA SDK release the loader is tested with. Its make-ups rest on this
# release's decoder internals, which loader/lzma_sdk_decoder.c checks.
tested_release=25.01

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

release=${LZMA_SDK_VERSION:-$tested_release}
if [[ ! $release =~ ^[0-9]+\.[0-9]+$ ]]; then
  echo "setup: LZMA_SDK_VERSION='$release' is no LZMA SDK release; name one like $tested_release" >&2
  exit 1
fi

# The upstream release of a Debian version: 1:25.01+dfsg-3 is 25.01.
upstream_release() {
  local version=${1#*:}
  version=${version%-*}
  echo "${version%%[+~]*}"
}

# Only a cache this step wrote has a VERSION file; another folder there is
# the user's and stays as it is.
if [ -d "$sdk" ]; then
  if [ ! -f "$sdk/VERSION" ]; then
    echo "setup: $sdk holds no VERSION file, so this step did not fetch it; move it away" \
      "to fetch the LZMA SDK, or name it with LZMA_SDK_DIR=" >&2
    exit 1
  fi
  cached=$(<"$sdk/VERSION")
  # The old fetch stays until the new one is complete.
  if [ "$(upstream_release "$cached")" != "$release" ]; then
    echo "setup: $sdk holds 7zip $cached, not LZMA SDK $release; fetching $release"
  elif [ ! -f "$sdk/C/LzmaDec.c" ] || [ ! -f "$sdk/C/LzmaEnc.c" ]; then
    echo "setup: $sdk holds no C/LzmaDec.c and C/LzmaEnc.c; fetching again"
  else
    exit 0
  fi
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

served=$(apt-cache "${apt_private[@]}" showsrc 7zip | awk '/^Version:/ { print $2 }' | sort -u)

# The Debian revisions of the release, newest first.
candidates=()
for version in $served; do
  [ "$(upstream_release "$version")" = "$release" ] || continue
  placed=0
  for i in "${!candidates[@]}"; do
    if dpkg --compare-versions "$version" gt "${candidates[$i]}"; then
      candidates=("${candidates[@]:0:$i}" "$version" "${candidates[@]:$i}")
      placed=1
      break
    fi
  done
  [ $placed -eq 1 ] || candidates+=("$version")
done

if [ ${#candidates[@]} -eq 0 ]; then
  served=${served//$'\n'/, }
  echo "setup: the Debian mirrors serve no 7zip of LZMA SDK $release, only: ${served:-none}" >&2
  if [ -z "${LZMA_SDK_VERSION:-}" ]; then
    echo "setup: the loader is tested with LZMA SDK $tested_release; to build with another" \
      "release, name it with LZMA_SDK_VERSION= or an unpacked SDK with LZMA_SDK_DIR=" >&2
  fi
  exit 1
fi

# A version the index lists may be gone from the mirror.
fetched=""
for version in "${candidates[@]}"; do
  rm -f "$work/download"/*
  if (cd "$work/download" && apt-get "${apt_private[@]}" source --download-only "7zip=$version" >"$work/source.log" 2>&1); then
    fetched=$version
    break
  fi
  echo "setup: 7zip $version could not be fetched, trying an older revision"
done
if [ -z "$fetched" ]; then
  echo "setup: no 7zip source package of LZMA SDK $release could be fetched" >&2
  exit 1
fi

orig=$(ls "$work/download"/7zip_*.orig.tar.*)
mkdir -p "$top/.cache"
new=$(mktemp -d "$sdk.new.XXXXXX")
old="$new.old"
trap 'rm -rf "$work" "$new" "$old"' EXIT
tar -C "$new" -xf "$orig" C DOC
echo "$fetched" >"$new/VERSION"
[ ! -d "$sdk" ] || mv "$sdk" "$old"
mv "$new" "$sdk" || { mv "$old" "$sdk"; exit 1; }
echo "setup: LZMA SDK $release from Debian's 7zip $fetched in $sdk"
if [ "$release" != "$tested_release" ]; then
  echo "setup: the loader is tested with LZMA SDK $tested_release, not $release"
fi
