#!/usr/bin/env bash
# The whole suite built with AddressSanitizer, LeakSanitizer and UBSan, no
# recovery: any report fails its test. The sanitizer options are the asan test
# preset's environment (CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
preset_configure asan -DRULE_MIGRATION_WERROR=ON
preset_build asan -j "$(nproc)"
preset_test asan -j "$(nproc)"
