# shellcheck shell=sh
# shellcheck disable=SC2154  # the settings come before the job
# The simulated raw NAND of the UBIFS cases, after common.sh. Settings:
#   NAND_PARAMS  nandsim's module parameters: the ID bytes, which give the
#                chip's size and geometry
#   NAND_MIB     the chip's size, which the guest checks
# The chip lives in the guest's memory (nandsim), so no disk holds it: each
# state starts from a new chip with the store put on it afresh, and the
# power cut is made in the guest.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
ubifs_debug=/sys/kernel/debug/ubifs/ubi0_0
ubi_debug=/sys/kernel/debug/ubi/ubi0
tracing=/sys/kernel/tracing
# The volume the store is on, and the fault injector, for the jobs.
# shellcheck disable=SC2034
volume=ubi0:store
# shellcheck disable=SC2034
injector=/usr/lib/rule-migration/fault_injector.so

# A new chip, all erased, with UBI attached to it and one volume over all of
# it (UBIFS formats the volume at its first mount).
nand_start() {
  # shellcheck disable=SC2046  # the module files, one a word
  set -- $(sed -n 's/^nandsim //p' /lib/modules/groups)
  [ $# -gt 0 ] || { echo "nand: the kit has no nandsim"; return 1; }
  # Its dependencies, loaded once by the first chip.
  while [ $# -gt 1 ]; do insmod "/lib/modules/$1" 2>/dev/null; shift; done
  # shellcheck disable=SC2086  # the parameters are a list of words
  insmod "/lib/modules/$1" $NAND_PARAMS || return 1
  [ "$(cat /sys/class/mtd/mtd0/size)" = $((NAND_MIB * 1048576)) ] ||
    { echo "nand: mtd0 holds $(cat /sys/class/mtd/mtd0/size) bytes, not $NAND_MIB MiB"; return 1; }
  lab-ubi attach && lab-ubi mkvol store
}

nand_stop() {
  lab-ubi detach && rmmod nandsim
}

# The store on a new chip: an archive (by default the input's) unpacked on
# the new UBIFS.
nand_populate() {  # [archive]
  nand_start || return 1
  mount_disk "$volume" /lab/upper || return 1
  tar -xf "${1:-$IN_DEV}" -C /lab/upper || return 1
  umount /lab/upper
}

# The power cut, with the store mounted: from this moment UBIFS writes
# nothing more to the flash (its debugfs switch ro_error, which every write,
# erase and map of a logical eraseblock checks first), so the chip keeps what
# a cut now leaves: what was programmed, without the write-buffers and the
# page cache. The unmount then writes nothing, and UBI is detached and
# attached again, which scans the chip as the next boot does.
power_cut() {
  echo 1 >"$ubifs_debug/ro_error" || return 1
  umount_store || return 1
  lab-ubi detach && lab-ubi attach
}

# UBI's own power-cut emulation: at the n-th write of a volume identifier
# header from now (n >= 2: the first write of one only arms the counter),
# UBI writes nothing and refuses every write after it, as after a power cut
# in the middle of mapping an eraseblock (a journal head that moves on, a
# commit's index and tree, a garbage collection).
arm_header_cut() {  # n
  echo $(($1 - 1)) >"$ubi_debug/tst_emulate_power_cut_max" &&
    echo $(($1 - 1)) >"$ubi_debug/tst_emulate_power_cut_min" &&
    echo 2 >"$ubi_debug/tst_emulate_power_cut"
}

# Counts, while on, the writes UBI makes to the flash (and their bytes), its
# volume identifier header writes, its erasures and UBIFS's commits
# (kprobes).
trace_start() {
  cat >"$tracing/kprobe_events" <<'PROBES' || return 1
p:lab/lab_write ubi:ubi_io_write len=$arg5:s32
p:lab/lab_header ubi:ubi_io_write_vid_hdr
p:lab/lab_erase ubi:ubi_io_sync_erase
p:lab/lab_commit ubifs:ubifs_log_start_commit
PROBES
  : >"$tracing/trace"
  echo 1 >"$tracing/events/lab/enable"
}

# Stops the counting and prints the counts as "NAME=VALUE" lines.
trace_stop() {
  echo 0 >"$tracing/events/lab/enable"
  awk '/ lab_write: / { n++; sub(/.*len=/, ""); bytes += $1 }
       / lab_header: / { h++ } / lab_erase: / { e++ } / lab_commit: / { c++ }
       END { printf "writes=%d\nbytes=%d\nheaders=%d\nerases=%d\ncommits=%d\n", n, bytes, h, e, c }' \
    "$tracing/trace"
}
