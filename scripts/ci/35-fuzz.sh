#!/usr/bin/env bash
# libFuzzer: builds the fuzz preset (clang, ASan + UBSan), runs every kept
# regression input and seed once through CTest, then fuzzes each target for a
# bounded time (FUZZ_SECONDS, at least 60). Any finding — a failed check, a
# crash, a leak, a timeout or running out of memory — fails the stage and
# leaves the input under build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/presets.sh
seconds=${FUZZ_SECONDS:-60}
[ "$seconds" -ge 60 ] || { echo "FUZZ_SECONDS must be at least 60" >&2; exit 2; }

preset_configure fuzz -DRULE_MIGRATION_WERROR=ON
preset_build fuzz -j "$(nproc)"
preset_test fuzz

# The fuzz test preset's sanitizer settings.
mapfile -t fuzz_environment < <(preset_environment fuzz)
export "${fuzz_environment[@]}"
findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"
for target in convert rekey; do
  # New inputs go to a scratch corpus; the committed seeds are only read.
  work="$PWD/build/fuzz/corpus/$target"
  mkdir -p "$work"
  echo "--- fuzzing ${target}_fuzzer for ${seconds}s"
  build/fuzz/fuzz/${target}_fuzzer \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -close_fd_mask=1 -print_final_stats=1 \
    -dict="fuzz/$target.dict" -artifact_prefix="$findings/$target-" \
    "$work" "fuzz/corpus/$target" "fuzz/regressions/$target"
done
