#!/usr/bin/env bash
# Checks that docs/boot-unit.md shows every drop-in of systemd/drop-ins/ as it
# is: each file's whole text, byte for byte, as one ```ini block. The boot
# check boots those files, so the text a reader copies is the text that is
# tested.
# Usage: drop_ins_doc_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: drop_ins_doc_test.sh SOURCE_DIR}
page=docs/boot-unit.md
text=$(<"$source_dir/$page")
status=0 count=0
for file in "$source_dir"/systemd/drop-ins/*.conf; do
  [ -f "$file" ] || continue
  count=$((count + 1))
  block=$'```ini\n'"$(<"$file")"$'\n```'
  if [[ $text != *"$block"* ]]; then
    echo "FAIL: $page does not show ${file#"$source_dir"/} as it is"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no drop-ins in $source_dir/systemd/drop-ins"; exit 1; }
[ "$status" = 0 ] && echo "ok: $page shows the $count drop-ins as they are"
exit "$status"
