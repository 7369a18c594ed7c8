#!/usr/bin/env bash
# Boots a container with the package installed and checks the unit's place in
# boot: a minimal Debian root (debootstrap, from the mirror apt uses) gets the
# package, the example store at /etc/actionengine and a stand-in for the
# action engine, an ordinary service that copies the store it finds at its
# start and powers the container off. systemd-nspawn boots it (in a private
# mount namespace with /run on a tmpfs); the stand-in must have found the
# store migrated, and the unit must have finished before it started.
# Where no container can be booted here, says why and exits 0.
# Usage: boot-check.sh PACKAGE.deb WORK_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
deb=$(realpath "${1:?usage: boot-check.sh PACKAGE.deb WORK_DIR}")
work=${2:?usage: boot-check.sh PACKAGE.deb WORK_DIR}
skip() { echo "boot check skipped: $*"; exit 0; }

for tool in systemd-nspawn debootstrap unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "no release code name in /etc/os-release"
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
# Through apt's proxy, when it has one.
proxy=
eval "$(apt-config shell proxy Acquire::http::Proxy)"
[ -z "$proxy" ] || export http_proxy="$proxy"

# The minimal root is kept between runs; each check works on a fresh copy.
cache="$PWD/build/boot-root-$suite"
if [ ! -x "$cache/lib/systemd/systemd" ]; then
  rm -rf "$cache.new"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,libglib2.0-0,libxml2 \
    "$suite" "$cache.new" "$mirror" >"$PWD/build/boot-debootstrap.log" 2>&1 ||
    skip "debootstrap of $suite from $mirror failed: $(tail -3 "$PWD/build/boot-debootstrap.log")"
  mv "$cache.new" "$cache"
fi
rm -rf "$work"
mkdir -p "$work"
root="$work/root"
cp -a "$cache" "$root"

cp "$deb" "$root/tmp/rule-migration.deb"
chroot "$root" dpkg -i /tmp/rule-migration.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; echo "the package does not install in the container root" >&2; exit 1; }
mkdir -p "$root/var/log/journal"  # a persistent journal, read after the boot
cp -a examples/store "$root/etc/actionengine"
cat >"$root/etc/systemd/system/standin-engine.service" <<'UNIT'
[Unit]
Description=Stand-in for the action engine

[Service]
Type=oneshot
ExecStart=/bin/cp -a /etc/actionengine /var/lib/store-seen-by-engine
ExecStartPost=/bin/systemctl --no-block poweroff

[Install]
WantedBy=multi-user.target
UNIT
chroot "$root" systemctl enable standin-engine.service >/dev/null 2>&1

# nspawn keeps its state under /run, which must be a tmpfs: a private one.
status=0
timeout 300 unshare --mount bash -c '
  mount --make-rprivate / && mount -t tmpfs tmpfs /run &&
  exec systemd-nspawn --boot --directory="$1" --register=no --keep-unit --console=pipe
' boot "$root" >"$work/boot.log" 2>&1 || status=$?
journalctl --directory="$root/var/log/journal" --no-pager -o cat >"$work/journal.txt" 2>&1 || true
journalctl --directory="$root/var/log/journal" --no-pager -o cat -u rule-migration.service \
  >"$work/unit.txt" 2>&1 || true
grep -q '^Journal started' "$work/journal.txt" ||
  skip "systemd-nspawn did not boot a container (exit $status): $(tail -3 "$work/boot.log")"

[ -d "$root/var/lib/store-seen-by-engine" ] ||
  { tail -40 "$work/journal.txt"; echo "the stand-in engine never started" >&2; exit 1; }
grep -q '^Finished rule-migration.service' "$work/unit.txt" ||
  { cat "$work/unit.txt"; echo "rule-migration.service did not finish" >&2; exit 1; }
check_example_store_migrated "$root/var/lib/store-seen-by-engine"
echo "boot check: rule-migration.service finished before the stand-in engine, which found the store migrated"
