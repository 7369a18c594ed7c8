# The jobs the crash lab runs in guests, and what they need (sourced by run.sh
# and measure.sh, not run): the table of file systems, the builds, the kits,
# the guest slots, a job's disks and settings, and the store put on a new
# image.
# shellcheck shell=bash
#
# The script that sources it sets lab and repo (this directory and the
# sources' top), takes its options with shared_option, and sets selected, the
# names of the cases to run, with for each name in case_fs, case_lower,
# case_release, case_arch and case_store what ./cases says of it.
# shellcheck disable=SC2154  # lab, repo
# shellcheck source=tests/crash_lab/qemu.sh
source "$lab/qemu.sh"

# Guests at once; 1 to build what the lab runs first, 0 to take build/ as it
# is; where the cases keep their files.
jobs=2
build=1
work="$repo/build/crash-lab"

# The options both scripts take: -j/--jobs N, --no-build, --work DIR and
# -h/--help (the script's opening comment). Sets option_words to the words
# taken; returns 1 for another option.
# shellcheck disable=SC2034  # option_words is the caller's
shared_option() {  # word [value]
  option_words=1
  case "$1" in
    -j|--jobs) jobs=$2; option_words=2 ;;
    -j[0-9]*) jobs=${1#-j} ;;
    --no-build) build=0 ;;
    --work) work=$(realpath -m "$2"); option_words=2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) return 1 ;;
  esac
}

declare -A case_fs case_lower case_release case_arch case_store

kernel_of() {  # release
  case "$1" in
    bullseye) echo 5.10 ;;
    bookworm) echo 6.1 ;;
    trixie) echo 6.12 ;;
    *) echo "crash lab: unknown release $1" >&2; return 1 ;;
  esac
}

# ---- The table of file systems ----------------------------------------------------
declare -A fs_type fs_role fs_mib fs_options fs_make
while read -r name type role mib options make; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  fs_type[$name]=$type fs_role[$name]=$role fs_mib[$name]=$mib fs_make[$name]=$make
  fs_options[$name]=$options
  [ "$options" != - ] || fs_options[$name]=""
done <"$lab/filesystems"

# The label of a case's file system in the tables.
fs_label() {  # id
  local fs=${case_fs[$1]}
  [ "${case_lower[$1]}" = - ] || fs="overlay: ${case_lower[$1]} under $fs"
  echo "$fs"
}

# ---- Builds: the program as shipped, the fault injector and the host tool ------
program_amd64="$repo/build/release/rule-migration"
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

build_lab() {
  mkdir -p "$work"
  [ "$build" = 1 ] || return 0
  echo "crash lab: building (log: $work/build.log)"
  (
    cd "$repo"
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
  ) >"$work/build.log" 2>&1 || { tail -20 "$work/build.log" >&2; echo "crash lab: the build failed" >&2; exit 1; }
}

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
      echo "crash lab: the $1/$2 kit failed (log: $(kit_dir "$1" "$2").log)" >&2
    done
    exit 1
  fi
}

# Guest slots: at most $jobs guests run at once, whichever case they serve.
slot_fd=""
acquire_slot() {
  local i fd
  mkdir -p "$work/slots"
  while :; do
    for ((i = 1; i <= jobs; ++i)); do
      exec {fd}>"$work/slots/$i"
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
  local parts=("$lab/guest/common.sh")
  [ "${fs_role[${case_fs[$id]}]}" != nand ] || parts+=("$lab/guest/nand.sh")
  { cat "$settings"; cat "${parts[@]}" "$lab/guest/$job.sh"; } >"$script"
  truncate -s %4096 "$script"
  [ -n "$slot_fd" ] || acquire_slot
  local started=$SECONDS
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout -k 10 "$seconds" bash -c 'source "$1"; shift; lab_qemu "$@"' _ "$lab/qemu.sh" \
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
    # The guest loads only the modules the case needs (nandsim, which takes
    # the chip's parameters, the job loads itself).
    if [ "${fs_role[${case_fs[$id]}]}" = nand ]; then echo "# lab-modules: lzo deflate zstd ubifs"; else
      echo "# lab-modules: ${fs_type[${case_fs[$id]}]}$([ "$lower" = - ] || echo " overlay ${fs_type[$lower]}")"
    fi
    echo "FS_TYPE=${fs_type[${case_fs[$id]}]}"
    echo "FS_OPTIONS=${fs_options[${case_fs[$id]}]}"
    echo "FS_SECTORS=$(fs_sectors "$id")"
    if [ "${fs_role[${case_fs[$id]}]}" = nand ]; then
      echo "NAND_PARAMS='$(nand_params "$id")'"
      echo "NAND_MIB=$(fs_mib_of "$id")"
    fi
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
  echo "$2=$(disk_name "$job_next")" >>"$1"
  shift 2
  append_args "$@"
  job_next=$((job_next + 1))
}

