#!/usr/bin/env bash
# Installs the build tree into a scratch root (DESTDIR) and checks that it
# holds the program, the manual page and the boot unit, that the unit starts
# the installed program, and that systemd-analyze verify accepts the unit
# without a word (its commands looked up in the root; the manual page it names
# is checked as a file, since man would look for it on the host).
# Usage: install_test.sh BUILD_DIR SBINDIR MANDIR UNIT_DIR   (full paths;
# exit 77 when systemd-analyze is not installed)
set -euo pipefail

build_dir=${1:?usage: install_test.sh BUILD_DIR SBINDIR MANDIR UNIT_DIR}
sbindir=${2:?} mandir=${3:?} unit_dir=${4:?}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build_dir" >/dev/null

status=0
program="$sbindir/rule-migration"
unit="$root$unit_dir/rule-migration.service"
for file in "$root$program" "$root$mandir/man8/rule-migration.8" "$unit"; do
  [ -f "$file" ] || { echo "FAIL: ${file#"$root"} was not installed"; status=1; }
done
[ -x "$root$program" ] || { echo "FAIL: $program is not executable"; status=1; }
[ "$status" -eq 0 ] || exit 1

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
if [ "$exec_start" != "$program" ]; then
  echo "FAIL: the unit starts '$exec_start', not the installed $program"
  status=1
fi

# Run from the root, so that the unit's name is all that appears in messages.
if ! report=$(cd "$root" && systemd-analyze verify --man=no --root="$root" "$unit" 2>&1); then
  echo "FAIL: systemd-analyze verify rejects the unit:"
  status=1
fi
if [ -n "$report" ]; then
  echo "$report"
  status=1
fi
[ "$status" -eq 0 ] && echo "installed: $program, $mandir/man8/rule-migration.8, $unit_dir/rule-migration.service"
exit "$status"
