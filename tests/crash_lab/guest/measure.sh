# shellcheck shell=sh
# Device flushes and bytes of the program and of the per-file floor: both
# run on the same store, each on a disk of its own (DISK and FLOOR_DISK,
# both logged by the host), between two markers, after what the mount wrote
# is flushed. The floor (io-floor) comes in the input archive.
mkdir /tmp/in && tar -xf "$IN_DEV" -C /tmp/in || exit 10
run_marked() {  # disk command...
  disk=$1
  shift
  mount_store "$disk" || exit 11
  sync
  lab-mark "$disk" "$FS_SECTORS" start || exit 12
  "$@" >>/out/measure.out 2>&1 || echo "$* exited with $?" >>/out/measure.out
  lab-mark "$disk" $((FS_SECTORS + 1)) end || exit 13
  umount_store || exit 14
}
# shellcheck disable=SC2153  # DISK is a setting
run_marked "$DISK" /usr/sbin/rule-migration
run_marked "$FLOOR_DISK" /tmp/in/io-floor
finish
