# shellcheck shell=bash disable=SC2034  # the preset_* settings are read by name
# The build configurations (presets) of rule-migration, in one place. Sourced
# by the scripts in scripts/ and bench/; CMakePresets.json is generated from
# it (bash scripts/lib/presets.sh json > CMakePresets.json), and a CTest test
# checks that the two agree (bash scripts/lib/presets.sh check).
#
# preset_configure NAME [cmake args...]   configure build/NAME
# preset_build NAME [cmake --build args...]
# preset_test NAME [ctest args...]
#
# With CMake 3.21 or newer they run `cmake --preset`, `cmake --build --preset`
# and `ctest --preset`; with an older CMake (3.18 reads no presets) they pass
# the same settings as -D options, a build directory and the environment.

# Every preset's binary directory is build/<name>.
preset_names=(default asan fuzz release aarch64)
# Presets that also have a test preset.
preset_test_names=(default asan fuzz aarch64)

sanitize_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

preset_display_default="Debug build with tests"
preset_cache_default=(CMAKE_BUILD_TYPE=Debug BUILD_TESTING=ON)

preset_display_asan="Debug build with tests under AddressSanitizer, LeakSanitizer and UBSan"
preset_cache_asan=(
  CMAKE_BUILD_TYPE=Debug
  BUILD_TESTING=ON
  RULE_MIGRATION_BENCH=OFF
  "CMAKE_C_FLAGS=$sanitize_flags"
  "CMAKE_CXX_FLAGS=$sanitize_flags"
  "CMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
  "CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
)
preset_env_asan=(
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  G_SLICE=always-malloc
  G_DEBUG=gc-friendly
)

preset_display_fuzz="libFuzzer targets (clang) under AddressSanitizer and UBSan"
preset_cache_fuzz=(
  CMAKE_BUILD_TYPE=RelWithDebInfo
  BUILD_TESTING=OFF
  RULE_MIGRATION_FUZZ=ON
  RULE_MIGRATION_BENCH=OFF
  CMAKE_C_COMPILER=clang
  CMAKE_CXX_COMPILER=clang++
  "CMAKE_C_FLAGS=$fuzz_flags"
  "CMAKE_CXX_FLAGS=$fuzz_flags"
  "CMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
)
preset_env_fuzz=(
  "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  G_SLICE=always-malloc
)

preset_display_release="Optimised build for installation"
preset_cache_release=(CMAKE_BUILD_TYPE=Release BUILD_TESTING=OFF)

preset_display_aarch64="Cross build for 64-bit Arm Linux, tests run under qemu-user"
preset_toolchain_aarch64=cmake/toolchains/aarch64-linux-gnu.cmake
preset_cache_aarch64=(CMAKE_BUILD_TYPE=RelWithDebInfo BUILD_TESTING=ON RULE_MIGRATION_BENCH=OFF)

# The source directory: the parent of scripts/.
preset_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# True when this CMake reads presets with a toolchain file (3.21 or newer).
cmake_has_presets() {
  local version major minor
  version=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  read -r major minor <<<"$version"
  [ -n "$major" ] && { [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 21 ]; }; }
}

preset_check_name() {  # name [list-name]
  local list="${2:-preset_names}[@]" name
  for name in "${!list}"; do [ "$name" = "$1" ] && return 0; done
  echo "no such preset: $1" >&2
  return 2
}

preset_configure() {  # name [cmake args...]
  local name=$1 setting
  shift
  preset_check_name "$name" || return
  if cmake_has_presets; then
    cmake --preset "$name" "$@"
    return
  fi
  local -n cache="preset_cache_$name"
  local options=(-S "$preset_source_dir" -B "$preset_source_dir/build/$name")
  local toolchain="preset_toolchain_$name"
  [ -z "${!toolchain:-}" ] || options+=("-DCMAKE_TOOLCHAIN_FILE=$preset_source_dir/${!toolchain}")
  for setting in "${cache[@]}"; do options+=("-D$setting"); done
  cmake "${options[@]}" "$@"
}

