# shellcheck shell=sh
# Puts the store on the new file system of DISK: the input archive unpacked
# on it, or for the overlay layout the upper layer's two directories (the
# store itself is in the lower layer). Leaves the store as seen through a
# mount, before.tar.
mount_disk "$DISK" /lab/upper || exit 10
if [ -z "$LOWER_TYPE" ]; then
  tar -xf "$IN_DEV" -C /lab/upper || exit 11
else
  mkdir /lab/upper/upper /lab/upper/work || exit 11
fi
umount /lab/upper || exit 12
mount_store "$DISK" || exit 13
archive_store /out/before.tar || exit 14
umount_store || exit 15
finish
