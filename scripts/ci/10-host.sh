#!/usr/bin/env bash
# Host build with warnings as errors, and the whole suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default -DRULE_MIGRATION_WERROR=ON
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