preset_build() {  # name [cmake --build args...]
  local name=$1
  shift
  preset_check_name "$name" || return
  if cmake_has_presets; then
    cmake --build --preset "$name" "$@"
  else
    cmake --build "$preset_source_dir/build/$name" "$@"
  fi
}

preset_test() {  # name [ctest args...]
  local name=$1
  shift
  preset_check_name "$name" preset_test_names || return
  if cmake_has_presets; then
    ctest --preset "$name" "$@"
    return
  fi
  local environment=()
  if declare -p "preset_env_$name" >/dev/null 2>&1; then
    local -n preset_environment="preset_env_$name"
    environment=("${preset_environment[@]}")
  fi
  (cd "$preset_source_dir/build/$name" &&
     env "${environment[@]}" ctest --output-on-failure --no-tests=error "$@")
}

# ---- CMakePresets.json -------------------------------------------------------

json_string() {  # text: the text as a JSON string (the settings hold no \ or ")
  printf '"%s"' "$1"
}

json_object() {  # indent name=value...: one member per line
  local indent=$1 entry separator=""
  shift
  printf '{\n'
  for entry in "$@"; do
    printf '%s%s  %s: %s' "$separator" "$indent" "$(json_string "${entry%%=*}")" \
      "$(json_string "${entry#*=}")"
    separator=$',\n'
  done
  printf '\n%s}' "$indent"
}

preset_json() {
  local name separator
  printf '{\n  "version": 3,\n'
  printf '  "cmakeMinimumRequired": {"major": 3, "minor": 21, "patch": 0},\n'
  printf '  "configurePresets": [\n'
  separator=""
  for name in "${preset_names[@]}"; do
    local display="preset_display_$name" toolchain="preset_toolchain_$name"
    local -n cache="preset_cache_$name"
    printf '%s    {\n      "name": "%s",\n      "displayName": %s,\n' \
      "$separator" "$name" "$(json_string "${!display}")"
    # shellcheck disable=SC2016  # ${sourceDir} is CMake's
    printf '      "binaryDir": "${sourceDir}/build/%s",\n' "$name"
    # shellcheck disable=SC2016
    [ -z "${!toolchain:-}" ] ||
      printf '      "toolchainFile": "${sourceDir}/%s",\n' "${!toolchain}"
    printf '      "cacheVariables": %s\n    }' "$(json_object "      " "${cache[@]}")"
    separator=$',\n'
  done
  printf '\n  ],\n  "buildPresets": [\n'
  separator=""
  for name in "${preset_names[@]}"; do
    printf '%s    {"name": "%s", "configurePreset": "%s"}' "$separator" "$name" "$name"
    separator=$',\n'
  done
  printf '\n  ],\n  "testPresets": [\n'
  separator=""
  for name in "${preset_test_names[@]}"; do
    printf '%s    {\n      "name": "%s",\n      "configurePreset": "%s",\n' \
      "$separator" "$name" "$name"
    printf '      "output": {"outputOnFailure": true},\n'
    printf '      "execution": {"noTestsAction": "error"}'
    if declare -p "preset_env_$name" >/dev/null 2>&1; then
      local -n test_environment="preset_env_$name"
      printf ',\n      "environment": %s' "$(json_object "      " "${test_environment[@]}")"
    fi
    printf '\n    }'
    separator=$',\n'
  done
  printf '\n  ]\n}\n'
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    json) preset_json ;;
    check)
      if ! preset_json | diff -u "$preset_source_dir/CMakePresets.json" -; then
        echo "CMakePresets.json is not what scripts/lib/presets.sh says:" \
             "bash scripts/lib/presets.sh json > CMakePresets.json" >&2
        exit 1
      fi ;;
    *) echo "usage: bash scripts/lib/presets.sh json|check" \
            "(print CMakePresets.json, or compare it with these settings)" >&2
       exit 2 ;;
  esac
fi
