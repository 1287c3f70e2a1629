#!/usr/bin/env bash
# Writes the fuzzer's seed streams into the folder given: LZMA-alone streams
# with their exact size in the header, for three splits of lc, lp and pb, and
# one that fills the whole kernel area.
# usage: write_seeds.sh FOLDER
set -euo pipefail

folder=$1
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kernel_area_size=$(( $(printf '%s\n' '#include "platform/board_constants.h"' KERNEL_AREA_SIZE \
  | gcc -E -P -x c -I "$top" -) ))

# xz writes "size unknown" and an end marker; the header gets the real size,
# so the loader stops at the size, as it does for the image build's streams.
# usage: seed NAME XZ_OPTIONS < PAYLOAD
seed() {
  local name=$1 options=$2 payload size field="" shift
  payload=$(mktemp)
  cat >"$payload"
  size=$(stat -c %s "$payload")
  for shift in 0 8 16 24 32 40 48 56; do
    field+=$(printf '\\%03o' $(( (size >> shift) & 255 )))
  done
  xz --format=lzma "--lzma1=$options" <"$payload" >"$payload.lzma"
  { head -c 5 "$payload.lzma"; printf "$field"; tail -c +14 "$payload.lzma"; } \
    >"$folder/$name.lzma"
  rm -f "$payload" "$payload.lzma"
}

mkdir -p "$folder"
for props in lc=0,lp=0,pb=0 lc=3,lp=0,pb=2 lc=0,lp=4,pb=4; do
  head -c 6000 "$top/loader/kernel_unpacking.cpp" | seed "$props" "preset=6,$props"
done
head -c "$kernel_area_size" /dev/zero | seed whole-kernel-area preset=6,lc=1,lp=2,pb=2
