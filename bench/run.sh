#!/usr/bin/env bash
# Benchmarks rule-migration against the per-file I/O floor and the limit
# (bench/io_floor.cc) on synthetic rule stores, on tmpfs (1,000, 10,000 and
# 100,000 rules) and on ext4 in an image file on a loop device (1,000 and
# 10,000 rules), where it also counts the flushes the device is asked for,
# the bytes it writes and the sync calls.
#
# Usage: bash bench/run.sh [--quick] [--runs R] [--fs tmpfs|ext4] [N...]
#        bash bench/run.sh --boot [N]
#   --quick   N=100 and 3 runs: checks that the benchmark works, in seconds
#   --runs R  measured runs per tool and N (default 5), after one warm-up run
#   --fs F    only this file system
#   N...      store sizes instead of the defaults
#   --boot    the boot unit's bounds instead: the program alone on N rules
#             (default 100,000) on ext4 from a cold cache, in a memory control
#             group, without and with the unit's MemoryMax=, then the largest
#             document it reads (see boot_bounds below)
#
# The tools: the program; the floor, the same file operations without parsing
# by the protocol of one durable replacement at a time (data sync, rename,
# directory sync per file); and the limit, the same file work with a single
# flush at the end. On ext4, two more show what a per-file check of the write
# costs on top of the limit: a wait for each file's writeback (the program's
# check) and an fdatasync of each file.
#
# Builds the release preset into build/bench (with the bench tools), then, in a
# private mount namespace (needs root): a tmpfs holds the generated stores, an
# overlay on /etc keeps the host's /etc untouched, and before every run a fresh
# tmpfs at /etc/actionengine receives a copy of the store, so that the program
# and the floor work at the program's fixed directories on identical stores.
# Each run is measured by bench/measure.cc (wall time, user and system CPU
# time, max RSS), and on ext4 the loop device's completed flush requests and
# sectors written are read from fields 16 and 7 of /sys/block/loopN/stat
# before and after; the tables show medians. On ext4 one more run of the
# program and of the floor, under strace, counts their sync calls (fsync,
# fdatasync, syncfs, sync); without strace that column shows "-". After the
# last run of each tool the
# resulting file names are compared between the two, and the program's output
# and any storage status trigger left behind are checked: a run that did not
# do the whole migration stops the benchmark.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build/bench"
tools="$build/bench"

runs=5
sizes=()
quick=0
boot=0
only_fs=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    --fs) only_fs=$2; shift ;;
    --fs=*) only_fs=${1#--fs=} ;;
    --boot) boot=1 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    -*) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
if [ $quick = 1 ]; then
  [ ${#sizes[@]} -gt 0 ] || sizes=(100)
  runs=3
fi
case "$only_fs" in
  "") file_systems=(tmpfs ext4) ;;
  tmpfs|ext4) file_systems=("$only_fs") ;;
  *) echo "bench/run.sh: --fs takes tmpfs or ext4" >&2; exit 2 ;;
esac

if [ "${RULE_MIGRATION_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: needs root for mount namespaces" >&2; exit 1; }
  # shellcheck source=scripts/lib/namespace.sh
  source "$repo/scripts/lib/namespace.sh"
  # shellcheck source=scripts/lib/presets.sh
  source "$repo/scripts/lib/presets.sh"
  require_mount_namespace bench/run.sh
  preset_configure release -B "$build" -DRULE_MIGRATION_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  scratch=$(mktemp -d /tmp/rule-migration-bench.XXXXXX)
  trap 'rmdir "$scratch"' EXIT
  RULE_MIGRATION_BENCH_INSIDE=1 RULE_MIGRATION_BENCH_SCRATCH="$scratch" \
    unshare --mount --propagation private bash "$0" "${args[@]}"
  exit 0
fi

# ---- Inside the private mount namespace ------------------------------------
scratch=$RULE_MIGRATION_BENCH_SCRATCH
mount -t tmpfs -o mode=0700 rule-migration-bench "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/results"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
mkdir -p /etc/actionengine
store=/etc/actionengine

program="$build/rule-migration"
floor="$tools/rule-migration-io-floor"
measure="$tools/rule-migration-measure"

