# shellcheck shell=sh
# shellcheck disable=SC2154  # volume and injector: nand.sh
# The measurement on a simulated NAND chip (after nand.sh). The input holds
# store.tar (the benchmark's store) and io-floor.
#
# First what makes a rename durable on UBIFS: on a new chip a file is written
# and synced, renamed over another, then the rename is followed by nothing,
# by a sync of its directory or by a sync of the file system; the power is
# cut and the chip mounted again. probes: a line "<sync> <name's content>
# <counts of the sync>" for each (busybox sync: FILE fsyncs it, -f syncfs).
# Then the program and the floor, each on a new chip with the store, with the
# flash's writes, header writes, erasures and commits counted during the run
# (program.trace, floor.trace) and the fault injector's logs (program.ops,
# floor.ops).
mkdir /tmp/in /tmp/empty && tar -xf "$IN_DEV" -C /tmp/in || exit 10
tar -cf /tmp/empty.tar -C /tmp/empty . || exit 10
for sync in none directory filesystem; do
  nand_populate /tmp/empty.tar || exit 11
  mount_store "$volume" || exit 12
  echo old >"$store/name" && echo new >"$store/next" && sync "$store/name" "$store/next" &&
    sync -f "$store" || exit 13
  mv "$store/next" "$store/name" || exit 13
  trace_start || exit 14
  case $sync in
    directory) sync "$store" ;;
    filesystem) sync -f "$store" ;;
  esac
  counts=$(trace_stop | tr '\n' ' ')
  power_cut || exit 15
  mount_store "$volume" || exit 16
  echo "$sync $(cat "$store/name") $counts" >>/out/probes
  umount_store || exit 17
  nand_stop || exit 18
done
run_measured() {  # name command...
  name=$1
  shift
  nand_populate /tmp/in/store.tar || exit 20
  mount_store "$volume" || exit 21
  trace_start || exit 22
  env LD_PRELOAD="$injector" RULE_MIGRATION_FAULT_LOG="/out/$name.ops" "$@" >>/out/measure.out 2>&1 ||
    echo "$* exited with $?" >>/out/measure.out
  trace_stop >"/out/$name.trace" || exit 23
  umount_store || exit 24
  nand_stop || exit 25
}
run_measured program /usr/sbin/rule-migration
run_measured floor /tmp/in/io-floor
finish
