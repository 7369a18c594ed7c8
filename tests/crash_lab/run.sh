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
#   --measure       instead of the cases: device flushes and bytes written for
#                   1,000 rules on each file system, the program against the
#                   per-file floor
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
# Prints a line for each state with a problem, with the command that checks it
# again; a summary line for each case; the table of cases. Exits 1 when a
# case that expects every rule whole has a problem, or when one that expects
# broken rules (an injected fault the lab must see) finds none, or when a
# case cannot be checked.
set -euo pipefail

lab=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$lab/../.." && pwd)
cd "$repo"
# shellcheck source=tests/crash_lab/lib.sh
source "$lab/lib.sh"

# The program removes the temporary files an interrupted run left, so a
# temporary file after the run on a state is a problem ("fail"); "count"
# counts them instead, for a program that does not.
temporary_files=fail

jobs=2
seed=1
subsets=4
sample=12
batch=""
patterns=()
only_state=""
list=0
measure=0
build=1
work="$repo/build/crash-lab"
while [ $# -gt 0 ]; do
  case "$1" in
    --case) patterns+=("$2"); shift ;;
    --state) only_state=$2; shift ;;
    --list) list=1 ;;
    -j|--jobs) jobs=$2; shift ;;
    -j[0-9]*) jobs=${1#-j} ;;
    --seed) seed=$2; shift ;;
    --subsets) subsets=$2; shift ;;
    --sample) sample=$2; shift ;;
    --batch) batch=$2; shift ;;
    --measure) measure=1 ;;
    --no-build) build=0 ;;
    --work) work=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
cache=${RULE_MIGRATION_LAB_CACHE:-/var/cache/rule-migration-lab}

kernel_of() {  # release
  case "$1" in
    bullseye) echo 5.10 ;;
    bookworm) echo 6.1 ;;
    trixie) echo 6.12 ;;
    *) echo "run.sh: unknown release $1" >&2; return 1 ;;
  esac
}

# ---- The configuration tables -------------------------------------------------
declare -A fs_type fs_role fs_mib fs_options fs_make
while read -r name type role mib options make; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  fs_type[$name]=$type fs_role[$name]=$role fs_mib[$name]=$mib fs_make[$name]=$make
  fs_options[$name]=$options
  [ "$options" != - ] || fs_options[$name]=""
done <"$lab/filesystems"