# The ext4 image lives on the disk that holds the build, so that a flush of the
# loop device is a flush of a real device; the script attaches and detaches it.
image="$build/bench-ext4.img"
loop=""
detach() {
  if mountpoint -q "$store"; then umount "$store"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; loop=""; fi
  rm -f "$image"
}
trap detach EXIT

# Completed flush requests and sectors written of the loop device (0 0 on
# tmpfs).
device_counts() {
  if [ -n "$loop" ]; then awk '{ print $16, $7 }' "/sys/block/${loop##*/}/stat"; else echo 0 0; fi
}

# A new file system at the store for the store master of size n.
make_file_system() {  # fs files
  detach
  if [ "$1" = tmpfs ]; then
    mount -t tmpfs -o mode=0755 rule-store "$store"
    return
  fi
  truncate -s $((256 * 1024 * 1024 + $2 * 8192)) "$image"
  mkfs.ext4 -q -F -N $(($2 * 2 + 4096)) -E lazy_itable_init=0,lazy_journal_init=0 "$image"
  loop=$(losetup --find --show "$image")
  mount "$loop" "$store"
}

# The store as master, written back, so that a run starts from clean pages.
# On ext4 a freeze also writes the journal's committed transactions to their
# places (a checkpoint), so that a run does not pay for what the previous
# tool's run left in the journal.
fresh_store() {  # master
  find "$store" -mindepth 1 -delete
  cp -a "$1/." "$store/"
  sync -f "$store"
  if [ -n "$loop" ]; then fsfreeze --freeze "$store" && fsfreeze --unfreeze "$store"; fi
}

# The command of a tool, in the array command.
tool_command() {  # tool-name
  case "$1" in
    program) command=("$program") ;;
    floor) command=("$floor") ;;
    limit) command=("$floor" --single-flush) ;;
    limit+wait) command=("$floor" --single-flush --check=wait) ;;
    limit+fdatasync) command=("$floor" --single-flush --check=fdatasync) ;;
  esac
}

# Runs one tool once on a fresh copy of master; appends its figures, and the
# device's flushes and KiB written during the run, to results.
run_once() {  # tool-name master results-file
  local command
  tool_command "$1"
  fresh_store "$2"
  local before after
  read -r -a before <<<"$(device_counts)"
  "$measure" "$scratch/run" "${command[@]}" >"$scratch/out" || {
    echo "bench/run.sh: $1 exited with status $?" >&2; exit 1; }
  read -r -a after <<<"$(device_counts)"
  echo "$(tail -1 "$scratch/run") $((after[0] - before[0])) $(((after[1] - before[1]) / 2))" >>"$3"
  if [ -s "$scratch/out" ]; then
    echo "bench/run.sh: $1 printed:" >&2; head -5 "$scratch/out" >&2; exit 1
  fi
}

# The sync calls (fsync, fdatasync, syncfs, sync) of one run of a tool on a
# fresh copy of master, counted by strace; "-" without strace.
count_syncs() {  # tool-name master
  command -v strace >/dev/null || { echo -; return; }
  local command
  tool_command "$1"
  fresh_store "$2"
  strace -f -qq -o "$scratch/strace" -e trace=fsync,fdatasync,syncfs,sync \
    "${command[@]}" >/dev/null
  grep -cE '^([0-9]+ +)?(fsync|fdatasync|syncfs|sync)\(' "$scratch/strace" || true
}

# The names left in the store, and a check that nothing is left to migrate.
check_store() {  # tool-name n
  (cd "$store" && find . -path ./lost+found -prune -o -printf '%P %m\n' | LC_ALL=C sort) \
    >"$scratch/results/$1-$2.names"
  if grep -rlq 'value="Status"' "$store"; then
    echo "bench/run.sh: $1 left storage status triggers at N=$2" >&2; exit 1
  fi
}

