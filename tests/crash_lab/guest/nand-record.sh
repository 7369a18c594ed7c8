# shellcheck shell=sh
# shellcheck disable=SC2154  # volume and injector: nand.sh
# The recorded run of a UBIFS case (after nand.sh): the store on a new chip,
# mounted and kept as the run finds it (before.tar); the program run as at
# boot, with PROGRAM_ENV (the fault injector's settings, or nothing) and the
# injector's log of its changing operations (program.ops), whose count gives
# the cuts between operations; the flash's writes, header writes, erasures
# and commits counted during the run (trace); the store as the run left it
# (clean.tar).
nand_populate >/out/populate.out 2>&1 || exit 10
mount_store "$volume" || exit 11
archive_store /out/before.tar || exit 12
trace_start || exit 13
# shellcheck disable=SC2086  # PROGRAM_ENV is a list of settings
env $PROGRAM_ENV LD_PRELOAD=$injector RULE_MIGRATION_FAULT_LOG=/out/program.ops \
  /usr/sbin/rule-migration >/out/program.out 2>&1
echo $? >/out/program.rc
trace_stop >/out/trace || exit 14
archive_store /out/clean.tar || exit 15
umount_store || exit 16
nand_stop || exit 17
finish