case_ids=() 
declare -A case_fs case_lower case_release case_arch case_store case_noop case_expect
while read -r fs lower release arch store noop expect; do
  [[ -z "$fs" || "$fs" == \#* ]] && continue
  [ "${fs_role[$fs]:-}" = disk ] || { echo "run.sh: cases: $fs is no disk file system" >&2; exit 2; }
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
[ $measure = 0 ] || selected=()
if [ $measure = 0 ] && [ ${#selected[@]} -eq 0 ]; then
  echo "run.sh: no case matches ${patterns[*]} (see --list)" >&2
  exit 2
fi
if [ -n "$only_state" ] && [ ${#selected[@]} -ne 1 ]; then
  echo "run.sh: --state needs exactly one case (--case matched ${#selected[@]})" >&2
  exit 2
fi

# ---- Builds: the program as shipped, the fault injector and the host tool ------
program_amd64="$repo/build/release/rule-migration"
io_floor="$repo/build/release/bench/rule-migration-io-floor"
gen_store="$repo/build/release/bench/rule-migration-gen-store"
injector_amd64="$repo/build/default/tests/fault_injector.so"
program_arm64="$repo/build/aarch64/rule-migration"
injector_arm64="$repo/build/aarch64/tests/fault_injector.so"
tool="$repo/build/default/tests/crash_lab/crash_lab_tool"

wants_arch() {  # arch
  local id
  for id in "${selected[@]}"; do [ "${case_arch[$id]}" = "$1" ] && return 0; done
  return 1
}

mkdir -p "$work"
if [ $build = 1 ]; then
  echo "crash lab: building (log: $work/build.log)"
  (
    source scripts/lib/presets.sh
    preset_configure default
    preset_build default -j "$(nproc)" --target rule-migration fault_injector crash_lab_tool
    preset_configure release
    preset_build release -j "$(nproc)" --target rule-migration rule-migration-io-floor \
      rule-migration-gen-store
    if wants_arch arm64; then
      preset_configure aarch64
      preset_build aarch64 -j "$(nproc)" --target rule-migration fault_injector
    fi
  ) >"$work/build.log" 2>&1 || { tail -20 "$work/build.log" >&2; echo "run.sh: the build failed" >&2; exit 1; }
fi

# ---- Guests ---------------------------------------------------------------------
# One kit (kernel and initramfs with the program) for each release and
# architecture the cases need, made before the first guest.
kit_dir() { echo "$work/kits/$1-$2"; }
make_kits() {
  local pairs=() id pair failed=0 pids=() pid
  for id in "${selected[@]}"; do
    pair="${case_release[$id]} ${case_arch[$id]}"
    [[ " ${pairs[*]/%/,} " == *" $pair, "* ]] || pairs+=("$pair")
  done
  [ $measure = 0 ] || pairs=("bookworm amd64")
  for pair in "${pairs[@]}"; do
    # shellcheck disable=SC2086  # "release arch"
    set -- $pair
    local program=$program_amd64 injector=$injector_amd64
    if [ "$2" = arm64 ]; then program=$program_arm64 injector=$injector_arm64; fi
    mkdir -p "$(kit_dir "$1" "$2")"
    bash "$lab/kit.sh" --release "$1" --arch "$2" --program "$program" --injector "$injector" \
      --out "$(kit_dir "$1" "$2")" >"$(kit_dir "$1" "$2").log" 2>&1 &
    pids+=($!)
  done
  # Each child by its id: a subshell's "wait -n" can be answered by a job
  # that ended before it was started.
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ $failed = 1 ]; then
    for pair in "${pairs[@]}"; do
      # shellcheck disable=SC2086  # "release arch"
      set -- $pair
      [ -s "$(kit_dir "$1" "$2")/kernel" ] && continue
      tail -5 "$(kit_dir "$1" "$2").log" >&2
      echo "run.sh: the $1/$2 kit failed (log: $(kit_dir "$1" "$2").log)" >&2
    done
    exit 1
  fi
}

# Guest slots: at most $jobs guests run at once, whichever case they serve.
slots="$work/slots"
mkdir -p "$slots"
slot_fd=""
acquire_slot() {
  local i fd
  while :; do
    for ((i = 1; i <= jobs; ++i)); do
      exec {fd}>"$slots/$i"
      if flock -n "$fd"; then slot_fd=$fd; return; fi
      exec {fd}>&-
    done
    sleep 0.2
  done
}
release_slot() { exec {slot_fd}>&-; slot_fd=""; }

# The name of the guest's k-th virtio disk (0: vda, the job script).
disk_name() {  # k
  local letters=abcdefghijklmnopqrstuvwxyz k=$1
  if [ "$k" -lt 26 ]; then echo "/dev/vd${letters:k:1}"; else
    echo "/dev/vd${letters:k/26-1:1}${letters:k%26:1}"; fi
}

# Runs a job in a guest of the case's kit: the settings, the common start and
# the job, the disks after the output disk (which the guest leaves as a tar
# archive, unpacked into the job's directory). Returns the guest's exit code
# (124 for a guest past its time).
# Sets: job_disks (arguments), job_next (next disk index) for the caller to add
# disks before run_job.
guest_job() {  # id job-name job-dir seconds settings-file
  local id=$1 job=$2 dir=$3 seconds=$4 settings=$5 rc=0
  local kit script="$3/job.sh"
  kit=$(kit_dir "${case_release[$id]}" "${case_arch[$id]}")
  { cat "$settings"; cat "$lab/guest/common.sh" "$lab/guest/$job.sh"; } >"$script"
  truncate -s %4096 "$script"
  [ -n "$slot_fd" ] || acquire_slot
  local started=$SECONDS
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout -k 10 "$seconds" bash -c 'source "$1"; shift; lab_qemu "$@"' _ "$lab/lib.sh" \
    "$kit" "$script" "$dir/console.log" -- "${job_disks[@]}" || rc=$?
  release_slot
  # What each guest took, for the time the lab needs on fewer cores.
  echo "$id $job $((SECONDS - started))" >>"$work/guests"
  mkdir -p "$dir/out"
  tar -xf "$dir/out.img" -C "$dir/out" 2>/dev/null || true
  return $rc
}

# Starts the list of a job's disks with a fresh output disk, the input archive
# and the lower layer; writes the settings every job reads.
start_job() {  # id dir settings-file [input-archive]
  local id=$1 dir=$2 settings=$3 input=${4:-} lower
  lower=${case_lower[$id]}
  rm -rf "$dir"
  mkdir -p "$dir"
  truncate -s 512M "$dir/out.img"
  job_disks=()
  append_args lab_disk_args "$dir/out.img"
  job_next=2
  {
    # The guest loads only the modules the case needs.
    echo "# lab-modules: ${fs_type[${case_fs[$id]}]}$([ "$lower" = - ] || echo " overlay ${fs_type[$lower]}")"
    echo "FS_TYPE=${fs_type[${case_fs[$id]}]}"
    echo "FS_OPTIONS=${fs_options[${case_fs[$id]}]}"
    echo "FS_SECTORS=$(fs_sectors "$id")"
    echo "OUT_DEV=$(disk_name 1)"
    if [ -n "$input" ]; then echo "IN_DEV=$(disk_name $job_next)"; else echo "IN_DEV="; fi
  } >"$settings"
  if [ -n "$input" ]; then
    append_args lab_disk_args "$input" ro
    job_next=$((job_next + 1))
  fi
  if [ "$lower" != - ]; then
    echo "LOWER_TYPE=${fs_type[$lower]}" >>"$settings"
    echo "LOWER_DEV=$(disk_name $job_next)" >>"$settings"
    append_args lab_disk_args "$(case_dir "$id")/lower.img" ro
    job_next=$((job_next + 1))
  else
    echo "LOWER_TYPE=" >>"$settings"
  fi
}

# Appends the qemu arguments a command prints, one a line, to job_disks.
append_args() {  # command...
  local args
  mapfile -t args < <("$@")
  job_disks+=("${args[@]}")
}

# Adds a disk to the job, named in the job's settings by variable.
add_disk() {  # settings-file variable command-printing-its-arguments...
  echo "$2=$(disk_name $job_next)" >>"$1"
  shift 2
  append_args "$@"
  job_next=$((job_next + 1))
}

case_dir() { echo "$work/cases/${1//\//_}"; }
# The size of the case's disk file system: the table's, four times that for
# the large store. Markers go past it.
fs_mib_of() {  # id
  local mib=${fs_mib[${case_fs[$1]}]}
  [ "${case_store[$1]}" = small ] || mib=$((mib * 4))
  echo "$mib"
}
fs_sectors() { echo $(($(fs_mib_of "$1") * 2048)); }

guest_failed() {  # id what rc dir
  local why="exited with $3"
  [ "$3" != 124 ] || why="did not finish in time"
  echo "case $1: the $2 guest $why (console: $4/console.log)"
  tail -5 "$4/console.log" 2>/dev/null | sed 's/^/    /'
}

# ---- A case ---------------------------------------------------------------------
make_image() {  # fs image MiB|- [dir]
  local command=${fs_make[$1]//\{image\}/$2}
  command=${command//\{dir\}/${4:-}}
  rm -f "$2"
  [ "$3" = - ] || truncate -s "$3M" "$2"
  # shellcheck disable=SC2086  # the command is a list of words
  $command >"$2.mkfs.log" 2>&1 || { cat "$2.mkfs.log" >&2; return 1; }
}

# Writes the case's store, makes its images and puts the store on them.
# Leaves in the case's directory: base.img (the disk before the run), before/
# (the store on it).
populate_case() {  # id
  local id=$1 dir fs=${case_fs[$1]} lower=${case_lower[$1]} rc=0
  dir=$(case_dir "$id")
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "${case_store[$id]}" = bench ]; then
    "$gen_store" "$dir/store" "$measure_rules" >"$dir/store.out"
  else
    "$tool" store "${case_store[$id]}" "$dir/store" >"$dir/store.out"
  fi
  tar -C "$dir/store" --owner=0 --group=0 --numeric-owner -cf "$dir/input.tar" user system
  if [ "$lower" != - ]; then make_image "$lower" "$dir/lower.img" - "$dir/store"; fi
  make_image "$fs" "$dir/disk.img" "$(fs_mib_of "$id")"
  # The markers' room, past the file system.
  truncate -s "+1M" "$dir/disk.img"

  start_job "$id" "$dir/populate" "$dir/populate/settings" "$dir/input.tar"
  add_disk "$dir/populate/settings" DISK lab_disk_args "$dir/disk.img"
  guest_job "$id" populate "$dir/populate" 300 "$dir/populate/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" populate $rc "$dir/populate"; return 1; }
  mkdir "$dir/before"
  tar -mxf "$dir/populate/out/before.tar" -C "$dir/before"
  cp --sparse=always "$dir/disk.img" "$dir/base.img"
}

# The recorded run on the populated disk. Leaves in the case's directory:
# disk.log (the record), clean/ (the store as the run left it), entries
# (crash_lab_tool log).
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

# The states of the record that the program's run can leave: those that
# apply an entry past the start marker (what came before is the mount's own
# writing, which leaves the store as it was before the run).
list_states() {  # id
  local id=$1 dir start options=(--seed "$seed" --subsets "$subsets")
  dir=$(case_dir "$id")
  start=$(awk '$0 ~ / mark start$/ { print $1; exit }' "$dir/entries")
  [ -n "$start" ] || { echo "case $id: no start marker in the record ($dir/entries)"; return 1; }
  [ "${case_store[$id]}" != large ] || options+=(--sample "$sample")
  "$tool" states "$dir/disk.log" --fs-sectors "$(fs_sectors "$id")" \
    "${options[@]}" >"$dir/all-states"
  awk -v start="$start" '{ keep = $2 > start; for (i = 3; i <= NF; ++i) if ($i > start) keep = 1 }
                         keep' "$dir/all-states" >"$dir/states"
}

# What is wrong with one checked state, one line each, "<kind>\t<text>", none
# when nothing. Kinds: broken (a rule that is not whole), torn (a file that
# is neither as it was nor as the clean run left it), differs (the run on the
# state did not leave what the clean run left), temporary (a temporary file
# left behind; "temporary\tcount <n>" counts them when they are allowed),
# mount, run (the run on the state failed), unchecked.
state_problems() {  # id state-dir
  local id=$1 state=$2 dir check_options=()
  dir=$(case_dir "$id")
  if [ "$(cat "$state/mount.rc" 2>/dev/null)" != 0 ]; then
    if [ -e "$state/mount.rc" ]; then
      printf 'mount\tdoes not mount: %s\n' "$(tail -1 "$state/mount.out" 2>/dev/null)"
    else
      printf 'unchecked\tnot checked: the guest did not get to it\n'
    fi
    return
  fi
  mkdir -p "$state/state" "$state/after"
  tar -mxf "$state/state.tar" -C "$state/state" 2>/dev/null ||
    { printf 'mount\tthe store could not be read after the mount\n'; return; }
  tar -mxf "$state/after.tar" -C "$state/after" 2>/dev/null ||
    { printf 'run\tthe store could not be read after the run\n'; return; }
  local program_rc
  program_rc=$(cat "$state/program.rc")
  [ "$program_rc" = 0 ] ||
    printf 'run\tthe run on it exited with %s: %s\n' "$program_rc" "$(head -1 "$state/program.out")"
  [ ! -e "$state/umount.rc" ] ||
    printf 'mount\tdoes not unmount: %s\n' "$(tail -1 "$state/umount.out")"
  [ $temporary_files = fail ] || check_options+=(--allow-temporary)
  # Bytes that are no text (a file of zeros, say) are shown as "?".
  "$tool" check "${check_options[@]}" "$dir/before" "$dir/clean" "$state/state" "$state/after" |
    LC_ALL=C tr -c '[:print:]\t\n' '?' |
    awk '/^temporary files: / { if ($3 > 0) printf "temporary\tcount %d\n", $3; next }
         /cannot be read as a key file|has an event key but no|but there is no/ {
           printf "broken\trule broken: %s\n", $0; next }
         /is neither as it was nor as it ends/ { printf "torn\ttorn file: %s\n", $0; next }
         /^temporary file / { printf "temporary\t%s\n", $0; next }
         { printf "differs\tthe next run does not end as the clean run: %s\n", $0 }'
}

# Checks the states of one batch (lines of the states file) in one guest.
check_batch() {  # id batch-number states-lines-file
  local id=$1 number=$2 lines=$3 dir bdir rc=0 name states="" count
  dir=$(case_dir "$id")
  bdir="$dir/batch-$number"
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
  [ $rc = 0 ] || guest_failed "$id" "check (batch $number)" $rc "$bdir"
  while read -r name _; do
    state_problems "$id" "$bdir/out/$name" | while IFS= read -r problem; do
      printf '%s\t%s\n' "$name" "$problem"
    done
    echo "$name $(tr '\n' ' ' <"$bdir/out/$name/times" 2>/dev/null)" >>"$dir/times"
  done <"$lines" >>"$dir/problems"
  [ -n "$only_state" ] || rm -rf "$bdir/out"
  return $rc
}

# A whole case; writes the case's summary to its directory's "summary" and the
# problem lines to its "problems" (state, tab, problem). Returns non-zero when
# the lab could not check it.
run_case() {  # id
  local id=$1 dir started=$SECONDS total per_batch=$batch number=0 failed=0
  dir=$(case_dir "$id")
  per_state_seconds=15
  if [ "${case_store[$id]}" = large ]; then
    per_state_seconds=90
    # Room for a batch's archives of the store.
    export RULE_MIGRATION_LAB_MEMORY=${RULE_MIGRATION_LAB_MEMORY:-1024}
  fi
  [ -n "$per_batch" ] || { per_batch=22; [ "${case_store[$id]}" != large ] || per_batch=12; }
  if [ -n "$only_state" ] && [ -s "$dir/states" ] && [ -s "$dir/base.img" ]; then
    echo "case $id: checking state $only_state of the kept record in $dir"
  else
    populate_case "$id" || return 1
    record_case "$id" || return 1
    list_states "$id" || return 1
  fi
: >"$dir/problems"
  : >"$dir/times"
  local selection="$dir/states"
  if [ -n "$only_state" ]; then
    selection="$dir/only-state"
    awk -v name="$only_state" '$1 == name' "$dir/states" >"$selection"
    [ -s "$selection" ] || { echo "case $id: no state $only_state (see $dir/states)"; return 1; }
  fi
  total=$(wc -l <"$selection")
  rm -rf "$dir"/batch-* "$dir"/batches
  mkdir "$dir/batches"
  split -l "$per_batch" -d -a 4 "$selection" "$dir/batches/"
  # The batches are checked side by side, as many at once as there are guest
  # slots free.
  local pids=() pid
  for lines in "$dir"/batches/*; do
    number=$((number + 1))
    check_batch "$id" "$number" "$lines" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  # states, of them at flushes (and the final one) / write prefixes /
  # subsets; states with a
  # problem, with a rule not whole; temporary files left and in how many
  # states; seconds.
  {
    awk '{ kind[substr($1, 1, 1)]++ }
         END { printf "%d\t%d\t%d\t%d", NR, kind["f"], kind["w"], kind["s"] }' \
      "$selection"
    awk -F '\t' '$2 != "temporary" || "'$temporary_files'" == "fail" { problem[$1] = 1 }
                 $2 == "broken" || $2 == "torn" { broken[$1] = 1 }
                 $2 == "temporary" && $3 ~ /^count / { split($3, c, " "); files += c[2]; with[$1] = 1 }
                 $2 == "temporary" && $3 ~ /^temporary file / { files++; with[$1] = 1 }
                 END { printf "\t%d\t%d\t%d\t%d", length(problem), length(broken), files, length(with) }' \
      "$dir/problems"
    printf '\t%d\n' $((SECONDS - started))
  } >"$dir/summary"
  return $failed
}

# ---- The flush and bytes measurement --------------------------------------------
# The file systems measured, as "fs lower" pairs, on the bookworm amd64 guest.
measured=("ext4 -" "f2fs -" "xfs -" "btrfs -" "f2fs squashfs" "ext4 erofs")
measure_rules=1000

# Flushes and KiB written between the markers of a record's entries (the
# flush that the start marker's own write may bring is not the program's).
count_between_markers() {  # entries-file
  awk '$0 ~ / mark start$/ { on = 1; first = NR + 1; next }
       $0 ~ / mark end$/ { on = 0 }
       on && $2 == "flush" && !(NR == first) { flushes++ }
       on && $2 == "write" { sectors += $4 }
       END { printf "%d %d\n", flushes, sectors / 2 }' "$1"
}

measure_one() {  # id
  local id=$1 dir rc=0 fs_sectors
  dir=$(case_dir "$id")
  fs_sectors=$(fs_sectors "$id")
  populate_case "$id" || return 1
  start_job "$id" "$dir/measure" "$dir/measure/settings" "$work/tools.tar"
  cp --sparse=always "$dir/base.img" "$dir/floor.img"
  cp --sparse=always "$dir/base.img" "$dir/program.img"
  : >"$dir/program.log"
  : >"$dir/floor.log"
  add_disk "$dir/measure/settings" DISK lab_logged_disk_args "$dir/program.img" "$dir/program.log"
  add_disk "$dir/measure/settings" FLOOR_DISK lab_logged_disk_args "$dir/floor.img" "$dir/floor.log"
  guest_job "$id" measure "$dir/measure" 900 "$dir/measure/settings" || rc=$?
  [ $rc = 0 ] || { guest_failed "$id" measure $rc "$dir/measure"; return 1; }
  if [ -s "$dir/measure/out/measure.out" ]; then
    echo "case $id: the measured runs printed:"
    head -5 "$dir/measure/out/measure.out" | sed 's/^/    /'
    return 1
  fi
  "$tool" log "$dir/program.log" --fs-sectors "$fs_sectors" >"$dir/program.entries"
  "$tool" log "$dir/floor.log" --fs-sectors "$fs_sectors" >"$dir/floor.entries"
  echo "$(count_between_markers "$dir/program.entries") $(count_between_markers "$dir/floor.entries")" \
    >"$dir/measured"
}

run_measure() {
  local pair id ids=() failed=0
  for pair in "${measured[@]}"; do
    # shellcheck disable=SC2086  # "release arch"
    set -- $pair
    id="measure/$1$([ "$2" = - ] || echo "+$2")"
    ids+=("$id")
    case_fs[$id]=$1 case_lower[$id]=$2 case_release[$id]=bookworm case_arch[$id]=amd64
    case_store[$id]=bench case_noop[$id]=- case_expect[$id]=whole
    mkdir -p "$(case_dir "$id")"
  done
  tar -C "$(dirname "$io_floor")" --owner=0 --group=0 --transform "s|.*|io-floor|" \
    -cf "$work/tools.tar" "$(basename "$io_floor")"
  echo "crash lab: measuring device flushes and KiB written for $measure_rules rules" \
       "(bench/gen_store), the program and the per-file floor (bench/io_floor), $jobs guests at once"
  for id in "${ids[@]}"; do
    measure_one "$id" >"$(case_dir "$id").report" 2>&1 &
  done
  wait || true
  echo "| file system | program flushes | floor flushes | ratio | program KiB written | floor KiB written |"
  echo "|---|---:|---:|---:|---:|---:|"
  for id in "${ids[@]}"; do
    local dir fs program_flushes program_kib floor_flushes floor_kib
    dir=$(case_dir "$id")
    fs=${case_fs[$id]}
    [ "${case_lower[$id]}" = - ] || fs="overlay: ${case_lower[$id]} under $fs"
    if [ ! -s "$dir/measured" ]; then
      cat "$dir.report" >&2
      echo "| $fs | not measured | | | | |"
      failed=1
      continue
    fi
    read -r program_flushes program_kib floor_flushes floor_kib <"$dir/measured"
    echo "| $fs | $program_flushes | $floor_flushes |" \
         "$(awk -v p="$program_flushes" -v f="$floor_flushes" 'BEGIN { printf "%.3f", f ? p / f : 0 }') |" \
         "$program_kib | $floor_kib |"
  done
  return $failed
}

# ---- Main -----------------------------------------------------------------------
: >"$work/guests"
make_kits
if [ $measure = 1 ]; then
  run_measure
  exit
fi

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

status=0
table=()
for id in "${selected[@]}"; do
  dir=$(case_dir "$id")
  cat "$dir.report"
  if [ ! -s "$dir/summary" ]; then
    echo "case $id: not checked (see above)"
    status=1
    table+=("$id|-|-|-|not checked")
    continue
  fi
  IFS=$'\t' read -r total flushes prefixes subset_states problem_states broken_states temporary \
    temporary_states seconds <"$dir/summary"
  # One line for each state with a problem (a case that is to break rules
  # shows a few of the states it broke), in the order of the states.
  awk -F '\t' -v temporary="$temporary_files" '
    NR == FNR { order[$1] = FNR; next }
    $2 == "temporary" && ($3 ~ /^count / || temporary != "fail") { next }
    {
      piece = length($3) > 160 ? substr($3, 1, 157) "..." : $3
      seen = count[$1]++
      if (seen < 3) text[$1] = seen ? text[$1] "; " piece : piece
    }
    END {
      for (name in text) {
        more = count[name] > 3 ? sprintf("; and %d more", count[name] - 3) : ""
        print order[name] "\t" name "\t" text[name] more
      }
    }' "$dir/states" - <"$dir/problems" | sort -n | cut -f2- |
    awk -F '\t' -v id="$id" -v all="$([ "${case_expect[$id]}" = whole ] && echo 1)" '
      all || NR <= 3 { printf "state %s/%s: %s; rerun: bash tests/crash_lab/run.sh --case %s --state %s\n",
                              id, $1, $2, id, $1 }
      END { if (!all && NR > 3) printf "case %s: %d more states with problems (%s)\n", id, NR - 3, problems }' \
      problems="$dir/problems"

  verdict=passed
  if [ "${case_expect[$id]}" = broken ]; then
    if [ "$broken_states" -gt 0 ]; then
      verdict="passed: the injected fault is seen"
    else
      verdict="FAILED: no rule broken with ${case_noop[$id]} a no-op: the lab does not see the fault"
      status=1
    fi
  elif [ "$problem_states" -gt 0 ]; then
    verdict=FAILED
    status=1
  fi
  echo "case $id: $total states checked ($flushes at flushes, $prefixes write prefixes," \
       "$subset_states subsets), $problem_states with problems, $broken_states with rules broken;" \
       "$temporary temporary files left in $temporary_states states; $seconds s: $verdict"
  table+=("$id|$total|$broken_states|$temporary|$verdict")
done

echo
echo "| file system | kernel | architecture | store | injected no-op | states checked | rules broken | temporary files | result |"
echo "|---|---|---|---|---|---:|---:|---:|---|"
for row in "${table[@]}"; do
  IFS='|' read -r id total broken temporary verdict <<<"$row"
  fs=${case_fs[$id]}
  [ "${case_lower[$id]}" = - ] || fs="overlay: ${case_lower[$id]} under $fs"
  echo "| $fs | $(kernel_of "${case_release[$id]}") | ${case_arch[$id]} | ${case_store[$id]} |" \
       "${case_noop[$id]} | $total | $broken | $temporary | $verdict |"
done
echo
states_total=0
for id in "${selected[@]}"; do
  [ ! -s "$(case_dir "$id")/summary" ] || states_total=$((states_total + $(cut -f1 "$(case_dir "$id")/summary")))
done
echo "crash lab: ${#selected[@]} cases, $states_total states in $((SECONDS - started)) s with $jobs" \
     "guests at once; the guests ran $(awk '{ s += $3 } END { print s + 0 }' "$work/guests") s in all"
exit $status
