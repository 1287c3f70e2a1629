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
# --objects is the folder of the loader's target objects (the ones its
# objects.list names are linked), --packer the lzma_pack tool, which also
# checks the kernel and the numbers. CROSS_COMPILE names the MIPS tools (default mips-linux-gnu-).
#
# Writes loader.bin, loader.elf and the link map loader.map into --out, all
# three or none: a refused, failed or interrupted build (SIGINT, SIGTERM,
# SIGHUP) leaves OUT as it was, and makes OUT and its missing parents only
# once the new image is complete. Everything is made in a work folder of its
# own beside the outputs, the one thing this script ever removes.
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
top=$(cd -- "$here/.." && pwd)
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

# Absolute paths from here on, so that no tool takes one that begins with '-'
# for an option. Messages name OUT as it was given.
absolute() {
  case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$PWD" "$1" ;;
  esac
}
kernel=$(absolute "$kernel")
out_given=$out
out=$(absolute "$out")
objects_dir=$(absolute "$objects_dir")
packer=$(absolute "$packer")

[ -x "$packer" ] || fail "packing tool '$packer' is missing; build the host tools first"
object_list="$objects_dir/objects.list"
[ -f "$object_list" ] || fail "no target objects in '$objects_dir'; build the target first"
objects=()
while IFS= read -r object; do
  [ -f "$objects_dir/$object" ] || fail "target object '$objects_dir/$object' is missing; build the target first"
  objects+=("$objects_dir/$object")
