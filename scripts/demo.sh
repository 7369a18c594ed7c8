#!/usr/bin/env bash
# Builds rule-migration and runs it once over a copy of the example rule store
# (examples/store), then shows what it printed and what it changed.
# The copy is mounted at /etc/actionengine inside a private mount namespace,
# on an overlay of /etc: the host's /etc is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/namespace.sh
source scripts/lib/presets.sh
require_mount_namespace scripts/demo.sh
bash scripts/install-deps.sh build
preset_configure release >/dev/null
preset_build release -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work"
cp -a examples/store "$work/before"
cp -a examples/store "$work/after"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

echo "== rule-migration output (one message per failure):"
"${sudo_cmd[@]}" unshare --mount sh -euc '
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
  mkdir -p /etc/actionengine
  mount --bind "$1/after" /etc/actionengine
  "$2"
  echo " [exit status $?]"
' demo "$work" "$PWD/build/release/rule-migration"

echo "== what changed in the store:"
(cd "$work" && diff -ruN before after) || true
