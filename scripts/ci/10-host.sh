#!/usr/bin/env bash
# Host build with warnings as errors, and the whole suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
preset_configure default -DRULE_MIGRATION_WERROR=ON
preset_build default -j "$(nproc)"
preset_test default -j "$(nproc)"
