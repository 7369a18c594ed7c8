#!/usr/bin/env bash
# The crash lab: runs the program in emulated guests on Debian's own kernels,
# on the file systems devices use, records every block write and flush of the
# run, and checks in a guest every crash state replayed from the record: the
# file system's own recovery runs when it mounts, every rule is whole (old or
# new), and one more run leaves the store exactly as the clean run did.
#
# Usage: bash tests/crash_lab/run.sh [OPTION...]
#   --case PATTERN  only the cases whose name matches the shell pattern (may be
#                   given more than once); names: --list
#   --state NAME    with one --case: check only that state, from the case's
#                   last recorded run when it is kept, and keep its files
#   --list          print the cases' names and stop
#   -j, --jobs N    guests at once (default 2)
#   --seed S        seed of the random subsets and samples (default 1)
#   --subsets K     random subsets of each interval's writes (default 4)
#   --sample M      states sampled from the large store beyond its flushes
#                   (default 12)
#   --batch B       states checked by one guest (default 22; 12 for the large
#                   store)
#   --no-build      take the builds in build/ as they are
#   --work DIR      where cases keep their files (default build/crash-lab)
#
# Each case (./cases) goes through: the image made on the host (mkfs, as
# ./filesystems says), the store put on it in a guest, the recorded run
# (QEMU's blklogwrites driver logs the disk's writes; markers past the file
# system show where the program starts and ends), the crash states from the
# record (crash_lab_tool states: every flush, every write between flushes in
# order, seeded random subsets of each interval's writes), each state built as
# an image and checked in guests a batch at a time, and the host's check of
# what each state and the run after it left (crash_lab_tool check).
#
# Prints (crash_lab_tool report) a line for each state with a problem, with
# the command that checks it again; a summary line for each case; the table
# of cases. Exits 1 when a case that expects every rule whole has a problem,
# or when one that expects broken rules (an injected fault the lab must see)
# finds none, or when a case cannot be checked.
#
# The device flushes, bytes and sync calls of a run are measured by
# ./measure.sh.
set -euo pipefail

lab=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$lab/../.." && pwd)
cd "$repo"

# The program removes the temporary files an interrupted run left, so a
# temporary file after the run on a state is a problem; set this to 1 to
# count them instead, for a program that does not.
allow_temporary=0

# shellcheck source=tests/crash_lab/guest_jobs.sh
source "$lab/guest_jobs.sh"
seed=1
subsets=4
sample=12
batch=""
patterns=()
only_state=""
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --case) patterns+=("$2"); shift ;;
    --state) only_state=$2; shift ;;
    --list) list=1 ;;
    --seed) seed=$2; shift ;;
    --subsets) subsets=$2; shift ;;
    --sample) sample=$2; shift ;;
    --batch) batch=$2; shift ;;
    *)
      shared_option "$@" || { echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2; }
      shift $((option_words - 1)) ;;
  esac
  shift
done

tool_options=()
[ $allow_temporary = 0 ] || tool_options+=(--allow-temporary)

