# shellcheck shell=sh
# The check of crash states: STATES lists "name:disk" for each state's image.
# Each is mounted (the file system's own recovery runs), its store kept
# (state.tar), the program run once, and the store kept again (after.tar).
# A state that does not mount, or whose unmount fails, says so in its
# directory of /out; "times" holds the guest's uptime after each step.
step() { cut -d' ' -f1 /proc/uptime >>"/out/$name/times"; }
for entry in $STATES; do
  name=${entry%%:*} disk=${entry#*:}
  mkdir "/out/$name" || exit 10
  step
  if ! mount_store "$disk" >"/out/$name/mount.out" 2>&1; then
    echo 1 >"/out/$name/mount.rc"
    continue
  fi
  echo 0 >"/out/$name/mount.rc"
  step
  archive_store "/out/$name/state.tar"
  step
  /usr/sbin/rule-migration >"/out/$name/program.out" 2>&1
  echo $? >"/out/$name/program.rc"
  step
  archive_store "/out/$name/after.tar"
  step
  umount_store >"/out/$name/umount.out" 2>&1 || echo 1 >"/out/$name/umount.rc"
  step
done
finish
