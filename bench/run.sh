#!/usr/bin/env bash
# Benchmarks rule-migration against the I/O floor (bench/io_floor.cc) on
# synthetic rule stores of 1,000, 10,000 and 100,000 rules.
#
# Usage: bash bench/run.sh [--quick] [--runs R] [N...]
#   --quick   N=100 and 3 runs: checks that the benchmark works, in seconds
#   --runs R  measured runs per tool and N (default 5), after one warm-up run
#   N...      store sizes instead of the default 1000 10000 100000
#
# Builds the release preset into build/bench (with the bench tools), then, in a
# private mount namespace (needs root): a tmpfs holds the generated stores, an
# overlay on /etc keeps the host's /etc untouched, and before every run a fresh
# tmpfs at /etc/actionengine receives a copy of the store, so that the program
# and the floor work at the program's fixed directories on identical stores.
# Each run is measured by bench/measure.cc (wall time, user and system CPU
# time, max RSS); the table shows medians. After the last run of each tool the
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
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    -*) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
if [ $quick = 1 ]; then
  [ ${#sizes[@]} -gt 0 ] || sizes=(100)
  runs=3
fi
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)

if [ "${RULE_MIGRATION_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: needs root for mount namespaces" >&2; exit 1; }
  source "$repo/scripts/lib/namespace.sh"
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

fresh_store() {  # master
  if mountpoint -q "$store"; then umount "$store"; fi
  mount -t tmpfs -o mode=0755 rule-store "$store"
  cp -a "$1/." "$store/"
}

# Runs one tool once on a fresh copy of master; appends its figures to results.
run_once() {  # tool-name master results-file
  local command
  case "$1" in
    program) command=$program ;;
    floor) command=$floor ;;
  esac
  fresh_store "$2"
  "$measure" "$3" "$command" >"$scratch/out" || {
    echo "bench/run.sh: $1 exited with status $?" >&2; exit 1; }
  if [ -s "$scratch/out" ]; then
    echo "bench/run.sh: $1 printed:" >&2; head -5 "$scratch/out" >&2; exit 1
  fi
}

# The names left in the store, and a check that nothing is left to migrate.
check_store() {  # tool-name n
  (cd "$store" && find . -printf '%P %m\n' | LC_ALL=C sort) >"$scratch/results/$1-$2.names"
  if grep -rlq 'value="Status"' "$store"; then
    echo "bench/run.sh: $1 left storage status triggers at N=$2" >&2; exit 1
  fi
}

# Median of column $1 (1-based; "cpu" = user + system) of a results file.
median() {  # column file
  awk -v column="$1" '{ print (column == "cpu") ? $2 + $3 : $column }' "$2" | LC_ALL=C sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mount -t tmpfs rule-store "$store"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
     "kernel $(uname -r), store on $(stat -f -c %T "$store")"
echo "libraries: GLib $(pkg-config --modversion glib-2.0), libxml2 $(pkg-config --modversion libxml-2.0)"
echo "command: bash bench/run.sh ${args[*]}  ($runs runs per tool and N, medians)"
echo

table="$scratch/results/table"
printf '| %8s | %7s | %9s | %9s | %5s | %9s | %9s | %10s | %10s | %9s | %9s |\n' \
  N files "wall ms" "floor ms" ratio "CPU ms" "floor CPU" "max RSS KiB" "floor RSS" \
  "µs/rule" "floor µs" >"$table"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" >>"$table"

for n in "${sizes[@]}"; do
  master="$scratch/master-$n"
  summary=$("$tools/rule-migration-gen-store" "$master" "$n")
  files=$(sed -n 's/.* files=\([0-9]*\).*/\1/p' <<<"$summary")
  echo "N=$n: $summary" >&2
  for tool in program floor; do : >"$scratch/results/$tool-$n"; done
  # One warm-up run each (program and libraries in the page cache), not counted.
  run_once program "$master" /dev/null
  run_once floor "$master" /dev/null
  for ((run = 1; run <= runs; ++run)); do
    for tool in program floor; do
      run_once "$tool" "$master" "$scratch/results/$tool-$n"
      [ $run -lt "$runs" ] || check_store "$tool" "$n"
    done
  done
  if ! cmp -s "$scratch/results/program-$n.names" "$scratch/results/floor-$n.names"; then
    echo "bench/run.sh: program and floor leave different files at N=$n:" >&2
    diff "$scratch/results/program-$n.names" "$scratch/results/floor-$n.names" | head >&2
    exit 1
  fi
  rm -rf "$master"

  p="$scratch/results/program-$n" f="$scratch/results/floor-$n"
  awk -v n="$n" -v files="$files" \
      -v pw="$(median 1 "$p")" -v fw="$(median 1 "$f")" \
      -v pc="$(median cpu "$p")" -v fc="$(median cpu "$f")" \
      -v pm="$(median 4 "$p")" -v fm="$(median 4 "$f")" 'BEGIN {
    printf "| %8d | %7d | %9.2f | %9.2f | %5.2f | %9.2f | %9.2f | %10d | %10d | %9.2f | %9.2f |\n",
      n, files, pw * 1e3, fw * 1e3, pw / fw, pc * 1e3, fc * 1e3, pm, fm, pw / n * 1e6, fw / n * 1e6
  }' >>"$table"
done
if mountpoint -q "$store"; then umount "$store"; fi

cat "$table"
echo
echo "ratio = program wall time / floor wall time; CPU = user + system; µs/rule = wall / N."