done <"$object_list"
[ ${#objects[@]} -gt 0 ] || fail "no target objects in '$objects_dir'; build the target first"

# OUT and those of its parents that do not exist yet, outermost first; the
# work folder goes into the innermost folder that exists, so that every file
# moves into OUT by a rename.
outputs=(loader.map loader.bin loader.elf)
missing_folders=()
base=$out
while [ ! -e "$base" ] && [ ! -L "$base" ]; do
  missing_folders=("$base" "${missing_folders[@]}")
  base=$(dirname -- "$base")
done
if [ ! -d "$base" ]; then
  [ "$base" = "$out" ] || fail "OUT '$out_given' cannot be made: '$base' is not a folder"
  fail "OUT '$out_given' is not a folder"
fi
if [ ${#missing_folders[@]} -eq 0 ]; then
  for name in "${outputs[@]}"; do
    if { [ -e "$out/$name" ] || [ -L "$out/$name" ]; } && [ ! -f "$out/$name" ]; then
      fail "'$out_given/$name' is not a file; the build will not replace it"
    fi
  done
fi

# What the clean-up needs; only what this script made is ever removed.
work="" packer_pid="" installing=0 installed=0
made_folders=()

# Moves each old output aside before the new one goes in, so that a failure
# or a signal between the moves can put every old file back.
install_outputs() {
  installing=1
  for folder in "${missing_folders[@]}"; do
    if [ ! -d "$folder" ]; then
      mkdir -- "$folder"
      made_folders=("$folder" "${made_folders[@]}")
    fi
  done
  mkdir -- "$work/previous"
  for name in "${outputs[@]}"; do
    if [ -e "$out/$name" ] || [ -L "$out/$name" ]; then
      mv -T -- "$out/$name" "$work/previous/$name"
    fi
    mv -T -- "$work/$name" "$out/$name"
  done
  installed=1
  installing=0
}

# Judged by what lies where, not by how far install_outputs got: a signal can
# come between a move and the next line. Fails when an old file could not go
# back; it then stays in the work folder.
put_back_previous() {
  local status=0
  for name in "${outputs[@]}"; do
    if [ ! -e "$work/$name" ] && [ ! -L "$work/$name" ]; then
      mv -T -- "$out/$name" "$work/$name" || status=1
    fi
    if [ -e "$work/previous/$name" ] || [ -L "$work/previous/$name" ]; then
      mv -T -- "$work/previous/$name" "$out/$name" || status=1
    fi
  done
  for folder in "${made_folders[@]}"; do
    rmdir -- "$folder" || true
  done
  return $status
}

# Fails, keeping the work folder, when an old file could not be put back.
clean_up() {
  trap '' INT TERM HUP
  if [ "$installing" = 1 ] && ! put_back_previous; then
    echo "build_image: the previous files could not all be put back; they are in" \
      "'$work/previous'" >&2
    return 1
  fi
  if [ -n "$work" ]; then rm -rf -- "$work"; fi
}

# Ends the script by the signal it got, as a shell that had no trap would.
stop() {
  trap '' INT TERM HUP
  if [ -n "$packer_pid" ]; then
    kill -TERM "$packer_pid" 2>/dev/null || true
    wait "$packer_pid" 2>/dev/null || true
  fi
  if clean_up && [ "$installed" = 0 ]; then
    echo "build_image: stopped by SIG$1; '$out_given' is as it was" >&2
  fi
  trap - EXIT "$1"
  kill -s "$1" "$$"
  exit $((128 + $(kill -l "$1")))
}

trap clean_up EXIT
trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP

work=$(mktemp -d -- "$base/.loader-build.XXXXXX") ||
  fail "OUT '$out_given': no work folder can be made in '$base'"

# 1. The stream. The packing tool checks the kernel and the numbers. It runs
# in the background so that a signal reaches this script's trap at once.
"$packer" --lc "$lc" --lp "$lp" --pb "$pb" --dictionary "$dictionary" \
  -- "$kernel" "$work/kernel.lzma" &
packer_pid=$!
wait "$packer_pid" || exit 1
packer_pid=""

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

# The properties, the dictionary and the kernel's length as the stream's
# header holds them (little-endian): the summary tells what the loader and
# any other decoder will find there.
read -r -a header < <(od -An -v -tu1 -w13 -N13 -- "$work/kernel.lzma")
[ ${#header[@]} -eq 13 ] || fail "the stream is shorter than its 13-byte header"
header_lc=$((header[0] % 9))
header_lp=$((header[0] / 9 % 5))
header_pb=$((header[0] / 45))
header_dictionary=$((header[1] | header[2] << 8 | header[3] << 16 | header[4] << 24))
kernel_length=$((header[5] | header[6] << 8 | header[7] << 16 | header[8] << 24))
kernel_load=${address[kernel_load_address]}
link_address=${address[startup]}
image_length=$((address[image_end] - link_address))
stream_length=$((address[image_end] - address[stream_start]))
strings_length=$((address[stream_start] - link_address - code_size))
[ "$(stat -c %s -- "$work/loader.bin")" -eq "$image_length" ] \
  || fail "loader.bin is not the image from the link address to its end"
# The decoder's workspace length, as the loader counts it from the header.
read -r base_words literal_words < <(printf '%s\n' '#include "loader/decoder_workspace.h"' \
  'DECODER_BASE_PROBABILITY_WORDS DECODER_LITERAL_CODER_WORDS' | "${cross}gcc" -E -P -I "$top" -)
workspace_end=$((address[decoder_workspace] + 4 * (base_words + (literal_words << (header_lc + header_lp)))))

# The dictionary asked for passed the packing tool: plain decimal digits.
dictionary_note=""
[ "$header_dictionary" = "$dictionary" ] || dictionary_note=", asked $dictionary"

# The summary is written before anything moves: nothing can fail after the
# first file is in OUT but the moves themselves.
hex() { printf '0x%08x' "$1"; }
summary=$(
  echo "image: $out_given/loader.elf, $out_given/loader.bin (map: $out_given/loader.map)"
  printf '  kernel         %s - %s  %d bytes, unpacked\n' "$(hex "$kernel_load")" \
    "$(hex $((kernel_load + kernel_length)))" "$kernel_length"
  printf '  loader image   %s - %s  %d bytes (code %d, strings %d)\n' \
    "$(hex "$link_address")" "$(hex "${address[image_end]}")" "$image_length" \
    "$code_size" "$strings_length"
  printf '  stream         %s - %s  %d bytes (lc %d, lp %d, pb %d, dictionary %d%s)\n' \
    "$(hex "${address[stream_start]}")" "$(hex "${address[image_end]}")" \
    "$stream_length" "$header_lc" "$header_lp" "$header_pb" "$header_dictionary" "$dictionary_note"
  printf '  zero area      %s - %s\n' "$(hex "${address[zero_area_start]}")" \
    "$(hex "${address[zero_area_end]}")"
  printf '  stack top      %s\n' "$(hex "${address[stack_top]}")"
  printf '  workspace end  %s  (the RAM the board needs)\n' "$(hex "$workspace_end")"
)

install_outputs
printf '%s\n' "$summary"