# ---- The table of cases ---------------------------------------------------------
case_ids=()
declare -A case_noop case_expect
while read -r fs lower release arch store noop expect; do
  [[ -z "$fs" || "$fs" == \#* ]] && continue
  [[ "${fs_role[$fs]:-}" == disk || "${fs_role[$fs]:-}" == nand ]] ||
    { echo "run.sh: cases: $fs is no disk file system" >&2; exit 2; }
  [ "${fs_role[$fs]}" = disk ] || [[ "$lower" == - && "$store" != large ]] ||
    { echo "run.sh: cases: $fs takes the small or the user store, without a lower layer" >&2; exit 2; }
  [ "$lower" = - ] || [ "${fs_role[$lower]:-}" = lower ] ||
    { echo "run.sh: cases: $lower is no lower layer" >&2; exit 2; }
  id="$fs$([ "$lower" = - ] || echo "+$lower")/$(kernel_of "$release")/$arch/$store"
  [ "$noop" = - ] || id+="/noop-$noop"
  case_ids+=("$id")
  case_fs[$id]=$fs case_lower[$id]=$lower case_release[$id]=$release case_arch[$id]=$arch
  case_store[$id]=$store case_noop[$id]=$noop case_expect[$id]=$expect
  [[ "$expect" == whole || "$expect" == broken ]] ||
    { echo "run.sh: cases: $id expects $expect (whole or broken)" >&2; exit 2; }
done <"$lab/cases"

selected=()
for id in "${case_ids[@]}"; do
  if [ ${#patterns[@]} -eq 0 ]; then selected+=("$id"); continue; fi
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a pattern
    if [[ "$id" == $pattern ]]; then selected+=("$id"); break; fi
  done
done
if [ $list = 1 ]; then printf '%s\n' "${selected[@]}"; exit 0; fi
if [ ${#selected[@]} -eq 0 ]; then
  echo "run.sh: no case matches ${patterns[*]} (see --list)" >&2
  exit 2
fi
if [ -n "$only_state" ] && [ ${#selected[@]} -ne 1 ]; then
  echo "run.sh: --state needs exactly one case (--case matched ${#selected[@]})" >&2
  exit 2
fi

# ---- A case ---------------------------------------------------------------------
# The recorded run on the populated disk. Leaves in the case's directory:
# disk.log (the record), clean/ (the store as the run left it), entries
# (crash_lab_tool log, for a reader).
record_case() {  # id
  local id=$1 dir rc=0 program_env=""
  dir=$(case_dir "$id")
  [ "${case_noop[$id]}" = - ] ||
    program_env="LD_PRELOAD=/usr/lib/rule-migration/fault_injector.so RULE_MIGRATION_FAULT_NOOP=${case_noop[$id]//+/,}"
  : >"$dir/disk.log"
  start_job "$id" "$dir/record" "$dir/record/settings"
  echo "PROGRAM_ENV='$program_env'" >>"$dir/record/settings"
  add_disk "$dir/record/settings" DISK lab_logged_disk_args "$dir/disk.img" "$dir/disk.log"
  guest_job "$id" record "$dir/record" 600 "$dir/record/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" record $rc "$dir/record"; return 1; }
  if [ "$(cat "$dir/record/out/program.rc")" != 0 ]; then
    echo "case $id: the recorded run exited with $(cat "$dir/record/out/program.rc"):"
    head -5 "$dir/record/out/program.out" | sed 's/^/    /'
    return 1
  fi
  mkdir "$dir/clean"
  tar -mxf "$dir/record/out/clean.tar" -C "$dir/clean"
  "$tool" log "$dir/disk.log" --fs-sectors "$(fs_sectors "$id")" >"$dir/entries"
}

# The fault injector's settings of a UBIFS case's runs (the guest loads the
# injector itself): its no-ops, or nothing.
nand_program_env() {  # id
  [ "${case_noop[$1]}" = - ] || echo "RULE_MIGRATION_FAULT_NOOP=${case_noop[$1]//+/,}"
}

# The recorded run of a UBIFS case, on a new simulated chip in the guest.
# Leaves in the case's directory: before/ and clean/ (the store before and
# after the run), program.ops (the fault injector's log of the run's changing
# operations) and trace (the flash's writes, header writes, erasures and
# commits during the run).
record_nand_case() {  # id
  local id=$1 dir rc=0
  dir=$(case_dir "$id")
  start_job "$id" "$dir/record" "$dir/record/settings" "$dir/input.tar"
  echo "PROGRAM_ENV='$(nand_program_env "$id")'" >>"$dir/record/settings"
  guest_job "$id" nand-record "$dir/record" 300 "$dir/record/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" record $rc "$dir/record"; return 1; }
  if [ "$(cat "$dir/record/out/program.rc")" != 0 ]; then
    echo "case $id: the recorded run exited with $(cat "$dir/record/out/program.rc"):"
    head -5 "$dir/record/out/program.out" | sed 's/^/    /'
    return 1
  fi
  mkdir "$dir/before" "$dir/clean"
  tar -mxf "$dir/record/out/before.tar" -C "$dir/before"
  tar -mxf "$dir/record/out/clean.tar" -C "$dir/clean"
  cp "$dir/record/out/program.ops" "$dir/record/out/trace" "$dir/"
}

# The power cuts of a UBIFS case, a line "<name> <n>" each: c<k> just before
# each changing operation k of the recorded run and one after its end, h<n>
# at each volume identifier header write n of the run but its first (UBI's
# emulation cannot cut that one).
list_nand_states() {  # id
  local id=$1 dir operations headers k
  dir=$(case_dir "$id")
  operations=$(awk '$1 != "-"' "$dir/program.ops" | wc -l)
  headers=$(sed -n 's/^headers=//p' "$dir/trace")
  if [ "$operations" = 0 ] || [ -z "$headers" ]; then
    echo "case $id: the recorded run logged no operations or no trace ($dir)"
    return 1
  fi
  {
    for ((k = 1; k <= operations + 1; ++k)); do echo "c$k $k"; done
    for ((k = 2; k <= headers; ++k)); do echo "h$k $k"; done
  } >"$dir/states"
}

# The states of the record that the program's run can leave: those past the
# start marker (what came before is the mount's own writing, which leaves the
# store as it was before the run).
list_states() {  # id
  local id=$1 dir options=(--seed "$seed" --subsets "$subsets" --after-marker start)
  dir=$(case_dir "$id")
  [ "${case_store[$id]}" != large ] || options+=(--sample "$sample")
  "$tool" states "$dir/disk.log" --fs-sectors "$(fs_sectors "$id")" "${options[@]}" \
    >"$dir/states" || { echo "case $id: no states listed from the record ($dir/disk.log)"; return 1; }
}

# Builds the images of one batch's states (lines of the states file) and
# checks them in one guest. Returns the guest's exit code.
run_check_guest() {  # id batch-number states-lines-file
  local id=$1 number=$2 lines=$3 dir bdir rc=0 name states="" count
  dir=$(case_dir "$id")
  bdir="$dir/batch-$number"
  if [ "${fs_role[${case_fs[$id]}]}" = nand ]; then
    # A NAND case's states are made in the guest, each from a new chip.
    start_job "$id" "$bdir" "$bdir/settings" "$dir/input.tar"
    echo "PROGRAM_ENV='$(nand_program_env "$id")'" >>"$bdir/settings"
    echo "STATES='$(cut -d' ' -f1 "$lines" | tr '\n' ' ')'" >>"$bdir/settings"
    count=$(wc -l <"$lines")
    guest_job "$id" nand-check "$bdir" $((120 + count * per_state_seconds)) "$bdir/settings" || rc=$?
    rm -f "$bdir/out.img"
    return $rc
  fi
  start_job "$id" "$bdir" "$bdir/settings"
  mkdir "$bdir/images"
  # The images take room: they are made once the guest can start.
  acquire_slot
  "$tool" build "$dir/base.img" "$dir/disk.log" "$bdir/images" \
    --fs-sectors "$(fs_sectors "$id")" <"$lines" >"$bdir/build.out"
  count=0
  while read -r name _; do
    states+=" $name:$(disk_name $job_next)"
    append_args lab_disk_args "$bdir/images/$name.img"
    job_next=$((job_next + 1))
    count=$((count + 1))
  done <"$lines"
  echo "STATES='${states# }'" >>"$bdir/settings"
  guest_job "$id" check "$bdir" $((120 + count * per_state_seconds)) "$bdir/settings" || rc=$?
  rm -rf "$bdir/images" "$bdir/out.img"
  return $rc
}

# Checks the states of one batch (lines of the states file) in one guest, and
# adds their problems to the case's (crash_lab_tool check). A guest whose
# kernel hung (a task blocked past the kernel's limit, which panics the guest)
# or crashed (a double fault, a panic: the emulator now and then takes one in
# a mount that passes when run again) is the emulator's trouble, not a
# state's: the batch is checked once more in a new guest, from new images,
# and only a second hang or crash counts.
check_batch() {  # id batch-number states-lines-file
  local id=$1 number=$2 lines=$3 dir bdir rc=0 name checked=0
  dir=$(case_dir "$id")
  bdir="$dir/batch-$number"
  run_check_guest "$id" "$number" "$lines" || rc=$?
  if [ $rc != 0 ] &&
     grep -qE 'blocked for more than|double fault|Kernel panic' "$bdir/console.log" 2>/dev/null; then
    echo "case $id: the check (batch $number) guest's kernel hung or crashed" \
         "(console: $bdir.hung/console.log); the batch goes again in a new guest"
    rm -rf "$bdir.hung"
    mv "$bdir" "$bdir.hung"
    rc=0
    run_check_guest "$id" "$number" "$lines" || rc=$?
  fi
  [ $rc = 0 ] || guest_failed "$id" "check (batch $number)" $rc "$bdir"
  # Exit status 1: a problem found, which the case's report counts.
  "$tool" check "${tool_options[@]}" "$dir/before" "$dir/clean" "$bdir/out" <"$lines" \
    >"$bdir/problems" || checked=$?
  [ $checked -le 1 ] || { echo "case $id: batch $number could not be checked"; rc=1; }
  cat "$bdir/problems" >>"$dir/problems"
  while read -r name _; do
    echo "$name $(tr '\n' ' ' 2>/dev/null <"$bdir/out/$name/times")" >>"$dir/times"
  done <"$lines"
  [ -n "$only_state" ] || rm -rf "$bdir/out"
  return $rc
}

# A whole case. Leaves in the case's directory what crash_lab_tool report
# reads: checked (the states checked), problems (state, tab, kind, tab, text),
# and last seconds (what the case took), which a case that could not be
# checked lacks.
run_case() {  # id
  local id=$1 dir started=$SECONDS per_batch=$batch number=0 failed=0
  dir=$(case_dir "$id")
  per_state_seconds=15
  # A NAND state starts with a new chip and the store put on it.
  [ "${fs_role[${case_fs[$id]}]}" != nand ] || per_state_seconds=30
  if [ "${case_store[$id]}" = large ]; then
    per_state_seconds=90
    # Room for a batch's archives of the store.
    export RULE_MIGRATION_LAB_MEMORY=${RULE_MIGRATION_LAB_MEMORY:-1024}
  fi
  [ -n "$per_batch" ] || { per_batch=22; [ "${case_store[$id]}" != large ] || per_batch=12; }
  if [ -n "$only_state" ] && [ -s "$dir/states" ] &&
     { [ -s "$dir/base.img" ] || [ -s "$dir/input.tar" ]; }; then
    echo "case $id: checking state $only_state of the kept record in $dir"
  elif [ "${fs_role[${case_fs[$id]}]}" = nand ]; then
    populate_case "$id" || return 1
    record_nand_case "$id" || return 1
    list_nand_states "$id" || return 1
  else
    populate_case "$id" || return 1
    record_case "$id" || return 1
    list_states "$id" || return 1
  fi
  rm -f "$dir/seconds"
  : >"$dir/problems"
  : >"$dir/times"
  if [ -n "$only_state" ]; then
    awk -v name="$only_state" '$1 == name' "$dir/states" >"$dir/checked"
    [ -s "$dir/checked" ] || { echo "case $id: no state $only_state (see $dir/states)"; return 1; }
  else
    cp "$dir/states" "$dir/checked"
  fi
  rm -rf "$dir"/batch-* "$dir"/batches
  mkdir "$dir/batches"
  split -l "$per_batch" -d -a 4 "$dir/checked" "$dir/batches/"
  # The batches are checked side by side, as many at once as there are guest
  # slots free.
  local pids=() pid
  for lines in "$dir"/batches/*; do
    number=$((number + 1))
    check_batch "$id" "$number" "$lines" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  echo $((SECONDS - started)) >"$dir/seconds"
  return $failed
}

# ---- Main -----------------------------------------------------------------------
build_lab
: >"$work/guests"
make_kits

echo "crash lab: ${#selected[@]} cases, $jobs guests at once; states: every flush, every write" \
     "between flushes, $subsets random subsets of each interval's writes (seed $seed); large store:" \
     "every flush and $sample sampled states; work: $work"
started=$SECONDS
# Twice as many cases as guests at once, so that a case's work on the host
# (images, checks) overlaps another's guests.
for id in "${selected[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge $((jobs * 2)) ]; do sleep 0.5; done
  mkdir -p "$(case_dir "$id")"
  run_case "$id" >"$(case_dir "$id").report" 2>&1 &
done
wait || true

for id in "${selected[@]}"; do
  printf '%s\t%s\t%s\t%s\n' "$id" "${case_expect[$id]}" "$(case_dir "$id")" "$(case_dir "$id").report"
done | "$tool" report "${tool_options[@]}" --jobs "$jobs" --seconds $((SECONDS - started)) \
  --guests "$work/guests"
