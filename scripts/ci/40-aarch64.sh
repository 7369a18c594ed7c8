#!/usr/bin/env bash
# Cross build for 64-bit Arm Linux with warnings as errors, a check that the
# program really is an aarch64 ELF file, and the whole suite under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
preset_configure aarch64 -DRULE_MIGRATION_WERROR=ON
preset_build aarch64 -j "$(nproc)"

program=build/aarch64/rule-migration
# ELF magic, then e_ident[EI_CLASS] (2: 64-bit) and e_ident[EI_DATA]
# (1: little-endian), then e_machine at offset 18 (183, EM_AARCH64).
magic=$(od -An -tx1 -N4 "$program" | tr -d ' \n')
class_data=$(od -An -tu1 -j4 -N2 "$program" | tr -s ' ' | sed 's/^ //')
machine=$(od -An -tu2 --endian=little -j18 -N2 "$program" | tr -d ' \n')
if [ "$magic" != 7f454c46 ] || [ "$class_data" != "2 1" ] || [ "$machine" != 183 ]; then
  echo "$program is no 64-bit little-endian aarch64 ELF file" \
       "(magic $magic, class/data $class_data, machine $machine)" >&2
  exit 1
fi
echo "$program: ELF 64-bit little-endian, machine 183 (aarch64)"

preset_test aarch64 -j "$(nproc)"
