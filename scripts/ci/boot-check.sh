#!/usr/bin/env bash
# Boots containers with the package installed and checks the unit's place in
# boot and its sandbox. A minimal Debian root (debootstrap, from the mirror apt
# uses) gets the package; systemd-nspawn boots a fresh copy of it (in a
# private mount namespace with /run on a tmpfs) for each of two checks:
# - The example store at /etc/actionengine, its user rule directory and files
#   belonging to another user with modes that give root nothing, and /etc an
#   overlay; a stand-in for the action engine, an ordinary service that
#   copies the store it finds at its start and powers the container off; and
#   a probe unit, the unit's file with only its command replaced, that tries
#   to write in a few directories. The stand-in must have found the store
#   migrated, the unit must have finished before it started, and the probe
#   must have been able to write below /etc/actionengine only.
# - No store, and the README's marker drop-in with its marker: the unit must
#   finish, report the two missing rule directories, and remove the marker.
# Where no container can be booted here, says why and exits 0.
# Usage: boot-check.sh PACKAGE.deb WORK_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/checks.sh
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

# make_root DIR: a fresh copy of the minimal root with the package installed,
# a persistent journal (read after the boot) and the stand-in engine. The
# stand-in's copy may fail (where there is no store): it powers off all the
# same.
make_root() {
  local root=$1
  cp -a "$cache" "$root"
  cp "$deb" "$root/tmp/rule-migration.deb"
  chroot "$root" dpkg -i /tmp/rule-migration.deb >"$root.dpkg.log" 2>&1 ||
    { cat "$root.dpkg.log"; echo "the package does not install in the container root" >&2; exit 1; }
  mkdir -p "$root/var/log/journal"
  cat >"$root/etc/systemd/system/standin-engine.service" <<'UNIT'
[Unit]
Description=Stand-in for the action engine

[Service]
Type=oneshot
ExecStart=-/bin/cp -a /etc/actionengine /var/lib/store-seen-by-engine
ExecStartPost=/bin/systemctl --no-block poweroff

[Install]
WantedBy=multi-user.target
UNIT
  chroot "$root" systemctl enable standin-engine.service >/dev/null 2>&1
}

# boot DIR [UPPER]: boots the root DIR until it powers off (nspawn keeps its
# state under /run, which must be a tmpfs: a private one), and writes its
# journal to DIR.journal.txt. With UPPER, the container's /etc is an overlay
# of DIR/etc with the upper layer UPPER, as on an image with a read-only root.
# Fails when the container did not come up.
boot() {
  local root=$1 upper=${2:-} status=0
  # shellcheck disable=SC2016  # the code's variables are the inner shell's
  timeout 300 unshare --mount bash -c '
    root=$1 upper=$2
    mount --make-rprivate / && mount -t tmpfs tmpfs /run || exit
    if [ -n "$upper" ]; then
      mkdir -p "$upper/layer" "$upper/work"
      mount -t overlay overlay \
        -o "lowerdir=$root/etc,upperdir=$upper/layer,workdir=$upper/work" "$root/etc" || exit
    fi
    exec systemd-nspawn --boot --directory="$root" --register=no --keep-unit --console=pipe
  ' boot "$root" "$upper" >"$root.boot.log" 2>&1 || status=$?
  journalctl --directory="$root/var/log/journal" --no-pager -o cat >"$root.journal.txt" 2>&1 || true
  grep -q '^Journal started' "$root.journal.txt" && return
  echo "systemd-nspawn did not boot a container (exit $status): $(tail -3 "$root.boot.log")"
  return 1
}

# unit_log DIR UNIT: what UNIT logged in the boot of the root DIR.
unit_log() {
  journalctl --directory="$1/var/log/journal" --no-pager -o cat -u "$2" 2>&1 || true
}

# ---- The example store, and a probe of the sandbox ---------------------------
root="$work/store"
make_root "$root"
cp -a examples/store "$root/etc/actionengine"
# Only CAP_DAC_OVERRIDE lets root into the user rule directory and its files.
chown -R 1000:1000 "$root/etc/actionengine/user/1/rules"
chmod 0700 "$root/etc/actionengine/user/1/rules"
find "$root/etc/actionengine/user/1/rules" -type f -exec chmod 0600 {} +

