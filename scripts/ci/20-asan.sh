#!/usr/bin/env bash
# The whole suite built with AddressSanitizer, LeakSanitizer and UBSan, no
# recovery: any report fails its test. The sanitizer options are the asan test
# preset's environment (CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset asan -DRULE_MIGRATION_WERROR=ON
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"
