# shellcheck shell=bash
# The build configurations (presets) of rule-migration, as CMakePresets.json
# holds them, for the scripts in scripts/ and bench/ (sourced).
#
# preset_configure NAME [cmake args...]   configure build/NAME
# preset_build NAME [cmake --build args...]
# preset_test NAME [ctest args...]
# preset_environment NAME                 the test preset's environment, NAME=VALUE a line
#
# With CMake 3.21 or newer they run `cmake --preset`, `cmake --build --preset`
# and `ctest --preset`. An older CMake reads no presets (3.18), or none with a
# toolchain file (3.19 and 3.20): there preset_read takes the preset's settings
# from CMakePresets.json with jq, and they go to CMake as -D options, a build
# directory and the environment. tests/presets_test.sh checks that both read
# the same.

# The source directory: the parent of scripts/.
preset_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# True when this CMake reads presets with a toolchain file (3.21 or newer).
cmake_has_presets() {
  local version major minor
  version=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  read -r major minor <<<"$version"
  [ -n "$major" ] && { [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 21 ]; }; }
}

# preset_read KIND NAME: the settings of the KIND (configure or test) preset
# NAME in CMakePresets.json, one a line: "binaryDir DIR" and "toolchainFile
# FILE" (with ${sourceDir} replaced), "cache NAME=VALUE" for each cache
# variable, "environment NAME=VALUE" for each environment variable, and
# "ctestArgument ARG" for the test output and execution options, read with
# jq. Any member it does not know (inherits, a cache variable with a type, a
# generator, a test preset for another configure preset) fails it, so that
# no setting is silently left out.
preset_read() {
  jq -r --arg kind "$1" --arg name "$2" --arg source "$preset_source_dir" '
    def refuse(what): error("CMakePresets.json: \($kind) preset \($name): no setting the scripts can pass on: \(what)");
    def expanded: gsub("\\$\\{sourceDir\\}"; $source);
    def strings(prefix): to_entries[] |
      if (.value | type) == "string" then "\(prefix) \(.key)=\(.value)" else refuse(.key) end;
    [.[$kind + "Presets"][]? | select(.name == $name)] |
    if length == 0 then error("no \($kind) preset \($name) in CMakePresets.json") else .[0] end |
    (keys - ["name", "displayName", "description", "binaryDir", "toolchainFile",
             "cacheVariables", "environment", "configurePreset", "output", "execution"]) as $others |
    if ($others | length) > 0 then refuse($others | join(", ")) else . end |
    if has("configurePreset") and .configurePreset != $name then refuse("configurePreset") else . end |
    if has("output") and .output != {"outputOnFailure": true} then refuse("output") else . end |
    if has("execution") and .execution != {"noTestsAction": "error"} then refuse("execution")
    else . end |
    (select(has("binaryDir")) | "binaryDir \(.binaryDir | expanded)"),
    (select(has("toolchainFile")) | "toolchainFile \(.toolchainFile | expanded)"),
    (.cacheVariables // {} | strings("cache")),
    (.environment // {} | strings("environment")),
    (select(has("output")) | "ctestArgument --output-on-failure"),
    (select(has("execution")) | "ctestArgument --no-tests=error")
  ' "$preset_source_dir/CMakePresets.json"
}

# preset_setting KIND NAME SETTING: the value of one setting of preset_read's
# (the first word of its line), one a line.
preset_setting() {
  local settings line
  settings=$(preset_read "$1" "$2") || return
  while IFS= read -r line; do
    [ "${line%% *}" != "$3" ] || echo "${line#* }"
  done <<<"$settings"
}

preset_environment() {  # name
  preset_setting test "$1" environment
}

preset_configure() {  # name [cmake args...]
  local name=$1 setting binary_dir toolchain cache
  shift
  if cmake_has_presets; then
    cmake --preset "$name" "$@"
    return
  fi
  binary_dir=$(preset_setting configure "$name" binaryDir) || return
  toolchain=$(preset_setting configure "$name" toolchainFile) || return
  cache=$(preset_setting configure "$name" cache) || return
  local options=(-S "$preset_source_dir" -B "$binary_dir")
  [ -z "$toolchain" ] || options+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
  while IFS= read -r setting; do
    [ -z "$setting" ] || options+=("-D$setting")
  done <<<"$cache"
  cmake "${options[@]}" "$@"
}

preset_build() {  # name [cmake --build args...]
  local name=$1 binary_dir
  shift
  if cmake_has_presets; then
    cmake --build --preset "$name" "$@"
    return
  fi
  binary_dir=$(preset_setting configure "$name" binaryDir) || return
  cmake --build "$binary_dir" "$@"
}

preset_test() {  # name [ctest args...]
  local name=$1 binary_dir environment arguments
  shift
  if cmake_has_presets; then
    ctest --preset "$name" "$@"
    return
  fi
  # preset_read has checked that the test preset is for the configure preset
  # of its own name.
  environment=$(preset_environment "$name") || return
  arguments=$(preset_setting test "$name" ctestArgument) || return
  binary_dir=$(preset_setting configure "$name" binaryDir) || return
  local -a environment_list=() argument_list=()
  [ -z "$environment" ] || mapfile -t environment_list <<<"$environment"
  [ -z "$arguments" ] || mapfile -t argument_list <<<"$arguments"
  (cd "$binary_dir" &&
     env "${environment_list[@]}" ctest "${argument_list[@]}" "$@")
}
