# shellcheck shell=sh
# shellcheck disable=SC2154  # the settings come before the job
# The start of every job the crash lab runs in a guest (busybox sh), after the
# settings the host writes before it:
#   FS_TYPE     the type of the disk file system
#   FS_OPTIONS  its mount options ("" for none)
#   LOWER_TYPE  the type of the overlay's lower layer, "" for the plain layout
#   LOWER_DEV   the disk that holds the lower layer
#   OUT_DEV     the output disk: the job leaves a tar archive of /out on it
#   IN_DEV      the input disk, a tar archive ("" for none)
#   FS_SECTORS  the disk file system's size in sectors: markers go past it
# The store is at /etc/actionengine, the program at /usr/sbin/rule-migration,
# as on a device.
store=/etc/actionengine
mkdir -p "$store" /lab/upper /lab/lower /out || exit 90
if [ -n "$LOWER_TYPE" ]; then
  mount -t "$LOWER_TYPE" -o ro "$LOWER_DEV" /lab/lower || exit 91
fi

mount_disk() {  # disk directory
  mount -t "$FS_TYPE" ${FS_OPTIONS:+-o "$FS_OPTIONS"} "$1" "$2"
}

# Mounts the store on the disk: the file system itself, or the overlay of the
# factory layer and an upper layer on it.
mount_store() {  # disk
  if [ -z "$LOWER_TYPE" ]; then
    mount_disk "$1" "$store"
    return
  fi
  mount_disk "$1" /lab/upper || return 1
  mount -t overlay overlay \
    -o lowerdir=/lab/lower,upperdir=/lab/upper/upper,workdir=/lab/upper/work "$store" && return 0
  umount /lab/upper
  return 1
}

umount_store() {
  umount "$store" || return 1
  [ -z "$LOWER_TYPE" ] || umount /lab/upper
}

# The store's two rule trees as an archive (uncompressed: compression costs
# more under emulation than the bytes it saves).
archive_store() {  # file
  tar -cf "$1" -C "$store" user system
}

# The check of a crash state on disk: it is mounted (the file system's own
# recovery runs), its store kept (state.tar), the program run once, and the
# store kept again (after.tar), all in /out/NAME. A state that does not
# mount, or whose unmount fails, says so there; "times" holds the guest's
# uptime after each step. Returns 1 when /out/NAME cannot be made.
check_state() {  # name disk
  mkdir "/out/$1" || return 1
  state_step "$1"
  if ! mount_store "$2" >"/out/$1/mount.out" 2>&1; then
    echo 1 >"/out/$1/mount.rc"
    return 0
  fi
  echo 0 >"/out/$1/mount.rc"
  state_step "$1"
  archive_store "/out/$1/state.tar"
  state_step "$1"
  /usr/sbin/rule-migration >"/out/$1/program.out" 2>&1
  echo $? >"/out/$1/program.rc"
  state_step "$1"
  archive_store "/out/$1/after.tar"
  state_step "$1"
  umount_store >"/out/$1/umount.out" 2>&1 || echo 1 >"/out/$1/umount.rc"
  state_step "$1"
}
state_step() { cut -d' ' -f1 /proc/uptime >>"/out/$1/times"; }

# Writes /out to the output disk; the last thing a job does.
finish() {
  tar -cf "$OUT_DEV" -C /out . || exit 92
  sync
}
