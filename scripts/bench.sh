#!/usr/bin/env bash
# `make bench`: what a board spends on the boot, for the shipped build and for
# the decoder built at plain -O2, side by side, on two kernels:
#   generated  the sample kernel's code and generated padding, as long as a
#              real kernel (15,577,157 bytes);
#   toolchain  the sample kernel's code, then the cross toolchain's own MIPS
#              shared libraries: real code and data, as compressible as a
#              kernel.
# Each kernel is compressed once and built into one image per build. Every
# boot's unpacked kernel is checked byte by byte. The table gives, per output
# byte, the instructions of the LZMA SDK decoder's own functions (their code
# from the link map) and of the whole boot from the entry to the hand-over,
# with their ratios to the -O2 build; the code and string sizes; the boot's
# wall time with the coherence model on and off.
#
# usage: bench.sh BUILD_DIR [CANDIDATES]
# The Makefile has built the target objects, the host tools and the sample
# kernel into BUILD_DIR, and passes its decoder flags in TARGET_DECODER_FLAGS
# and itself in MAKE, which builds the other decoders.
# CANDIDATES names a file of other decoder flags to measure alike, one build a
# line: a name, then the flags; lines starting with # are left out.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd -- "${1:?usage: bench.sh BUILD_DIR [CANDIDATES]}" && pwd)
candidates=${2-}
cross=${CROSS_COMPILE-mips-linux-gnu-}
real_kernel_length=15577157
kernel_area_size=24772608

bench="$build/bench"
mkdir -p -- "$bench"
code="$build/sample_kernel/sample_kernel_code.bin"
boot_bench="$build/host/tests/e2e/boot_bench"
for needed in "$code" "$build/sample_kernel/pack_sample_kernel" "$boot_bench"; do
  [ -e "$needed" ] || { echo "bench: $needed is missing; run make bench" >&2; exit 1; }
done

# --- the kernels -----------------------------------------------------------------
generated="$bench/generated.bin"
padding=$((real_kernel_length - $(stat -c %s -- "$code") - 16))
[ -f "$generated" ] && [ "$(stat -c %s -- "$generated")" -eq "$real_kernel_length" ] ||
  "$build/sample_kernel/pack_sample_kernel" "$code" "$padding" "$generated"

# The shared libraries of the toolchain's C library and of its compiler: MIPS
# ELF files only (the compiler's folder holds host programs too), no links.
# The static archives are left out: they repeat the libraries' code and
# compress twice as well as a kernel.
toolchain="$bench/toolchain.bin"
libraries=()
for folder in "$(dirname -- "$("${cross}gcc" -print-file-name=libc.so.6)")" \
  "$(dirname -- "$("${cross}gcc" -print-libgcc-file-name)")"; do
  while IFS= read -r -d '' file; do
    # ELF, 32-bit, big-endian, machine 8 (MIPS).
    magic=$(od -An -tx1 -N 20 -- "$file" | tr -d ' \n')
    [[ $magic == 7f454c460102* && ${magic:36:4} == 0008 ]] && libraries+=("$file")
  done < <(find "$folder" -maxdepth 1 -type f -name '*.so*' -print0 | LC_ALL=C sort -z)
