#!/usr/bin/env bash
# The tests that run the real program (through test_support::run_program) once
# more, with the program under valgrind memcheck: any memory error or any
# definitely lost block makes it exit 99, which fails its test. The tests that
# call the functions in-process are not wrapped and just run again.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
preset_configure default -DRULE_MIGRATION_WERROR=ON
preset_build default -j "$(nproc)"

logs="$PWD/build/default/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
# One log per run of the program; they prove that valgrind really ran.
export RULE_MIGRATION_TEST_WRAPPER="valgrind;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite;--quiet;--log-file=$logs/%p.log"
# GLib's slice allocator would hide blocks from memcheck.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

status=0
preset_test default -j "$(nproc)" || status=$?

runs=$(find "$logs" -name '*.log' | wc -l)
echo "valgrind ran the program $runs times"
for log in "$logs"/*.log; do
  [ -s "$log" ] && { echo "--- $log"; cat "$log"; }
done
if [ "$runs" -eq 0 ]; then
  echo "no run of the program went through valgrind" >&2
  exit 1
fi
exit "$status"