# Median of column $1 (1-based; "cpu" = user + system) of a results file.
median() {  # column file
  awk -v column="$1" '{ print (column == "cpu") ? $2 + $3 : $column }' "$2" | LC_ALL=C sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ---- --boot: the boot unit's bounds ------------------------------------------
# What the unit's TimeoutStartSec= and MemoryMax= must hold, measured as the
# unit runs the program: one run at a time from a cold cache (the store
# written back, the file system unmounted, every cache dropped, mounted
# again), on ext4 on the loop device, in a memory control group of its own.
# Its peak (cgroup v2's memory.peak, v1's memory.max_usage_in_bytes) counts,
# as the unit's group does, the page cache and the kernel's memory for the
# files besides the program's own; max RSS is the program's own. The runs:
# the migration without a bound, the migration under the unit's MemoryMax=
# (no swap, as MemorySwapMax=0), the second run over the migrated store under
# it, and, under it too, a store of one property document of the largest size
# the program reads (max_document_bytes in src/rule_migration.h) whose
# disk_id is all apostrophes: the converted document escapes each as "&apos;",
# six bytes for one, which made it the costliest in memory of the shapes
# tried (elements, attributes, text, comments, character references, and a
# disk_id of ">", "&amp;" or "&#9;").
unit_file="$repo/systemd/rule-migration.service.in"
unit_setting() { sed -n "s/^$1=//p" "$unit_file" | tail -1; }

# Seconds of a time span written as a number with s, min or h (or none).
span_seconds() {
  awk -v span="$1" 'BEGIN {
    factor["s"] = 1; factor[""] = 1; factor["min"] = 60; factor["h"] = 3600
    if (!match(span, /^[0-9]+/) || !((unit = substr(span, RLENGTH + 1)) in factor)) exit 1
    print substr(span, 1, RLENGTH) * factor[unit]
  }' || { echo "bench/run.sh: cannot read the time span $1" >&2; exit 1; }
}

# memory_group NAME: makes the control group NAME, with the memory
# controller, and sets group, peak_file and limit_file.
memory_group() {
  if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    group=/sys/fs/cgroup/$1 peak_file=memory.peak limit_file=memory.max
  elif [ -d /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)/$1
    peak_file=memory.max_usage_in_bytes limit_file=memory.limit_in_bytes
  else
    echo "bench/run.sh: no memory control group here (cgroup v2 or v1's memory hierarchy)" >&2
    exit 1
  fi
  mkdir "$group"
  [ -e "$group/$peak_file" ] || { echo "bench/run.sh: $group has no $peak_file" >&2; exit 1; }
}

# cold_run LABEL MASTER BOUND [migrated]: one run of the program on a fresh
# copy of MASTER (migrated once first, warm, with "migrated") from a cold
# cache, in a group of its own with BOUND bytes of memory (or none); prints
# its row.
groups=0
cold_run() {
  local label=$1 master=$2 bound=$3 result="$scratch/boot-run" wall user sys rss status peak left
  fresh_store "$master"
  [ "${4:-}" != migrated ] || "$program" >/dev/null
  sync -f "$store"
  umount "$store"
  echo 3 >/proc/sys/vm/drop_caches
  mount "$loop" "$store"
  memory_group "rule-migration-bench-$$-$((groups += 1))"
  if [ "$bound" != none ]; then
    echo "$bound" >"$group/$limit_file"
    [ ! -e "$group/memory.swap.max" ] || echo 0 >"$group/memory.swap.max"
  fi
  : >"$result"
  # shellcheck disable=SC2016  # the inner shell's arguments
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' in-group "$group" \
    "$measure" "$result" "$program" >"$scratch/out" || true
  read -r wall user sys rss status <"$result"
  peak=$(cat "$group/$peak_file")
  rmdir "$group"
  left=$(grep -rl 'value="Status"' "$store" | wc -l || true)
  [ "$bound" = none ] || bound="$(unit_setting MemoryMax)"
  awk -v label="$label" -v files="$(find "$master" -type f | wc -l)" -v bound="$bound" \
      -v wall="$wall" -v cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
      -v rss="$rss" -v peak="$peak" -v status="$status" -v left="$left" 'BEGIN {
    printf "| %s | %d | %s | %.2f | %.2f | %.1f | %.1f | %d | %d |\n",
      label, files, bound, wall, cpu, rss / 1024, peak / 1048576, status, left
  }'
  echo "$wall $rss" >>"$scratch/boot-figures"
}

