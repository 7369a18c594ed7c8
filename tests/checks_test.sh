#!/usr/bin/env bash
# check_example_store_migrated (scripts/lib/checks.sh), which the package
# stage, the boot check and the crash lab's smoke test run on stores they
# cannot look at otherwise: it passes a copy of the committed result, also
# with the modes and the owner the boot check gives the user rule directory,
# and fails each store that one run would not leave. The cases that change an
# owner need root; without it they are left out, and said so.
# Usage: checks_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: checks_test.sh SOURCE_DIR}" && pwd)
# shellcheck source=scripts/lib/checks.sh
source "$source_dir/scripts/lib/checks.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rules=user/1/rules

# Each case: a name, whether the check must pass, and what is done to a fresh
# copy of examples/store.migrated (in the current directory) first.
cases=(
  "a copy|pass|:"
  "the user rules 0700 and their files 0600, as the boot check makes them|pass|chmod 0700 $rules && chmod 0600 $rules/*"
  "a byte changed|fail|printf x >>$rules/3.conf"
  "a temporary file left|fail|: >$rules/.rule-migration-Ab12Cd"
  "an event document not removed|fail|cp $source_dir/examples/store/$rules/2_event.xml $rules/"
  "a moved rule's new document missing|fail|rm system/rules/10_property_0.xml"
  "a new document with a temporary file's mode|fail|chmod 0600 $rules/3_property_1.xml"
  "a document replaced by a link to itself elsewhere|fail|mv $rules/4.conf $scratch/4.conf && ln -s $scratch/4.conf $rules/4.conf"
  "an empty directory more|fail|mkdir user/2"
  "the user rules of another user, as the boot check makes them|pass|chown -R 1000:1000 $rules"
  "a new document of the user that wrote it|fail|chown -R 1000:1000 $rules && chown 0:0 $rules/3_property_1.xml"
  "a rewritten document of another group|fail|chgrp 1000 system/rules/10.conf"
)
status=0
left_out=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected change <<<"$entry"
  if [[ $change == *chown* || $change == *chgrp* ]] && [ "$(id -u)" -ne 0 ]; then
    echo "left out (needs root): $name"
    left_out=$((left_out + 1))
    continue
  fi
  store="$scratch/store"
  rm -rf "$store" "$scratch/4.conf"
  cp -a "$source_dir/examples/store.migrated" "$store"
  (cd "$store" && eval "$change")
  if check_example_store_migrated "$store" 2>"$scratch/messages"; then outcome=pass; else outcome=fail; fi
  if [ "$outcome" != "$expected" ]; then
    echo "FAIL: $name: the check should $expected, it did $outcome:"
    cat "$scratch/messages"
    status=1
  elif [ "$outcome" = fail ] && ! grep -q "^$store" "$scratch/messages"; then
    echo "FAIL: $name: the check failed without naming the store:"
    cat "$scratch/messages"
    status=1
  fi
done
[ "$status" -ne 0 ] ||
  echo "check_example_store_migrated: $((${#cases[@]} - left_out)) stores judged as they should be"
exit "$status"
