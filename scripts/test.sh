#!/usr/bin/env bash
# The whole test suite: installs what is missing, then runs every stage in
# scripts/ci/ in order (lint, host build and tests, sanitizers, fuzzing,
# arm64, the package, the other Debian releases, the crash lab), each with the
# time it took. Needs root (or sudo) for the packages and for the
# private mount namespaces of the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/namespace.sh
require_mount_namespace scripts/test.sh
bash scripts/install-deps.sh test
for stage in scripts/ci/[0-9]*.sh; do
  echo "=== ${stage##*/}"
  started=$SECONDS
  bash "$stage"
  echo "=== ${stage##*/} took $((SECONDS - started)) s"
done
echo "=== all stages passed"
