#!/usr/bin/env bash
# Checks that the pages which state the boot unit's bounds and powers state
# the unit's own: each setting of the table below, as "Setting=value" with
# the value the unit file gives it (its last assignment), in each page the
# table names; for the capability settings, each capability the unit names.
# Usage: unit_docs_test.sh SOURCE_DIR UNIT_FILE
set -euo pipefail
source_dir=${1:?usage: unit_docs_test.sh SOURCE_DIR UNIT_FILE}
unit=${2:?usage: unit_docs_test.sh SOURCE_DIR UNIT_FILE}

# Each row: a page (below SOURCE_DIR) and the settings it states.
pages=(
  "docs/boot-unit.md|TimeoutStartSec TimeoutStopSec MemoryMax MemorySwapMax DynamicUser CapabilityBoundingSet AmbientCapabilities UMask"
  "README.md|TimeoutStartSec MemoryMax DynamicUser CapabilityBoundingSet"
  "docs/rule-migration.8|TimeoutStartSec MemoryMax DynamicUser CapabilityBoundingSet"
)
status=0 checked=0
for row in "${pages[@]}"; do
  IFS='|' read -r page settings <<<"$row"
  # The page as one line, roff's escaped hyphens as hyphens.
  text=$(tr '\n' ' ' <"$source_dir/$page" | sed 's/\\-/-/g')
  for setting in $settings; do
    value=$(sed -n "s/^$setting=//p" "$unit" | tail -1)
    if [ -z "$value" ]; then
      echo "FAIL: $unit sets no $setting="
      status=1
      continue
    fi
    case $setting in
      *Capabilities|CapabilityBoundingSet) read -r -a wanted <<<"$value" ;;
      *) wanted=("$setting=$value") ;;
    esac
    for phrase in "${wanted[@]}"; do
      checked=$((checked + 1))
      [[ $text == *"$phrase"* ]] ||
        { echo "FAIL: $page does not state $phrase (the unit's $setting=$value)"; status=1; }
    done
  done
done
[ "$status" != 0 ] || echo "ok: ${#pages[@]} pages state the unit's settings as it has them ($checked checks)"
exit "$status"
