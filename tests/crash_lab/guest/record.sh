# shellcheck shell=sh
# The recorded run: the store on DISK (whose writes the host logs) is
# mounted, what the mount wrote is flushed, a marker is written past the file
# system, the program runs as at boot (with PROGRAM_ENV: the fault injector's
# settings, or nothing), a second marker follows, and the store as the run
# left it is kept (clean.tar) before the unmount.
mount_store "$DISK" || exit 10
sync
lab-mark "$DISK" "$FS_SECTORS" start || exit 11
# shellcheck disable=SC2086  # PROGRAM_ENV is a list of settings
env $PROGRAM_ENV /usr/sbin/rule-migration >/out/program.out 2>&1
echo $? >/out/program.rc
lab-mark "$DISK" $((FS_SECTORS + 1)) end || exit 12
archive_store /out/clean.tar || exit 13
umount_store || exit 14
finish
