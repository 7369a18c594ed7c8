#!/usr/bin/env bash
# Cross build for 64-bit Arm Linux with warnings as errors, a check that the
# program really is an aarch64 ELF file, and the whole suite under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
preset_configure aarch64 -DRULE_MIGRATION_WERROR=ON
preset_build aarch64 -j "$(nproc)"

. scripts/lib/checks.sh
check_aarch64_elf build/aarch64/rule-migration

preset_test aarch64 -j "$(nproc)"
