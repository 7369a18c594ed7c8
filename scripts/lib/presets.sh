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
# from CMakePresets.json, and they go to CMake as -D options, a build directory
# and the environment. tests/presets_test.sh checks that both read the same.

# The source directory: the parent of scripts/.
preset_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# True when this CMake reads presets with a toolchain file (3.21 or newer).
cmake_has_presets() {
  local version major minor
  version=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  read -r major minor <<<"$version"
  [ -n "$major" ] && { [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 21 ]; }; }
}

preset_unreadable() {  # kind name line
  echo "CMakePresets.json: $1 preset $2: no setting the scripts can pass on: $3" >&2
}

# preset_read KIND NAME: the settings of the KIND (configure or test) preset
# NAME in CMakePresets.json, one a line: "binaryDir DIR" and "toolchainFile
# FILE" (with ${sourceDir} replaced), "cache NAME=VALUE" for each cache
# variable, "environment NAME=VALUE" for each environment variable, and
# "ctestArgument ARG" for the test output and execution options. It reads the
# file as it is written: a section's name at the start of its line, a preset's
# "name" before its other members, one member a line, strings without escapes,
# and a test preset for the configure preset of its own name. Any member it
# does not know (inherits, a cache variable's type, a generator) fails it, so
# that no setting is silently left out.
preset_read() {
  local kind=$1 wanted=$2 file="$preset_source_dir/CMakePresets.json"
  local line section="" current="" block="" found=0 text
  local member='^[[:space:]]*"([A-Za-z_][A-Za-z0-9_]*)": "([^"\\]*)",?[[:space:]]*$'
  local section_start='^  "(configure|build|test)Presets": \['
  local name_member='"name": "([^"\\]*)"'
  while IFS= read -r line; do
    if [[ $line =~ $section_start ]]; then
      section=${BASH_REMATCH[1]} current=""
      continue
    fi
    [ "$section" = "$kind" ] || continue
    [[ ! $line =~ $name_member ]] || current=${BASH_REMATCH[1]}
    [ "$current" = "$wanted" ] || continue
    found=1
    if [ -n "$block" ]; then
      if [[ $line =~ ^[[:space:]]*\},?[[:space:]]*$ ]]; then
        block=""
      elif [[ $line =~ $member ]]; then
        echo "$block ${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
      else
        preset_unreadable "$kind" "$wanted" "$line"
        return 1
      fi
      continue
    fi
    case $line in
      *'"cacheVariables": {') block=cache ;;
      *'"environment": {') block=environment ;;
      *'"binaryDir": '* | *'"toolchainFile": '*)
        [[ $line =~ $member ]] || { preset_unreadable "$kind" "$wanted" "$line"; return 1; }
        text=${BASH_REMATCH[2]}
        echo "${BASH_REMATCH[1]} ${text//\$\{sourceDir\}/$preset_source_dir}" ;;
      *'"output": {"outputOnFailure": true}'*) echo "ctestArgument --output-on-failure" ;;
      *'"execution": {"noTestsAction": "error"}'*) echo "ctestArgument --no-tests=error" ;;
      *"\"configurePreset\": \"$wanted\","*) ;;
      *'"name": '* | *'"displayName": '* | *'"description": '*) ;;
      *'{' | *'}' | *'},' | *']' | *'],') ;;
      *) preset_unreadable "$kind" "$wanted" "$line"; return 1 ;;
    esac
  done <"$file"
  [ "$found" = 1 ] || { echo "no $kind preset $wanted in $file" >&2; return 2; }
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
