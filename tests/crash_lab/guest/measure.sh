# shellcheck shell=sh
# Device flushes, bytes and sync calls of the program and of the per-file
# floor: both run on the same store, each on a disk of its own (DISK and
# FLOOR_DISK, both logged by the host), between two markers, after what the
# mount wrote is flushed, with the settings of PROGRAM_ENV and FLOOR_ENV (the
# fault injector's log of their operations). The floor (io-floor) comes in the
# input archive.
mkdir /tmp/in && tar -xf "$IN_DEV" -C /tmp/in || exit 10
run_marked() {  # disk settings command...
  disk=$1 settings=$2
  shift 2
  mount_store "$disk" || exit 11
  sync
  lab-mark "$disk" "$FS_SECTORS" start || exit 12
  # shellcheck disable=SC2086  # the settings are a list of words
  env $settings "$@" >>/out/measure.out 2>&1 || echo "$* exited with $?" >>/out/measure.out
  lab-mark "$disk" $((FS_SECTORS + 1)) end || exit 13
  umount_store || exit 14
}
# shellcheck disable=SC2153  # DISK and the settings come before the job
run_marked "$DISK" "$PROGRAM_ENV" /usr/sbin/rule-migration
run_marked "$FLOOR_DISK" "$FLOOR_ENV" /tmp/in/io-floor
finish
