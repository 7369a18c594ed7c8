#!/usr/bin/env bash
# Checks that README.md shows every drop-in of systemd/drop-ins/ as it is:
# each file's whole text, byte for byte, as one ```ini block. The boot check
# boots those files, so the text a reader copies is the text that is tested.
# Usage: readme_drop_ins_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: readme_drop_ins_test.sh SOURCE_DIR}
readme=$(<"$source_dir/README.md")
status=0 count=0
for file in "$source_dir"/systemd/drop-ins/*.conf; do
  [ -f "$file" ] || continue
  count=$((count + 1))
  block=$'```ini\n'"$(<"$file")"$'\n```'
  if [[ $readme != *"$block"* ]]; then
    echo "FAIL: README.md does not show ${file#"$source_dir"/} as it is"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no drop-ins in $source_dir/systemd/drop-ins"; exit 1; }
[ "$status" = 0 ] && echo "ok: README.md shows the $count drop-ins as they are"
exit "$status"
