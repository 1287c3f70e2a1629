#!/usr/bin/env bash
# Builds the image file for one kernel:
#   1. compresses the kernel into an LZMA-alone stream (lzma_pack);
#   2. links the loader at its link address with the stream behind its strings;
#   3. writes loader.bin, the bytes from the link address to the image's end;
#   4. wraps loader.bin into loader.elf, one segment at the kernel load address.
#
# usage: build_image.sh --kernel FILE --out DIR --objects DIR --packer TOOL
#                       [--lc N] [--lp N] [--pb N] [--dictionary BYTES]
#
# --objects is the folder of the loader's target objects (every *.o beneath
# it is linked), --packer the lzma_pack tool. CROSS_COMPILE names the MIPS
# tools (default mips-linux-gnu-). Writes loader.bin, loader.elf and the link
# map loader.map into --out, all three or none: a refused or failed build
# leaves what was there before.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
cross=${CROSS_COMPILE-mips-linux-gnu-}

fail() {
  echo "build_image: $*" >&2
  exit 1
}

usage() {
  echo "build_image: $*" >&2
  echo "usage: build_image.sh --kernel FILE --out DIR --objects DIR --packer TOOL" \
    "[--lc N] [--lp N] [--pb N] [--dictionary BYTES]" >&2
  exit 2
}

kernel="" out="" objects_dir="" packer=""
lc=1 lp=2 pb=2 dictionary=8388608
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage "$1 needs a value"
  case "$1" in
    --kernel) kernel=$2 ;;
    --out) out=$2 ;;
    --objects) objects_dir=$2 ;;
    --packer) packer=$2 ;;
    --lc) lc=$2 ;;
    --lp) lp=$2 ;;
    --pb) pb=$2 ;;
    --dictionary) dictionary=$2 ;;
    *) usage "unknown option '$1'" ;;
  esac
  shift 2
done
[ -n "$kernel" ] || fail "no kernel given (make image KERNEL=path/to/kernel.bin)"
[ -n "$out" ] || usage "--out is missing"
[ -n "$objects_dir" ] || usage "--objects is missing"
[ -n "$packer" ] || usage "--packer is missing"
[ -x "$packer" ] || fail "packing tool '$packer' is missing; build the host tools first"
[ -d "$objects_dir" ] || fail "no target objects in '$objects_dir'; build the target first"
# Absolute paths from here on, so no tool takes one for an option.
objects_dir=$(cd -- "$objects_dir" && pwd)

objects=()
while IFS= read -r -d '' object; do
  objects+=("$object")