# The probe is the installed unit's file with another description and
# command, so that it runs with whatever the unit's sandbox is, as early.
probe_dirs="/etc/actionengine /etc /usr /root /var/lib /run"
cat >"$root/usr/local/sbin/sandbox-probe" <<'PROBE'
#!/bin/sh
# Tries to create a file in each directory given, and says whether it could.
for dir in "$@"; do
  if (: >"$dir/sandbox-probe") 2>/dev/null; then
    rm -f "$dir/sandbox-probe"
    echo "written $dir"
  else
    echo "refused $dir"
  fi
done
PROBE
chmod 0755 "$root/usr/local/sbin/sandbox-probe"
unit_file="$root/lib/systemd/system/rule-migration.service"
[ "$(grep -c '^ExecStart=' "$unit_file")" = 1 ] ||
  { echo "$unit_file does not hold one ExecStart= line" >&2; exit 1; }
sed -e "s|^Description=.*|Description=Probe of the rule migration unit's sandbox|" \
    -e "s|^ExecStart=.*|ExecStart=/usr/local/sbin/sandbox-probe $probe_dirs|" \
    "$unit_file" >"$root/etc/systemd/system/sandbox-probe.service"
chroot "$root" systemctl enable sandbox-probe.service >/dev/null 2>&1

reason=$(boot "$root" "$work/store-etc") || skip "$reason"
[ -d "$root/var/lib/store-seen-by-engine" ] ||
  { tail -40 "$root.journal.txt"; echo "the stand-in engine never started" >&2; exit 1; }
unit_log "$root" rule-migration.service >"$root.unit.txt"
grep -q '^Finished rule-migration.service' "$root.unit.txt" ||
  { cat "$root.unit.txt"; echo "rule-migration.service did not finish" >&2; exit 1; }
check_example_store_migrated "$root/var/lib/store-seen-by-engine"
diff -r examples/store "$root/etc/actionengine" >/dev/null ||
  { echo "the migration reached the layer under the container's /etc" >&2; exit 1; }
echo "boot check: rule-migration.service finished before the stand-in engine, which found the store migrated" \
     "(/etc an overlay)"

expected=$(for dir in $probe_dirs; do
  case $dir in /etc/actionengine) echo "written $dir" ;; *) echo "refused $dir" ;; esac
done)
probe=$(unit_log "$root" sandbox-probe.service | grep -E '^(written|refused) ' || true)
if [ "$probe" != "$expected" ]; then
  unit_log "$root" sandbox-probe.service
  echo "the probe with the unit's settings did not write below /etc/actionengine only;" \
       "expected:" >&2
  echo "$expected" >&2
  exit 1
fi
echo "boot check: with the unit's settings a write below /etc/actionengine works, in ${probe_dirs#* } it is refused"

# ---- No store, and the marker drop-in from the README ------------------------
root="$work/no-store"
make_root "$root"
# shellcheck disable=SC2016  # sed's $ and ```, not the shell's
dropin=$(sed -n '/rule-migration\.service\.d\/marker\.conf/,/^```$/p' README.md |
         sed -n '/^```ini$/,/^```$/p' | sed '1d;$d')
marker=$(sed -n 's/^ConditionPathExists=//p' <<<"$dropin")
[ -n "$marker" ] || { echo "README.md shows no marker drop-in with a ConditionPathExists= line" >&2; exit 1; }
mkdir -p "$root/etc/systemd/system/rule-migration.service.d"
echo "$dropin" >"$root/etc/systemd/system/rule-migration.service.d/marker.conf"
touch "$root$marker"
reason=$(boot "$root") || { echo "$reason" >&2; exit 1; }
unit_log "$root" rule-migration.service >"$root.unit.txt"
grep -q '^Finished rule-migration.service' "$root.unit.txt" ||
  { cat "$root.unit.txt"; echo "without a store, rule-migration.service did not finish" >&2; exit 1; }
for dir in /etc/actionengine/user/1/rules /etc/actionengine/system/rules; do
  grep -qF "Failed to open directory: '$dir'" "$root.unit.txt" ||
    { cat "$root.unit.txt"; echo "without a store, the unit did not report $dir" >&2; exit 1; }
done
[ ! -e "$root$marker" ] || { cat "$root.unit.txt"; echo "the marker drop-in left $marker" >&2; exit 1; }
echo "boot check: without a store the unit finishes and reports the rule directories;" \
     "the README's drop-in removes its marker"
