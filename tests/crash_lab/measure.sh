#!/usr/bin/env bash
# The crash lab's measurement, a benchmark rather than a crash check: the
# device flushes, the KiB written and the sync calls of one run of the program
# on the benchmark's store of 1,000 rules (bench/gen_store.cc), against the
# per-file floor (bench/io_floor.cc), on each of the lab's file systems in a
# bookworm amd64 guest.
#
# Usage: bash tests/crash_lab/measure.sh [OPTION...]
#   -j, --jobs N    guests at once (default 2)
#   --no-build      take the builds in build/ as they are
#   --work DIR      where the measurements keep their files (default
#                   build/crash-lab)
#
# Both runs start from copies of the same populated disk, each disk of its
# own logged by QEMU's blklogwrites driver, between two markers past the file
# system, after what the mount wrote is flushed; the fault injector, in front
# of both, logs their sync calls (fsync and fdatasync of files and
# directories, syncfs). Prints the table (crash_lab_tool measure); exits 1
# when a file system could not be measured.
set -euo pipefail

lab=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$lab/../.." && pwd)
cd "$repo"

# shellcheck source=tests/crash_lab/guest_jobs.sh
source "$lab/guest_jobs.sh"
while [ $# -gt 0 ]; do
  shared_option "$@" || { echo "measure.sh: unknown argument $1 (see --help)" >&2; exit 2; }
  shift "$option_words"
done
io_floor="$repo/build/release/bench/rule-migration-io-floor"

# The file systems measured, as "fs lower" pairs.
measured=("ext4 -" "f2fs -" "xfs -" "btrfs -" "f2fs squashfs" "ext4 erofs" "ubifs -")
selected=()
for pair in "${measured[@]}"; do
  # shellcheck disable=SC2086  # "fs lower"
  set -- $pair
  id="measure/$1$([ "$2" = - ] || echo "+$2")"
  selected+=("$id")
  case_fs[$id]=$1 case_lower[$id]=$2 case_release[$id]=bookworm case_arch[$id]=amd64
  case_store[$id]=bench
done

# The settings that make the fault injector log a run's operations.
operations_log() {  # file
  echo "LD_PRELOAD=/usr/lib/rule-migration/fault_injector.so RULE_MIGRATION_FAULT_LOG=$1"
}

# On a simulated NAND chip, made in the guest: the store comes as an
# archive beside the floor. Leaves in the case's directory what
# crash_lab_tool measure reads, and probes (what makes a rename durable).
measure_nand() {  # id
  local id=$1 dir rc=0
  dir=$(case_dir "$id")
  populate_case "$id" || return 1
  rm -rf "$dir/in"
  mkdir "$dir/in"
  tar -xf "$work/tools.tar" -C "$dir/in"
  cp "$dir/input.tar" "$dir/in/store.tar"
  tar -C "$dir/in" --owner=0 --group=0 -cf "$dir/measure-input.tar" io-floor store.tar
  start_job "$id" "$dir/measure" "$dir/measure/settings" "$dir/measure-input.tar"
  guest_job "$id" nand-measure "$dir/measure" 900 "$dir/measure/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" measure $rc "$dir/measure"; return 1; }
  if [ -s "$dir/measure/out/measure.out" ]; then
    echo "case $id: the measured runs printed:"
    head -5 "$dir/measure/out/measure.out" | sed 's/^/    /'
    return 1
  fi
  local file
  for file in program.ops floor.ops program.trace floor.trace probes; do
    cp "$dir/measure/out/$file" "$dir/"
  done
}

# Populates the file system's disk and runs both in a guest. Leaves in the
# case's directory what crash_lab_tool measure reads.
measure_one() {  # id
  local id=$1 dir rc=0
  [ "${fs_role[${case_fs[$id]}]}" != nand ] || { measure_nand "$id"; return; }
  dir=$(case_dir "$id")
  populate_case "$id" || return 1
  start_job "$id" "$dir/measure" "$dir/measure/settings" "$work/tools.tar"
  cp --sparse=always "$dir/base.img" "$dir/floor.img"
  cp --sparse=always "$dir/base.img" "$dir/program.img"
  {
    echo "PROGRAM_ENV='$(operations_log /out/program.ops)'"
    echo "FLOOR_ENV='$(operations_log /out/floor.ops)'"
  } >>"$dir/measure/settings"
  add_disk "$dir/measure/settings" DISK lab_logged_disk_args "$dir/program.img" "$dir/program.log"
  add_disk "$dir/measure/settings" FLOOR_DISK lab_logged_disk_args "$dir/floor.img" "$dir/floor.log"
  guest_job "$id" measure "$dir/measure" 900 "$dir/measure/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" measure $rc "$dir/measure"; return 1; }
  if [ -s "$dir/measure/out/measure.out" ]; then
    echo "case $id: the measured runs printed:"
    head -5 "$dir/measure/out/measure.out" | sed 's/^/    /'
    return 1
  fi
  cp "$dir/measure/out/program.ops" "$dir/measure/out/floor.ops" "$dir/"
}

build_lab
: >"$work/guests"
make_kits
tar -C "$(dirname "$io_floor")" --owner=0 --group=0 --transform "s|.*|io-floor|" \
  -cf "$work/tools.tar" "$(basename "$io_floor")"
echo "crash lab: measuring device flushes, KiB written and sync calls for $bench_rules rules" \
     "(bench/gen_store), the program and the per-file floor (bench/io_floor), $jobs guests at once"
pids=()
for id in "${selected[@]}"; do
  mkdir -p "$(case_dir "$id")"
  measure_one "$id" >"$(case_dir "$id").report" 2>&1 &
  pids+=($!)
done
# A line for each file system, "-" for its directory when it was not measured.
list=$work/measured
: >"$list"
for i in "${!selected[@]}"; do
  id=${selected[$i]} dir=$(case_dir "${selected[$i]}")
  if ! wait "${pids[$i]}"; then
    cat "$dir.report" >&2
    dir=-
  fi
  printf '%s\t%s\t%s\n' "$(fs_label "$id")" "$(fs_sectors "$id")" "$dir" >>"$list"
done
"$tool" measure <"$list"