done < <(find "$objects_dir" -name '*.o' -print0 | sort -z)
[ ${#objects[@]} -gt 0 ] || fail "no target objects in '$objects_dir'; build the target first"

mkdir -p -- "$out"
work=$(cd -- "$(mktemp -d "$out/.loader-build.XXXXXX")" && pwd)
trap 'rm -rf -- "$work"' EXIT

# 1. The stream. The packing tool checks the kernel and the properties.
"$packer" --lc "$lc" --lp "$lp" --pb "$pb" --dictionary "$dictionary" \
  -- "$kernel" "$work/kernel.lzma" || exit 1

# 2. The loader at its link address. The stream's object gets no alignment of
# its own, so it begins at the first byte after the strings.
(cd "$work" && "${cross}objcopy" -I binary -O elf32-tradbigmips -B mips \
  --rename-section .data=.kernel_stream,alloc,load,readonly,data,contents \
  --set-section-alignment .kernel_stream=1 kernel.lzma kernel_stream.o)

preprocess() {
  # -undef: the compiler would otherwise define "mips" inside OUTPUT_ARCH.
  "${cross}gcc" -E -P -undef -x assembler-with-cpp -I "$top" -o "$2" "$1"
}
preprocess "$here/loader.ld" "$work/loader.ld"
preprocess "$here/image_file.ld" "$work/image_file.ld"

# Linked from the work folder, so the map names the stream's object plainly.
(cd "$work" && "${cross}ld" -EB --gc-sections --orphan-handling=error -T loader.ld \
  -Map loader.map -o loader_linked.elf "${objects[@]}" kernel_stream.o) \
  || fail "the loader could not be linked"

# 3. loader.bin: the image at its link address, no more.
"${cross}objcopy" -O binary "$work/loader_linked.elf" "$work/loader.bin"
chmod a-x "$work/loader.bin"

# 4. The image file. objcopy names the blob's symbols after the file name as
# given, hence the bare name in the work folder: _binary_loader_bin_*.
(cd "$work" && "${cross}objcopy" -I binary -O elf32-tradbigmips -B mips \
  --rename-section .data=.text,alloc,load,readonly,code,contents loader.bin loader_bin.o)
"${cross}ld" -EB -z max-page-size=0x1000 -T "$work/image_file.ld" \
  -o "$work/loader.elf" "$work/loader_bin.o"

# The memory plan, from the link.
declare -A address=()
while read -r value _ name; do
  address[$name]=$((0x${value: -8}))
done < <("${cross}nm" "$work/loader_linked.elf")
for name in kernel_load_address startup stream_start image_end zero_area_start zero_area_end stack_top \
  decoder_workspace; do
  [ -n "${address[$name]-}" ] || fail "the link defines no $name"
done
read -r code_size < <("${cross}size" -A "$work/loader_linked.elf" | awk '$1 == ".text" { print $2 }')

# The kernel's length as the stream's header holds it (little-endian).
kernel_length=$(od -An -tu4 --endian=little -j 5 -N 4 "$work/kernel.lzma")
kernel_length=$((kernel_length))
kernel_load=${address[kernel_load_address]}
link_address=${address[startup]}
image_length=$((address[image_end] - link_address))
stream_length=$((address[image_end] - address[stream_start]))
strings_length=$((address[stream_start] - link_address - code_size))
[ "$(stat -c %s -- "$work/loader.bin")" -eq "$image_length" ] \
  || fail "loader.bin is not the image from the link address to its end"
# The decoder's workspace length, as the loader counts it. lc and lp passed
# the packing tool: decimal, in range.
read -r base_words literal_words < <(printf '%s\n' '#include "loader/decoder_workspace.h"' \
  'DECODER_BASE_PROBABILITY_WORDS DECODER_LITERAL_CODER_WORDS' | "${cross}gcc" -E -P -I "$top" -)
workspace_end=$((address[decoder_workspace] + 4 * (base_words + (literal_words << (10#$lc + 10#$lp)))))

mv -f -- "$work/loader.map" "$out/loader.map"
mv -f -- "$work/loader.bin" "$out/loader.bin"
mv -f -- "$work/loader.elf" "$out/loader.elf"

hex() { printf '0x%08x' "$1"; }
echo "image: $out/loader.elf, $out/loader.bin (map: $out/loader.map)"
printf '  kernel         %s - %s  %d bytes, unpacked\n' "$(hex "$kernel_load")" \
  "$(hex $((kernel_load + kernel_length)))" "$kernel_length"
printf '  loader image   %s - %s  %d bytes (code %d, strings %d)\n' \
  "$(hex "$link_address")" "$(hex "${address[image_end]}")" "$image_length" \
  "$code_size" "$strings_length"
printf '  stream         %s - %s  %d bytes (lc %d, lp %d, pb %d, dictionary %d)\n' \
  "$(hex "${address[stream_start]}")" "$(hex "${address[image_end]}")" \
  "$stream_length" "$lc" "$lp" "$pb" "$dictionary"
printf '  zero area      %s - %s\n' "$(hex "${address[zero_area_start]}")" \
  "$(hex "${address[zero_area_end]}")"
printf '  stack top      %s\n' "$(hex "${address[stack_top]}")"
printf '  workspace end  %s  (the RAM the board needs)\n' "$(hex "$workspace_end")"