done
[ ${#libraries[@]} -gt 0 ] || { echo "bench: ${cross}gcc shows no MIPS shared libraries" >&2; exit 1; }
# The kernel begins with code, as a kernel does, not with an ELF header.
{ cat -- "$code" "${libraries[@]}" || [ $? -eq 141 ]; } | head -c "$kernel_area_size" >"$toolchain"

# --- the builds ----------------------------------------------------------------------
# "-O2" is the decoder as it was built before its flags were measured.
names=("-O2" shipped) flags=("" "${TARGET_DECODER_FLAGS-}") builds=("$bench/builds/O2" "$build")
if [ -n "$candidates" ]; then
  while read -r name rest; do
    [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
    names+=("$name") flags+=("$rest") builds+=("$bench/builds/$name")
  done <"$candidates"
fi
for i in "${!names[@]}"; do
  [ "${builds[$i]}" = "$build" ] && continue
  "${MAKE:-make}" -C "$top" --no-print-directory -s target-objects BUILD="${builds[$i]}" \
    TARGET_DECODER_FLAGS="${flags[$i]}" >"$bench/build.log" 2>&1 ||
    { cat "$bench/build.log" >&2; echo "bench: build '${names[$i]}' failed" >&2; exit 1; }
done

# Stands in for the packing tool in the image builds: the kernel's stream is
# made once, for every build.
packer="$bench/prepared_stream_packer"
printf '#!/bin/sh\nfor stream; do :; done\nexec cp -- "$BENCH_STREAM" "$stream"\n' >"$packer"
chmod +x -- "$packer"

now() { date +%s.%N; }
properties=(--lc "${LZMA_LC:-1}" --lp "${LZMA_LP:-2}" --pb "${LZMA_PB:-2}"
  --dictionary "${LZMA_DICT:-8388608}")

kernel_rows=() build_rows=()
for kernel_name in generated toolchain; do
  kernel="$bench/$kernel_name.bin"
  kernel_length=$(stat -c %s -- "$kernel")
  export BENCH_STREAM="$bench/$kernel_name.lzma"
  start=$(now)
  "$build/host/image/lzma_pack" "${properties[@]}" -- "$kernel" "$BENCH_STREAM" </dev/null \
    2>"$bench/pack.log" || { cat "$bench/pack.log" >&2; exit 1; }
  compress_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  stream_length=$(stat -c %s -- "$BENCH_STREAM")
  kernel_rows+=("$(printf '%-10s %10d %10d %6.2f %7s' "$kernel_name" "$kernel_length" "$stream_length" \
    "$(awk -v a="$kernel_length" -v b="$stream_length" 'BEGIN { print a / b }')" "$compress_seconds")")

  reference_decoder="" reference_boot=""
  for i in "${!names[@]}"; do
    out="$bench/images/${names[$i]#-}/$kernel_name"
    mkdir -p -- "$out"
    bash "$top/image/build_image.sh" --kernel "$kernel" --out "$out" --objects "${builds[$i]}/target" \
      --packer "$packer" "${properties[@]}" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
    read -r code_size strings_size < <(sed -n \
      's/^  loader image .*(code \([0-9]*\), strings \([0-9]*\))$/\1 \2/p' "$out.log")
    measured=$("$boot_bench" "$out" "$kernel")
    read -r decoder boot no_model_seconds <<<"$measured"
    model_seconds=-
    if [ "${names[$i]}" = shipped ]; then
      measured=$("$boot_bench" --coherence-model "$out" "$kernel")
      read -r _ _ model_seconds <<<"$measured"
    fi
    [ -n "$reference_decoder" ] || { reference_decoder=$decoder; reference_boot=$boot; }
    build_rows+=("$(awk -v kernel="$kernel_name" -v build="${names[$i]}" -v bytes="$kernel_length" \
      -v decoder="$decoder" -v boot="$boot" -v rd="$reference_decoder" -v rb="$reference_boot" \
      -v code="$code_size" -v strings="$strings_size" -v on="$model_seconds" -v off="$no_model_seconds" \
      'BEGIN { printf "%-10s %-20s %8.3f %6.3f %8.3f %6.3f %7.1f%% %6d %7d %6s %8.2f",
        kernel, build, decoder / bytes, decoder / rd, boot / bytes, boot / rb,
        100 * decoder / boot, code, strings, on, off }')")
    rm -f -- "$out/loader.elf" "$out/loader.bin"
  done
  rm -f -- "$BENCH_STREAM"
done

printf '%-10s %10s %10s %6s %7s\n' kernel bytes stream ratio "pack s"
printf '%s\n' "${kernel_rows[@]}"
echo
printf '%-10s %-20s %8s %6s %8s %6s %8s %6s %7s %6s %8s\n' kernel build decoder "/-O2" boot "/-O2" \
  "share" code strings "boot s" "no model"
printf '%s\n' "${build_rows[@]}"
echo "(decoder and boot: instructions per output byte in the LZMA SDK decoder's own"
echo " functions and from the entry to the hand-over; /-O2: the ratio to the -O2 build;"
echo " share: the decoder's part of the boot; boot s: the shipped build's boot with the"
echo " coherence model on, no model: with it off; pack s: the kernel's compression)"
echo "decoder flags shipped: ${TARGET_DECODER_FLAGS-}"
