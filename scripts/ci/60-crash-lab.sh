#!/usr/bin/env bash
# The crash lab (tests/crash_lab): every case of tests/crash_lab/cases in
# emulated guests on Debian's own kernels (no KVM needed), then the device
# flushes, bytes and sync calls of 1,000 rules on each file system (on the
# simulated NAND: commits, KiB programmed and erasures), the program against
# the per-file floor (tests/crash_lab/measure.sh). Guests at once:
# RULE_MIGRATION_LAB_JOBS, by default the machine's cores, at least 2 and at
# most 8. Downloads (kernels, busybox) are kept in RULE_MIGRATION_LAB_CACHE
# (default /var/cache/rule-migration-lab).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${RULE_MIGRATION_LAB_JOBS:-$(nproc)}
[ "$jobs" -ge 2 ] || jobs=2
[ "$jobs" -le 8 ] || jobs=8
started=$SECONDS
bash tests/crash_lab/run.sh -j "$jobs"
bash tests/crash_lab/measure.sh --no-build -j "$jobs"
echo "=== crash lab: $((SECONDS - started)) s with $jobs guests at once"