case_dir() { echo "$work/cases/${1//\//_}"; }
# The size of the case's disk file system: the table's for the small store
# and its user rule directory alone, four times that for a larger store (the
# large one, the measurement's). Markers go past it.
fs_mib_of() {  # id
  local mib=${fs_mib[${case_fs[$1]}]}
  [ "${fs_role[${case_fs[$1]}]}" = nand ] && { echo "$mib"; return; }
  case ${case_store[$1]} in small | user) ;; *) mib=$((mib * 4)) ;; esac
  echo "$mib"
}
fs_sectors() { echo $(($(fs_mib_of "$1") * 2048)); }
# nandsim's parameters for a UBIFS case: the table's, whose ID bytes give the
# chip's size and geometry, for every store (a chip made four times larger
# with nandsim's overridesize failed to attach: "no free eraseblocks").
nand_params() {  # id
  echo "${fs_make[${case_fs[$1]}]}"
}

guest_failed() {  # id what rc dir
  local why="exited with $3"
  [ "$3" != 124 ] || why="did not finish in time"
  echo "case $1: the $2 guest $why (console: $4/console.log)"
  tail -5 "$4/console.log" 2>/dev/null | sed 's/^/    /'
}

# ---- The store on a new image ---------------------------------------------------
# command as this machine's mkfs takes it, where an older release's tools lack
# an option the table gives (Debian 11's e2fsprogs 1.46 has no orphan_file,
# its erofs-utils 1.2 neither --quiet nor --all-root); each option is tried
# on a scratch image:
# - mkfs.ext4 -O ^name for a feature it does not know goes: it never turns
#   that one on, and asking it to turn one off fails the command;
# - mkfs.erofs --quiet it does not know goes: what it prints goes to a log;
# - mkfs.erofs --all-root it does not know goes when every file of dir is
#   root's already, as the image then records them; else this fails.
release_command() {  # command [dir]
  local command=$1 dir=${2:-} probe option status=0
  probe=$(mktemp -d)
  case $command in
    mkfs.ext4*)
      truncate -s 8M "$probe/image"
      while read -r option; do
        mkfs.ext4 -q -F -n -O "$option" "$probe/image" >/dev/null 2>&1 && continue
        command=${command//$option,/}
        command=${command//,$option/}
        command=${command//-O $option /}
      done < <(grep -o '\^[a-z0-9_]*' <<<"$command" | sort -u)
      ;;
    mkfs.erofs*)
      mkdir "$probe/dir"
      for option in --quiet --all-root; do
        [[ " $command " == *" $option "* ]] || continue
        mkfs.erofs "$option" "$probe/image" "$probe/dir" >/dev/null 2>&1 && continue
        if [ "$option" = --all-root ] &&
           [ -n "$(find "$dir" \( ! -uid 0 -o ! -gid 0 \) -print -quit)" ]; then
          echo "crash lab: this mkfs.erofs has no --all-root, and $dir holds files not root's" >&2
          status=1
        fi
        command=${command//" $option"/}
      done
      ;;
  esac
  rm -rf "$probe"
  [ "$status" = 0 ] && echo "$command"
}

make_image() {  # fs image MiB|- [dir]
  local command
  command=$(release_command "${fs_make[$1]}" "${4:-}") || return 1
  command=${command//\{image\}/$2}
  command=${command//\{dir\}/${4:-}}
  rm -f "$2"
  [ "$3" = - ] || truncate -s "$3M" "$2"
  # shellcheck disable=SC2086  # the command is a list of words
  $command >"$2.mkfs.log" 2>&1 || { cat "$2.mkfs.log" >&2; return 1; }
}

# The benchmark's store (bench/gen_store.cc) has this many rules.
bench_rules=1000

# Writes the case's store, makes its images and puts the store on them.
# Leaves in the case's directory: input.tar (the store as an archive), and
# but for a NAND case base.img (the disk before the run) and before/ (the
# store on it).
populate_case() {  # id
  local id=$1 dir fs=${case_fs[$1]} lower=${case_lower[$1]} rc=0
  dir=$(case_dir "$id")
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "${case_store[$id]}" = bench ]; then
    "$gen_store" "$dir/store" "$bench_rules" >"$dir/store.out"
  else
    "$tool" store "${case_store[$id]}" "$dir/store" >"$dir/store.out"
  fi
  tar -C "$dir/store" --owner=0 --group=0 --numeric-owner -cf "$dir/input.tar" user system
  # A simulated NAND chip is made in the guest, afresh for each run.
  [ "${fs_role[$fs]}" != nand ] || return 0
  if [ "$lower" != - ]; then make_image "$lower" "$dir/lower.img" - "$dir/store" || return 1; fi
  make_image "$fs" "$dir/disk.img" "$(fs_mib_of "$id")" || return 1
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
