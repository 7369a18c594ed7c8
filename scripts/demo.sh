#!/usr/bin/env bash
# Builds rule-migration and runs it once over a copy of a rule store, then
# shows what it printed and what it changed. Usage: demo.sh [STORE]
#   STORE: a directory that mirrors /etc/actionengine (user/1/rules and
#          system/rules); without one, the example store (examples/store).
# The copy is mounted at /etc/actionengine inside a private mount namespace,
# on an overlay of /etc: the host's /etc, and STORE, are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ]; then
  echo "usage: $0 [STORE]" >&2
  exit 2
fi
store=${1:-examples/store}
if [ ! -d "$store" ]; then
  echo "$store is no directory (it should mirror /etc/actionengine)" >&2
  exit 2
fi

source scripts/lib/namespace.sh
source scripts/lib/presets.sh
require_mount_namespace scripts/demo.sh

# Installing and building say nothing unless they fail.
mkdir -p build
log="$PWD/build/demo.log"
if ! { bash scripts/install-deps.sh build && preset_configure release &&
       preset_build release -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  echo "demo: installing or building failed (log: $log)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work"
cp -a "$store/." "$work/before"
cp -a "$store/." "$work/after"

if [ "$(realpath "$store")" = "$(realpath examples/store)" ]; then
  echo "== two rules of the example store are meant to fail:"
  echo "user/1/rules/5_event.xml: its configuration 5.conf names no event, so the rule cannot move"
  echo "user/1/rules/6_property_0.xml: the document is cut short, so it is not XML"
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

echo "== rule-migration output (one message per failure):"
status=0
# shellcheck disable=SC2016  # the code's variables are the inner shell's
"${sudo_cmd[@]}" unshare --mount sh -euc '
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
  mkdir -p /etc/actionengine
  mount --bind "$1/after" /etc/actionengine
  exec "$2"
' demo "$work" "$PWD/build/release/rule-migration" >"$work/output" || status=$?
cat "$work/output"
# The last message may not end its line.
if [ -s "$work/output" ] && [ "$(tail -c 1 "$work/output" | od -An -c | tr -d ' ')" != '\n' ]; then
  echo
fi
echo "[exit status $status]"

echo "== what changed in the store:"
(cd "$work" && diff -ruN before after) || true
