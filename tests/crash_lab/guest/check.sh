# The check of crash states: STATES lists "name:disk" for each state's image.
# Each is mounted (the file system's own recovery runs), its store kept
# (state.tgz), the program run once, and the store kept again (after.tgz).
# A state that does not mount, or whose unmount fails, says so in its
# directory of /out.
for entry in $STATES; do
  name=${entry%%:*} disk=${entry#*:}
  mkdir "/out/$name" || exit 10
  if ! mount_store "$disk" >"/out/$name/mount.out" 2>&1; then
    echo 1 >"/out/$name/mount.rc"
    continue
  fi
  echo 0 >"/out/$name/mount.rc"
  archive_store "/out/$name/state.tgz"
  /usr/sbin/rule-migration >"/out/$name/program.out" 2>&1
  echo $? >"/out/$name/program.rc"
  archive_store "/out/$name/after.tgz"
  umount_store >"/out/$name/umount.out" 2>&1 || echo 1 >"/out/$name/umount.rc"
done
finish
