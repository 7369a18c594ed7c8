# Shell functions shared by the CI stages (sourced, not run as a stage).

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
# one run of the program leaves it: the four storage status rules that can
# migrate are disruption rules (three of them moved from event documents), and
# the already migrated rule, the rules on other topics, the rule without an
# event key and the cut-short document are as they were.
check_example_store_migrated() {
  local store=$1 source_store expected status=0
  source_store="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples/store"
  expected=$(printf '%s\n' system/rules/10_property_0.xml user/1/rules/1_property_0.xml \
                            user/1/rules/2_property_0.xml user/1/rules/3_property_1.xml \
                            user/1/rules/4_property_0.xml)
  if [ "$(cd "$store" && grep -rl 'value="Disruption"' . | sed 's|^\./||' | LC_ALL=C sort)" != "$expected" ]; then
    echo "$store: the disruption documents are not those of the migrated rules" >&2
    status=1
  fi
  local name
  for name in user/1/rules/2_event.xml user/1/rules/3_event.xml system/rules/10_event.xml; do
    [ ! -e "$store/$name" ] || { echo "$store: $name was not moved" >&2; status=1; }
  done
  for name in user/1/rules/5.conf user/1/rules/5_event.xml user/1/rules/6_property_0.xml \
              user/1/rules/4_property_0.xml user/1/rules/3_property_0.xml system/rules/11_property_0.xml; do
    cmp -s "$source_store/$name" "$store/$name" || { echo "$store: $name changed" >&2; status=1; }
  done
  if ! grep -qx 'properties=0;1;' "$store/user/1/rules/3.conf" ||
     grep -q '^event=' "$store/user/1/rules/3.conf"; then
    echo "$store: user/1/rules/3.conf does not list its new property" >&2
    status=1
  fi
  return "$status"
}
