# shellcheck shell=sh
# shellcheck disable=SC2154  # volume and injector: nand.sh
# The check of a UBIFS case's crash states (after nand.sh): STATES names
# them. Each starts from a new chip with the store on it; the program runs
# as in the recorded run (PROGRAM_ENV) until the power cut the name says:
#   c<k>  the cut just before the program's k-th changing operation (the
#         fault injector kills it there), or after its end when it has
#         fewer
#   h<n>  UBI's cut at the n-th volume identifier header write of the run
# The chip is then attached again and checked as check_state says; "cut"
# says whether UBI's emulated cut came, and how many header writes the run
# reached.
for name in $STATES; do
  nand_populate >"/tmp/populate.out" 2>&1 || { cat /tmp/populate.out; exit 20; }
  mount_store "$volume" || exit 21
  trace_start || exit 22
  case $name in
    c*)
      # shellcheck disable=SC2086  # PROGRAM_ENV is a list of settings
      env $PROGRAM_ENV LD_PRELOAD=$injector RULE_MIGRATION_FAULT_CRASH_AT="${name#c}" \
        /usr/sbin/rule-migration >/tmp/cut-run.out 2>&1 ;;
    h*)
      arm_header_cut "${name#h}" || exit 23
      # shellcheck disable=SC2086  # PROGRAM_ENV is a list of settings
      env $PROGRAM_ENV /usr/sbin/rule-migration >/tmp/cut-run.out 2>&1 ;;
    *) echo "nand-check: no such state $name"; exit 24 ;;
  esac
  trace_stop >/tmp/trace
  power_cut || exit 25
  check_state "$name" "$volume" || exit 26
  cp /tmp/cut-run.out /tmp/trace "/out/$name/"
  if dmesg | grep -q 'emulating a power cut'; then echo emulated >"/out/$name/cut"; fi
  dmesg -c >"/out/$name/dmesg"
  nand_stop || exit 27
done
finish
