#!/usr/bin/env bash
# Checks that the settings scripts/lib/presets.sh passes to a CMake older than
# 3.21 (preset_read: -D options, a build directory, the environment and CTest's
# options) are what CMake itself reads from CMakePresets.json:
# - each configure preset's cache variables and toolchain file against
#   `cmake --preset NAME -N`, which prints them without configuring;
# - each test preset's build directory, environment and output options
#   against `ctest --preset NAME` on a scratch test that prints its
#   environment and fails, in a scratch copy of the file.
# Needs CMake 3.21 or newer (exits 77 on an older one).
# Usage: presets_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: presets_test.sh SOURCE_DIR}" && pwd)
# shellcheck source=scripts/lib/presets.sh
source "$source_dir/scripts/lib/presets.sh"
if ! cmake_has_presets; then
  echo "CMake $(cmake --version | sed -n '1s/^cmake version //p') reads no presets: nothing to compare"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$source_dir/CMakePresets.json" "$scratch/"
printf 'cmake_minimum_required(VERSION 3.18)\nproject(presets NONE)\n' >"$scratch/CMakeLists.txt"
# preset_read on the copy, so that ${sourceDir} is the same for both.
# shellcheck disable=SC2034  # read by the functions of presets.sh
preset_source_dir=$scratch

status=0
differs() {  # what, CMake's lines, preset_read's lines
  [ "$2" != "$3" ] || return 0
  echo "FAIL: $1 differ; CMake reads:"
  echo "$2"
  echo "preset_read:"
  echo "$3"
  status=1
}

presets_of() {  # configure|test: the names cmake --list-presets prints
  (cd "$scratch" && cmake "--list-presets=$1") | sed -n 's/^  "\([^"]*\)".*/\1/p'
}

mapfile -t configure_presets < <(presets_of configure)
[ ${#configure_presets[@]} -gt 0 ] || { echo "FAIL: cmake lists no configure preset"; exit 1; }
for name in "${configure_presets[@]}"; do
  # cmake prints NAME="VALUE", or NAME:TYPE="VALUE" (the toolchain file).
  cmake_reads=$( (cd "$scratch" && cmake --preset "$name" -N) |
                 sed -n 's/^  \([A-Za-z_][A-Za-z0-9_]*\)\(:[A-Z]*\)\{0,1\}="\(.*\)"$/\1=\3/p' |
                 LC_ALL=C sort)
  ours=$( { preset_setting configure "$name" cache
            toolchain=$(preset_setting configure "$name" toolchainFile)
            [ -z "$toolchain" ] || echo "CMAKE_TOOLCHAIN_FILE=$toolchain"; } | LC_ALL=C sort)
  differs "the cache variables of configure preset $name" "$cmake_reads" "$ours"
done

# A test that prints its environment and fails.
environment_test() {  # build directory
  mkdir -p "$1"
  echo 'add_test(environment /bin/sh -c "env; echo end-of-environment; exit 1")' \
    >"$1/CTestTestfile.cmake"
}
# What a CTest run shows: whether the output of a failed test is shown, and
# whether a run without tests fails.
ctest_behaviour() {  # output of a run with a failing test, status of a run without tests
  local shown=hidden no_tests=ignored
  [[ $1 != *"end-of-environment"* ]] || shown=shown
  [ "$2" -eq 0 ] || no_tests=fails
  echo "a failed test's output $shown, a run without tests $no_tests"
}
mapfile -t test_presets < <(presets_of test)
[ ${#test_presets[@]} -gt 0 ] || { echo "FAIL: cmake lists no test preset"; exit 1; }
for name in "${test_presets[@]}"; do
  binary_dir=$(preset_setting configure "$name" binaryDir)
  rm -rf "$scratch/build"
  environment_test "$binary_dir"
  # The same test without the preset, in the same environment: what the
  # preset adds is the difference. The variables the preset sets are taken
  # out of that environment first (a stage run under a test preset has them).
  unset_preset=()
  while IFS='=' read -r variable _; do
    [ -n "$variable" ] && unset_preset+=(-u "$variable")
  done < <(preset_environment "$name")
  plain=$(cd "$binary_dir" && { env "${unset_preset[@]}" ctest --output-on-failure 2>&1 || true; })
  with_preset=$(cd "$scratch" &&
    { env "${unset_preset[@]}" ctest --preset "$name" --output-on-failure 2>&1 || true; })
  [[ $with_preset == *"end-of-environment"* ]] ||
    { echo "FAIL: ctest --preset $name ran no test in $binary_dir:"; echo "$with_preset"
      status=1; continue; }
  cmake_reads=$(comm -13 <(sed -n '/^[A-Za-z_][A-Za-z0-9_]*=/p' <<<"$plain" | LC_ALL=C sort) \
                         <(sed -n '/^[A-Za-z_][A-Za-z0-9_]*=/p' <<<"$with_preset" | LC_ALL=C sort))
  ours=$(preset_environment "$name" | LC_ALL=C sort)
  differs "the environment of test preset $name" "$cmake_reads" "$ours"

  # The output and execution options: CTest's behaviour with the preset
  # alone, and with preset_read's arguments alone.
  mapfile -t arguments < <(preset_setting test "$name" ctestArgument)
  behaviour() {  # ctest command words
    local failing empty=0
    failing=$("$@" 2>&1 || true)
    : >"$binary_dir/CTestTestfile.cmake"
    "$@" >/dev/null 2>&1 || empty=$?
    environment_test "$binary_dir"
    ctest_behaviour "$failing" "$empty"
  }
  cmake_reads=$(cd "$scratch" && behaviour ctest --preset "$name")
  ours=$(cd "$binary_dir" && behaviour ctest "${arguments[@]}")
  differs "the CTest options of test preset $name" "$cmake_reads" "$ours"
done

# A name that is no preset fails, saying so.
if message=$(preset_read configure no-such-preset 2>&1); then
  echo "FAIL: preset_read accepted a preset that CMakePresets.json does not have"
  status=1
elif [[ $message != *"no configure preset no-such-preset"* ]]; then
  echo "FAIL: preset_read on a preset that is not there said: $message"
  status=1
fi

# A setting it cannot pass on fails the preset, saying which, rather than
# being left out.
jq '.configurePresets[0].inherits = "release"' "$source_dir/CMakePresets.json" \
  >"$scratch/CMakePresets.json"
if message=$(preset_read configure "${configure_presets[0]}" 2>&1); then
  echo "FAIL: preset_read passed on a preset that inherits from another: $message"
  status=1
elif [[ $message != *"no setting the scripts can pass on: inherits"* ]]; then
  echo "FAIL: preset_read on a preset that inherits said: $message"
  status=1
fi

[ "$status" -ne 0 ] || echo "preset_read reads what CMake reads: ${#configure_presets[@]} configure" \
  "and ${#test_presets[@]} test presets"
exit "$status"