# largest_document ROOT: a store of one storage status property document of
# max_document_bytes bytes, its disk_id all apostrophes.
largest_document() {
  local bytes head tail
  bytes=$(sed -n "s/.*max_document_bytes = \([0-9']*\);.*/\1/p" "$repo/src/rule_migration.h" | tr -d "'")
  [ -n "$bytes" ] || { echo "bench/run.sh: no max_document_bytes in src/rule_migration.h" >&2; exit 1; }
  head='<?xml version="1.0" encoding="UTF-8"?><property><expression><keyvalue key="disk_id" value="'
  tail='"/><keyvalue key="topic0" value="Storage"/><keyvalue key="topic1" value="Status"/>'
  tail+='<keyvalue key="topic2" value="Locked"/><keyvalue key="locked" value="1"/></expression></property>'
  mkdir -p "$1/user/1/rules" "$1/system/rules"
  { printf '%s' "$head"; head -c $((bytes - ${#head} - ${#tail})) < <(yes "'" | tr -d '\n')
    printf '%s' "$tail"; } >"$1/user/1/rules/1_property_0.xml"
}

boot_bounds() {
  local n=${sizes[0]:-100000}
  local master="$scratch/master-$n" largest="$scratch/largest" files bound timeout
  bound=$(numfmt --from=iec "$(unit_setting MemoryMax)")
  timeout=$(span_seconds "$(unit_setting TimeoutStartSec)")
  "$tools/rule-migration-gen-store" "$master" "$n" >"$scratch/summary-$n"
  echo "N=$n: $(cat "$scratch/summary-$n")" >&2
  largest_document "$largest"
  files=$(find "$master" -type f | wc -l)
  make_file_system ext4 "$files"
  echo "| run | files | MemoryMax= | wall s | CPU s | max RSS MiB | group peak MiB | exit | left to migrate |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|"
  cold_run "migration of $n rules" "$master" none
  cold_run "migration of $n rules" "$master" "$bound"
  cold_run "second run over $n rules" "$master" "$bound" migrated
  cold_run "one document of $(stat -c %s "$largest/user/1/rules/1_property_0.xml") bytes" \
    "$largest" "$bound"
  detach
  awk -v timeout="$timeout" -v bound="$bound" \
      -v span="$(unit_setting TimeoutStartSec)" -v max="$(unit_setting MemoryMax)" '
    $1 > wall { wall = $1 } $2 > rss { rss = $2 }
    END {
      printf "\nTimeoutStartSec=%s: the longest run took %.1f s, %.0f %% of it.\n", span, wall, 100 * wall / timeout
      printf "MemoryMax=%s: the largest max RSS, %.1f MiB, is %.0f %% of it.\n", max, rss / 1024, 100 * rss * 1024 / bound
    }' "$scratch/boot-figures"
}

if [ "$boot" = 1 ]; then
  echo "machine: $(nproc) cores, kernel $(uname -r); ext4 image on $(df --output=source "$build" | tail -1)"
  echo "command: bash bench/run.sh ${args[*]}"
  echo
  boot_bounds
  exit 0
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
     "kernel $(uname -r); ext4 image on $(df --output=source "$build" | tail -1)"
echo "libraries: GLib $(pkg-config --modversion glib-2.0), libxml2 $(pkg-config --modversion libxml-2.0)"
echo "command: bash bench/run.sh ${args[*]}  ($runs runs per tool and N, medians)"
echo

table="$scratch/results/table"
printf '| %5s | %7s | %7s | %9s | %9s | %6s | %9s | %7s | %7s | %7s | %9s | %9s | %9s |\n' \
  fs N files "wall ms" "floor ms" ratio "limit ms" flushes "floor fl" "limit fl" \
  "CPU ms" "max RSS KiB" "floor RSS" >"$table"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" >>"$table"
syncs="$scratch/results/syncs"
printf '| %7s | %9s | %7s | %11s | %9s | %7s | %11s |\n' N "syncs" flushes "KiB written" \
  "floor syncs" flushes "KiB written" >"$syncs"
echo "|---:|---:|---:|---:|---:|---:|---:|" >>"$syncs"
checks="$scratch/results/checks"
printf '| %7s | %9s | %7s | %9s | %7s | %9s | %7s |\n' N "limit ms" flushes "+wait ms" flushes \
  "+fdatasync ms" flushes >"$checks"
echo "|---:|---:|---:|---:|---:|---:|---:|" >>"$checks"

for fs in "${file_systems[@]}"; do
  fs_sizes=("${sizes[@]}")
  if [ ${#fs_sizes[@]} -eq 0 ]; then
    if [ "$fs" = tmpfs ]; then fs_sizes=(1000 10000 100000); else fs_sizes=(1000 10000); fi
  fi
  for n in "${fs_sizes[@]}"; do
    master="$scratch/master-$n"
    [ -d "$master" ] || "$tools/rule-migration-gen-store" "$master" "$n" >"$scratch/summary-$n"
    summary=$(cat "$scratch/summary-$n")
    files=$(sed -n 's/.* files=\([0-9]*\).*/\1/p' <<<"$summary")
    echo "$fs N=$n: $summary" >&2
    make_file_system "$fs" "$files"
    tools_here=(program floor limit)
    [ "$fs" = tmpfs ] || tools_here+=(limit+wait limit+fdatasync)
    for tool in "${tools_here[@]}"; do : >"$scratch/results/$tool-$n"; done
    # One warm-up run each (program and libraries in the page cache), not counted.
    for tool in "${tools_here[@]}"; do run_once "$tool" "$master" /dev/null; done
    for ((run = 1; run <= runs; ++run)); do
      for tool in "${tools_here[@]}"; do
        run_once "$tool" "$master" "$scratch/results/$tool-$n"
        [ "$run" -lt "$runs" ] || check_store "$tool" "$n"
      done
    done
    for tool in "${tools_here[@]:1}"; do
      if ! cmp -s "$scratch/results/program-$n.names" "$scratch/results/$tool-$n.names"; then
        echo "bench/run.sh: program and $tool leave different files at N=$n:" >&2
        diff "$scratch/results/program-$n.names" "$scratch/results/$tool-$n.names" | head >&2
        exit 1
      fi
    done

    p="$scratch/results/program-$n" f="$scratch/results/floor-$n" l="$scratch/results/limit-$n"
    awk -v fs="$fs" -v n="$n" -v files="$files" \
        -v pw="$(median 1 "$p")" -v fw="$(median 1 "$f")" -v lw="$(median 1 "$l")" \
        -v pf="$(median 6 "$p")" -v ff="$(median 6 "$f")" -v lf="$(median 6 "$l")" \
        -v pc="$(median cpu "$p")" -v pm="$(median 4 "$p")" -v fm="$(median 4 "$f")" 'BEGIN {
      printf "| %5s | %7d | %7d | %9.1f | %9.1f | %6.2f | %9.1f | %7d | %7d | %7d | %9.1f | %9d | %9d |\n",
        fs, n, files, pw * 1e3, fw * 1e3, pw / fw, lw * 1e3, pf, ff, lf, pc * 1e3, pm, fm
    }' >>"$table"
    if [ "$fs" = ext4 ]; then
      printf '| %7d | %9s | %7d | %11d | %9s | %7d | %11d |\n' "$n" \
        "$(count_syncs program "$master")" "$(median 6 "$p")" "$(median 7 "$p")" \
        "$(count_syncs floor "$master")" "$(median 6 "$f")" "$(median 7 "$f")" >>"$syncs"
      w="$scratch/results/limit+wait-$n" d="$scratch/results/limit+fdatasync-$n"
      awk -v n="$n" -v lw="$(median 1 "$l")" -v ww="$(median 1 "$w")" -v dw="$(median 1 "$d")" \
          -v lf="$(median 6 "$l")" -v wf="$(median 6 "$w")" -v df="$(median 6 "$d")" 'BEGIN {
        printf "| %7d | %9.1f | %7d | %9.1f | %7d | %9.1f | %7d |\n", n, lw * 1e3, lf, ww * 1e3, wf, dw * 1e3, df
      }' >>"$checks"
    fi
  done
done
for n in "${sizes[@]:-}"; do rm -rf "$scratch/master-$n"; done
detach

cat "$table"
echo
echo "ratio = program wall time / floor wall time; flushes = flush requests the loop"
echo "device completed during the run (program, floor, limit); CPU = user + system."
if [ "$(wc -l <"$syncs")" -gt 2 ]; then
  echo
  echo "Sync calls, device flushes and KiB written by the device (ext4; program, then floor):"
  cat "$syncs"
fi
if [ "$(wc -l <"$checks")" -gt 2 ]; then
  echo
  echo "What a per-file check of the write costs on top of the limit (ext4):"
  cat "$checks"
fi
