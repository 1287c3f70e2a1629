#!/usr/bin/env bash
# `make bench`: builds images of the sample kernel and of a generated payload
# as long as a real kernel (15,577,157 bytes), boots both on the emulated
# board and prints one table: the loader's code and string sizes and the
# stream from the image build's summary, the compression time, and
# the instructions executed per output byte while unpacking, with the boot's
# wall time with the coherence model on and off.
#
# usage: bench.sh BUILD_DIR
# The Makefile has built the target objects, the host tools and the sample
# kernel into BUILD_DIR.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd -- "${1:?usage: bench.sh BUILD_DIR}" && pwd)
real_kernel_length=15577157

bench="$build/bench"
mkdir -p -- "$bench"
sample="$build/sample_kernel/sample_kernel.bin"
code="$build/sample_kernel/sample_kernel_code.bin"
payload="$bench/payload.bin"
boot_bench="$build/host/tests/e2e/boot_bench"
for needed in "$sample" "$code" "$build/sample_kernel/pack_sample_kernel" "$boot_bench"; do
  [ -e "$needed" ] || { echo "bench: $needed is missing; run make bench" >&2; exit 1; }
done

# The payload: the sample kernel's code with as much padding as a real kernel
# is long; the generator makes it deterministic.
padding=$((real_kernel_length - $(stat -c %s -- "$code") - 16))
[ -f "$payload" ] && [ "$(stat -c %s -- "$payload")" -eq "$real_kernel_length" ] ||
  "$build/sample_kernel/pack_sample_kernel" "$code" "$padding" "$payload"

now() { date +%s.%N; }

rows=()
for name in sample payload; do
  kernel=$sample
  [ "$name" = payload ] && kernel=$payload
  out="$bench/$name"
  properties=(--lc "${LZMA_LC:-1}" --lp "${LZMA_LP:-2}" --pb "${LZMA_PB:-2}"
    --dictionary "${LZMA_DICT:-8388608}")
  # The compression alone, as the image build runs it.
  start=$(now)
  "$build/host/image/lzma_pack" "${properties[@]}" -- "$kernel" "$bench/$name.lzma" </dev/null 2>/dev/null
  compress_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  rm -f -- "$bench/$name.lzma"
  bash "$top/image/build_image.sh" --kernel "$kernel" --out "$out" \
    --objects "$build/target" --packer "$build/host/image/lzma_pack" \
    "${properties[@]}" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
  kernel_length=$(stat -c %s -- "$kernel")
  # The build's own summary gives the code, the strings and the stream.
  read -r code_size strings_size < <(sed -n \
    's/^  loader image .*(code \([0-9]*\), strings \([0-9]*\))$/\1 \2/p' "$out.log")
  read -r stream_length < <(sed -n 's/^  stream .*  \([0-9]*\) bytes (.*$/\1/p' "$out.log")
  read -r instructions per_byte model_on model_off < <("$boot_bench" "$out/loader.elf" "$kernel_length")
  ratio=$(awk -v a="$kernel_length" -v b="$stream_length" 'BEGIN { printf "%.2f", a / b }')
  rows+=("$(printf '%-8s %10d %10d %6s %8s %11d %7s %6d %8d %7s %9s' \
    "$name" "$kernel_length" "$stream_length" "$ratio" "$compress_seconds" \
    "$instructions" "$per_byte" "$code_size" "$strings_size" "$model_on" "$model_off")")
done

printf '%-8s %10s %10s %6s %8s %11s %7s %6s %8s %7s %9s\n' \
  kernel bytes stream ratio "pack s" instrs "/byte" code strings "boot s" "no model"
for row in "${rows[@]}"; do echo "$row"; done
echo "(pack s: the image build's compression; instrs: executed between"
echo " \"Decompressing kernel... \" and \"done!\"; boot s: the whole boot with the"
echo " coherence model on, no model: with it off; code and strings from the image build)"
