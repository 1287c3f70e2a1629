#!/usr/bin/env bash
# Refuses loader code that not every core of the family runs: any instruction
# outside the base set of MIPS32 Release 2 that a 24K core has. Every
# instruction is disassembled and looked up in the list below, so an ASE
# instruction (DSP's lwx and lbux, MT, SmartMIPS, MIPS-3D, MSA ...), floating
# point (these cores have no FPU), MIPS16e or microMIPS code and any word that
# is no instruction at all are refused alike.
#
# usage: check_instruction_set.sh [--image DIR] [OBJECT ...]
#   OBJECT       a target object: the code of every section, and its ELF
#                header and ABI flags, which must name MIPS32 (Release 2 or
#                the first) with no ASE and no compressed instruction set;
#   --image DIR  the image build's output: loader.bin's code, as long as
#                loader.map gives the .text output section.
# Names every refused instruction (file, section, address, word, instruction)
# on stderr and exits 1 when there is any; exits 2 on a usage error.
set -euo pipefail

cross=${CROSS_COMPILE-mips-linux-gnu-}

# As objdump names them with -M no-aliases, where nop, ssnop and ehb are sll,
# b is beq, bal is bgezal and rotr is ror. Left out besides: pause (newer than
# the 24K core), EJTAG's deret and sdbbp, and coprocessors 1 to 3.
allowed="add addi addiu addu and andi beq beql bgez bgezal bgezall bgezl bgtz bgtzl
  blez blezl bltz bltzal bltzall bltzl bne bnel break cache clo clz di div divu ei eret
  ext ins j jal jalr jalr.hb jr jr.hb lb lbu lh lhu ll lui lw lwl lwr madd maddu mfc0
  mfhi mflo movn movz msub msubu mtc0 mthi mtlo mul mult multu negu nor or ori pref
  rdhwr rdpgpr ror rorv sb sc seb seh sh sll sllv slt slti sltiu sltu sra
  srav srl srlv sub subu sw swl swr sync synci syscall teq teqi tge tgei tgeiu tgeu
  tlbp tlbr tlbwi tlbwr tlt tlti tltiu tltu tne tnei wait wrpgpr wsbh xor xori"

usage() {
  echo "check_instruction_set: $*" >&2
  echo "usage: check_instruction_set.sh [--image DIR] [OBJECT ...]" >&2
  exit 2
}

refused=0
refuse() {
  echo "check_instruction_set: $*" >&2
  refused=1
}

# objdump's listing on stdin; every instruction must be one 32-bit word with
# a listed name. The sections are named by the listing, or all as the second
# argument.
check_listing() {
  awk -v file="$1" -v section="${2-}" -v allowed="$allowed" '
    BEGIN {
      n = split(allowed, names, " ")
      for (i = 1; i <= n; i++) known[names[i]] = 1
      named = section != ""
    }
    /^Disassembly of section / && !named { section = substr($4, 1, length($4) - 1) }
    /^ *[0-9a-f]+:\t/ {
      split($0, field, "\t")
      word = field[2]
      gsub(/ /, "", word)
      split(field[3], name, " ")
      address = field[1]
      gsub(/[ :]/, "", address)
      if (length(word) != 8 || word ~ /[^0-9a-f]/ || !(name[1] in known)) {
        printf "check_instruction_set: %s: %s+0x%s: %s %s %s\n", file, section,
          address, word, field[3], field[4] > "/dev/stderr"
        refused = 1
      }
    }
    END { exit refused }'
}

check_object() {
  local object=$1 header flags
  header=$("${cross}readelf" -h -A -- "$object") || { refuse "$object: not an ELF object"; return; }
  flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
  case "$flags" in
    *mips16* | *micromips*) refuse "$object: built for a compressed instruction set ($flags)" ;;
  esac
  case "$(sed -n 's/^ISA: *//p' <<<"$header")" in
    MIPS32 | MIPS32r2) ;;
    *) refuse "$object: not MIPS32 Release 2 code ($(sed -n 's/^ISA: *//p' <<<"$header"))" ;;
  esac
  # The ABI flags list the ASEs one a line up to FLAGS 1; "None" when there is none.
  local ases
  ases=$(sed -n '/^ASEs:/,/^FLAGS 1:/{/^ASEs:/d;/^FLAGS 1:/d;s/^[[:space:]]*//;p}' <<<"$header" | paste -sd, -)
  [ "$ases" = None ] || refuse "$object: built with ASEs: ${ases:-none recorded}"
  "${cross}objdump" -d -z -M no-aliases -- "$object" | check_listing "$object" || refused=1
}

check_image() {
  local folder=$1 code_length
  [ -f "$folder/loader.bin" ] && [ -f "$folder/loader.map" ] ||
    usage "$folder holds no loader.bin and loader.map"
  code_length=$(awk '/^\.text / { print $3; exit }' "$folder/loader.map")
  [ -n "$code_length" ] || usage "$folder/loader.map gives no .text output section"
  "${cross}objdump" -D -z -b binary -m mips:isa32r2 -EB -M no-aliases \
    --stop-address="$code_length" -- "$folder/loader.bin" |
    check_listing "$folder/loader.bin" code || refused=1
}

[ $# -gt 0 ] || usage "nothing to check"
while [ $# -gt 0 ]; do
  case "$1" in
    --image)
      [ $# -ge 2 ] || usage "--image needs a folder"
      check_image "$2"
      shift 2
      ;;
    --) shift; for object; do check_object "$object"; done; break ;;
    -*) usage "unknown option '$1'" ;;
    *) check_object "$1"; shift ;;
  esac
done
exit "$refused"
