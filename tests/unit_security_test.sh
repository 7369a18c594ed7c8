#!/usr/bin/env bash
# Rates the boot unit's sandbox with systemd-analyze security: its overall
# exposure must be 2.0 or lower (on systemd's scale of 0 to 10), and PAGE,
# when given, must state the rating as it is ("rates it <level> of 10
# (\"<word>\"") and the highest this test lets pass ("at <highest> or lower").
# Prints the rating and every setting that adds to it.
# Usage: unit_security_test.sh UNIT_FILE [PAGE]   (exit 77 when systemd-analyze
# is not installed or cannot rate a unit file on its own, which needs systemd 250)
set -euo pipefail

unit=${1:?usage: unit_security_test.sh UNIT_FILE [PAGE]}
page=${2:-}
highest=2.0
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
# The whole help text first: grep -q ends at its first match, and with
# pipefail a longer help text's writer killed by SIGPIPE would read as no
# --offline (systemd 257's does).
help=$(systemd-analyze security --help 2>&1 || true)
if [[ $help != *--offline=* ]]; then
  echo "SKIP: $(systemd-analyze --version | head -1) has no systemd-analyze security --offline"
  exit 77
fi

# Without --threshold the rating's exit status is 0 however high it is; a
# unit that cannot be read gives no rating line.
report=$(SYSTEMD_COLORS=0 systemd-analyze security --no-pager --offline=yes "$unit" 2>&1) || true
level=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p' <<<"$report")
word=$(sed -n 's/^→ Overall exposure level for [^:]*: [0-9.]* \([A-Z]*\).*/\1/p' <<<"$report")
if [ -z "$level" ]; then
  echo "FAIL: systemd-analyze security gave no rating for $unit:"
  echo "$report"
  exit 1
fi
grep '^✗' <<<"$report" || true
if awk -v level="$level" -v highest="$highest" 'BEGIN { exit !(level > highest) }'; then
  echo "FAIL: the unit's exposure is $level, more than $highest"
  exit 1
fi
if [ -n "$page" ]; then
  text=$(tr -s ' \n' '  ' <"$page")
  for phrase in "rates it $level of 10 (\"$word\"" "at $highest or lower"; do
    grep -qF -- "$phrase" <<<"$text" ||
      { echo "FAIL: $page does not state the rating as it is: $phrase"; exit 1; }
  done
fi
echo "exposure $level $word (at most $highest)${page:+, as $page states}"
