# shellcheck shell=bash
# Checks of what the build and the program leave, shared by the CI stages,
# the boot check and the crash lab's smoke test (sourced).

# check_aarch64_elf FILE: fails unless FILE is a 64-bit little-endian aarch64
# ELF file. Reads the ELF magic, then e_ident[EI_CLASS] (2: 64-bit) and
# e_ident[EI_DATA] (1: little-endian), then e_machine at offset 18 (183,
# EM_AARCH64).
check_aarch64_elf() {
  local program=$1 magic class_data machine
  magic=$(od -An -tx1 -N4 "$program" | tr -d ' \n')
  class_data=$(od -An -tu1 -j4 -N2 "$program" | tr -s ' ' | sed 's/^ //')
  machine=$(od -An -tu2 --endian=little -j18 -N2 "$program" | tr -d ' \n')
  if [ "$magic" != 7f454c46 ] || [ "$class_data" != "2 1" ] || [ "$machine" != 183 ]; then
    echo "$program is no 64-bit little-endian aarch64 ELF file" \
         "(magic $magic, class/data $class_data, machine $machine)" >&2
    return 1
  fi
  echo "$program: ELF 64-bit little-endian, machine 183 (aarch64)"
}

# check_example_store_migrated DIR: fails unless DIR holds examples/store as
# one run of the program leaves it, which examples/store.migrated holds: the
# same entries (no more: no temporary file, no event document that should have
# gone), each of the same type and each file with the same bytes (the
# configuration files with the same lines but blank ones). Git keeps no
# mode or owner, so they are checked by what a run does with them: every file
# it writes gets the mode, owner and group of the file it replaces or moves.
# The callers give all files of a rule directory one mode and one owner (a
# checkout's, or the boot check's 0600 and another user for the user rule
# directory), so every file of a directory must have the same mode, owner and
# group as the others there, a new one included.
check_example_store_migrated() {
  local store=$1 golden status=0 dir files kind
  golden="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples/store.migrated"
  # A configuration file that the run wrote back is compared without its
  # blank lines: where GLib puts them changes between its versions.
  local conf
  if ! diff -r --no-dereference -x '*.conf' "$golden" "$store" >&2; then
    echo "$store: not what one run leaves of examples/store (examples/store.migrated)" >&2
    status=1
  fi
  while IFS= read -r -d '' conf; do
    conf=${conf#"$golden"/}
    if [ ! -f "$store/$conf" ] || [ -L "$store/$conf" ] ||
       ! diff <(grep -v '^$' "$golden/$conf") <(grep -v '^$' "$store/$conf") >&2; then
      echo "$store: $conf is not what one run leaves (examples/store.migrated)" >&2
      status=1
    fi
  done < <(find "$golden" -name '*.conf' -print0)
  # And no configuration file more than the golden store holds.
  while IFS= read -r -d '' conf; do
    [ -e "$golden/${conf#"$store"/}" ] ||
      { echo "$store: ${conf#"$store"/} is more than one run leaves" >&2; status=1; }
  done < <(find "$store" -name '*.conf' -print0)
  while IFS= read -r -d '' dir; do
    files=$(find "$dir" -mindepth 1 -maxdepth 1 -type f -printf '%m %U:%G %P\n' | LC_ALL=C sort)
    for kind in 1:modes 2:owners; do
      if [ "$(cut -d' ' -f"${kind%%:*}" <<<"$files" | sort -u | wc -l)" -gt 1 ]; then
        echo "$store: the files of ${dir#"$store"/} have different ${kind#*:}:" >&2
        echo "$files" >&2
        status=1
      fi
    done
  done < <(find "$store" -type d -print0)
  return "$status"
}
