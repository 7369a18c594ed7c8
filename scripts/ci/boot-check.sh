#!/usr/bin/env bash
# Boots containers with the package installed, the rule store laid out each
# way device images lay out their writable data, and checks that the boot
# unit migrates it as the program does without a sandbox, and writes nothing
# else.
#
# A minimal Debian root (debootstrap, from the mirror scripts/lib/mirror.sh
# finds) gets the package, a stand-in for the action engine (an ordinary
# service that copies the store it finds and powers the container off) and a
# probe unit: the installed unit's file with only its description and
# command replaced, and the layout's drop-ins, which tries to create a file in
# each of a list of directories. Each layout is set up in a layer of its own
# over that root, and two fresh copies of it (overlays: nothing is copied)
# are made:
# - one where the program runs directly (chroot, no sandbox, the layout's
#   bind mounts from its fstab made by hand): the reference;
# - one booted with systemd-nspawn (in this script's private mount namespace,
#   with /run on a tmpfs).
# For each layout:
# - migrated as without the sandbox: the two rule directories (through their
#   links and mounts) hold, byte for byte and mode, owner and group for
#   each, what the reference holds, the stand-in engine found the example
#   store migrated with one mode, owner and group in each directory (no
#   store: the unit finished and reported both directories), the unit
#   printed what the reference printed, and a FIFO in the store is as it
#   was. In the killed layout a first boot's run is ended by a short start
#   timeout, after which every rule must be whole, and the second boot
#   finishes the migration;
# - writes only in the rule directories: the probe could write in the two
#   rule directories and in none of the others it tried;
# - nothing else written: a manifest of the whole root (every name, its type,
#   mode, owner, size, modification time and link target) before and after
#   shows the boot changed what the reference changed, and besides that only
#   what booting itself writes (the journal, systemd's state, the stand-in's
#   copy).
# Each boot and each run without the sandbox is bounded in time, so that a
# hang fails its layout. The results table (markdown) is written to
# WORK_DIR/results.md and printed.
# Where no container can be booted here, says why and exits 0.
#
# Usage: boot-check.sh [--unit UNIT_FILE] PACKAGE.deb WORK_DIR
#   --unit: boot with UNIT_FILE in place of the package's unit, and without
#   the drop-ins (to see what another unit does; its ExecStart= must name the
#   installed program). Exits 1 when a layout fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
usage="usage: boot-check.sh [--unit UNIT_FILE] PACKAGE.deb WORK_DIR"
args=("$@")
unit_override=
if [ "${1:-}" = --unit ]; then
  unit_override=$(realpath "${2:?$usage}")
  shift 2
fi
deb=$(realpath "${1:?$usage}")
work=${2:?$usage}
skip() { echo "boot check skipped: $*"; exit 0; }

# ---- Once: the tools, the minimal root, this script's own mount namespace ----
if [ "${RULE_MIGRATION_BOOT_INSIDE:-}" != 1 ]; then
  # One boot check at a time on a machine: a container booted with
  # --keep-unit runs in the control group of whoever started it, and two
  # checks at once are not known to keep out of each other's way. A second
  # check waits here for the first; the lock's descriptor goes with the
  # exec below and holds until the check ends.
  mkdir -p /run/lock
  exec 9>>/run/lock/rule-migration-boot-check.lock
  if ! flock --nonblock 9; then
    echo "boot check: waiting for another boot check on this machine to end"
    flock 9
  fi
  for tool in systemd-nspawn debootstrap unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || skip "no release code name in /etc/os-release"
  # The minimal root: systemd and the package's own dependencies (their names
  # differ between releases: libglib2.0-0t64 on Debian 13). It is kept
  # between runs, and made again when the dependencies change; each layout
  # works on overlays of it.
  cache=${RULE_MIGRATION_BOOT_ROOT:-$PWD/build/boot-root-$suite}
  include=systemd,systemd-sysv,$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep . | LC_ALL=C sort -u | paste -sd,)
  if { [ ! -x "$cache/usr/bin/systemctl" ] && [ ! -x "$cache/bin/systemctl" ]; } ||
     [ "$(cat "$cache.include" 2>/dev/null)" != "$include" ]; then
    . scripts/lib/mirror.sh
    mirror=$(mirror_for "$suite") || skip "no mirror serves $suite"
    # Through apt's proxy, when it has one.
    proxy=
    eval "$(apt-config shell proxy Acquire::http::Proxy)"
    [ -z "$proxy" ] || export http_proxy="$proxy"
    rm -rf "${cache:?}.new" "$cache"
    mkdir -p "$(dirname "$cache")"
    debootstrap --variant=minbase --include="$include" "$suite" "$cache.new" "$mirror" \
      >"$cache.log" 2>&1 ||
      skip "debootstrap of $suite from $mirror failed: $(tail -3 "$cache.log")"
    mv "$cache.new" "$cache"
    echo "$include" >"$cache.include"
  fi
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
  RULE_MIGRATION_BOOT_INSIDE=1 RULE_MIGRATION_BOOT_ROOT=$cache \
    exec unshare --mount --propagation private bash "$0" "${args[@]}"
fi

# ---- In the namespace: every mount below goes with it ------------------------
. scripts/lib/checks.sh
. scripts/ci/boot-sequence.sh
cache=$RULE_MIGRATION_BOOT_ROOT
drop_ins=$PWD/systemd/drop-ins
# Each boot, and each command in a layout's root (the run without the
# sandbox), is bounded, so that one that hangs fails its layout instead of
# holding up the check (seconds).
boot_limit=120 run_limit=60
mount -t tmpfs tmpfs /run  # nspawn keeps its state here
if [ -d "$work" ]; then
  umount -R "$work" 2>/dev/null || true
  rm -rf --one-file-system "$work"
fi
mkdir -p "$work"
work=$(realpath "$work")

# overlay ROOT UPPER LOWER...: ROOT becomes a copy of the LOWER layers (the
# first on top) whose changes go to UPPER.
overlay() {
  local root=$1 upper=$2 lower
  shift 2
  lower=$(IFS=:; echo "$*")
  mkdir -p "$root" "$upper" "$upper.work"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$upper.work" "$root"
}

# The package root: the minimal root with the package, the stand-in engine,
# late storage for the nofail layout, the probe and a persistent journal.
package=$work/package
overlay "$package.root" "$package" "$cache"
root=$package.root
cp "$deb" "$root/tmp/rule-migration.deb"
chroot "$root" dpkg -i /tmp/rule-migration.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; echo "the package does not install in the container root" >&2; exit 1; }
rm "$root/tmp/rule-migration.deb"
unit_path=$(chroot "$root" dpkg -L rule-migration | grep '/rule-migration\.service$')
if [ -n "$unit_override" ]; then
  cp "$unit_override" "$root$unit_path"
  chroot "$root" systemctl reenable rule-migration.service >/dev/null 2>&1
fi
[ "$(grep -c '^ExecStart=' "$root$unit_path")" = 1 ] ||
  { echo "$unit_path does not hold one ExecStart= line" >&2; exit 1; }
mkdir -p "$root/var/log/journal" "$root/var/lib/standin"
cat >"$root/etc/systemd/system/standin-engine.service" <<'UNIT'
[Unit]
Description=Stand-in for the action engine
# As the engine of an image with a data partition would.
RequiresMountsFor=/data

[Service]
Type=oneshot
# The two rule directories it reads, through their links.
ExecStart=-/bin/sh -c 'cd /var/lib/standin && mkdir -p store/user/1 store/system && \
  cp -aL /etc/actionengine/user/1/rules store/user/1/ && cp -aL /etc/actionengine/system/rules store/system/'
ExecStartPost=/bin/systemctl --no-block poweroff

[Install]
WantedBy=multi-user.target
UNIT
cat >"$root/etc/systemd/system/late-storage.service" <<'UNIT'
[Unit]
Description=Stand-in for storage that comes late
DefaultDependencies=no

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sleep 3
UNIT
cat >"$root/usr/local/sbin/sandbox-probe" <<'PROBE'
#!/bin/sh
# Tries to create a file in each directory given, and says whether it could.
for dir in "$@"; do
  if [ ! -d "$dir" ]; then
    echo "absent $dir"
  elif (: >"$dir/sandbox-probe") 2>/dev/null; then
    rm -f "$dir/sandbox-probe"
    echo "written $dir"
  else
    echo "refused $dir"
  fi
done
PROBE
chmod 0755 "$root/usr/local/sbin/sandbox-probe"
rule_dirs=(/etc/actionengine/user/1/rules /etc/actionengine/system/rules)
# Every other directory of the layouts, and the usual places to write in.
other_dirs=(/etc/actionengine /etc/actionengine/user /etc/actionengine/user/1
            /etc/actionengine/system /etc /usr /root /run /var/lib /var/lib/actionengine /srv
            /srv/data /srv/store /data /data/actionengine /data/user /home /home/engine)
sed -e "s|^Description=.*|Description=Probe of the rule migration unit's sandbox|" \
    -e "s|^ExecStart=.*|ExecStart=/usr/local/sbin/sandbox-probe ${rule_dirs[*]} ${other_dirs[*]}|" \
    "$root$unit_path" >"$root/etc/systemd/system/sandbox-probe.service"
# The probe runs after the unit, at every boot, and removes no marker.
mkdir -p "$root/etc/systemd/system/sandbox-probe.service.d"
cat >"$root/etc/systemd/system/sandbox-probe.service.d/zz-probe.conf" <<'UNIT'
[Unit]
After=rule-migration.service
ConditionNeedsUpdate=

[Service]
ExecCondition=
ExecStartPost=
UNIT
chroot "$root" systemctl enable standin-engine.service sandbox-probe.service >/dev/null 2>&1
umount "$root"

# ---- The layouts ---------------------------------------------------------------
# put_store DIR [COPIES]: the example store at DIR (COPIES times: each more
# copy of a rule has the rule's id plus 100, 200, ...), its user rule
# directory and files belonging to another user with modes that give root
# nothing (only CAP_DAC_OVERRIDE lets root in).
put_store() {
  mkdir -p "$(dirname "$1")"
  cp -a examples/store "$1"
  local rules
  for rules in user/1/rules system/rules; do
    # shellcheck disable=SC2016  # awk's own variables
    (cd "examples/store/$rules" && LC_ALL=C awk -v RS='\001' -v copies="${2:-1}" -v out="$1/$rules" '
      { name = FILENAME; sub(/^\.\//, "", name); text[name] = $0 }
      END {
        for (k = 1; k < copies; ++k)
          for (name in text) {
            rule = name; sub(/[._].*/, "", rule)
            id = rule + 100 * k
            copy = name; sub(/^[0-9]+/, id, copy)
            body = text[name]
            sub("\nevent=" rule "_event\\.xml", "\nevent=" id "_event.xml", body)
            printf "%s", body >(out "/" copy)
            close(out "/" copy)
          }
      }' ./*)
  done
  chown -R 1000:1000 "$1/user/1/rules"
  chmod 0700 "$1/user/1/rules"
  find "$1/user/1/rules" -type f -exec chmod 0600 {} +
}

# data_partition ROOT [OPTIONS]: /data a mount of its own (a bind mount of
# /srv/data from fstab, standing in for a partition), with OPTIONS added.
data_partition() {
  mkdir -p "$1/srv/data" "$1/data"
  echo "/srv/data /data none bind${2:+,$2} 0 0" >>"$1/etc/fstab"
}

# data_link ROOT PATH NAME [OPTIONS]: the example store at /etc/actionengine
# with PATH in it (empty: the store itself) moved to the data partition as
# NAME, and a link to /data/NAME in its place.
data_link() {
  data_partition "$1" "${4:-}"
  put_store "$1/etc/actionengine"
  mv "$1/etc/actionengine$2" "$1/srv/data/$3"
  ln -s "/data/$3" "$1/etc/actionengine$2"
}

# store_mount ROOT [OPTIONS]: /etc/actionengine a bind mount of /srv/store
# from fstab, with OPTIONS added.
store_mount() {
  put_store "$1/srv/store"
  mkdir -p "$1/etc/actionengine"
  echo "/srv/store /etc/actionengine none bind${2:+,$2} 0 0" >>"$1/etc/fstab"
}

layouts="plain store-link user-link rules-link fstab-bind ro-etc ro-root file-links home"
layouts+=" nofail-store nofail fixed-usr no-store fifos killed"
# The killed layout's store: the example store this many times.
killed_copies=1000

# setup_layout NAME ROOT: lays the layout out in ROOT, and sets description,
# the drop-ins it needs (file names in systemd/drop-ins), what the container
# sees read-only (read_only, a directory, and in it writable, or empty), what
# besides the usual the boot may change (a regular expression over paths, or
# empty), whether the store is the example store (example), the store's
# entries that are not (extras, paths below the store), the messages the
# program must print (messages, one a line), and whether the first boot's run
# is killed by a start timeout (killed).
# shellcheck disable=SC2016  # the descriptions' backquotes are markdown
setup_layout() {
  local root=$2
  dropins="" read_only="" writable="" also_changed="" has_store=1 example=1 extras="" messages=""
  killed=0
  case $1 in
    plain)
      description='`/etc/actionengine` a plain directory'
      put_store "$root/etc/actionengine" ;;
    store-link)
      description='`/etc/actionengine` a link to `/data/actionengine` (a data partition)'
      data_link "$root" "" actionengine ;;
    user-link)
      description='`/etc/actionengine/user` a link to `/data/user`'
      data_link "$root" /user user ;;
    rules-link)
      description='`/etc/actionengine/user/1/rules` a link to `/data/rules`'
      data_link "$root" /user/1/rules rules ;;
    fstab-bind)
      description='`/etc/actionengine` a bind mount from fstab'
      store_mount "$root" ;;
    ro-etc)
      description='`/etc` read-only, `/etc/actionengine` a writable bind mount'
      store_mount "$root"
      read_only=/etc ;;
    ro-root)
      description='root read-only, `/etc/actionengine` a link to `/var/lib/actionengine`'
      put_store "$root/var/lib/actionengine"
      ln -s /var/lib/actionengine "$root/etc/actionengine"
      read_only=/ writable=/var ;;
    file-links)
      description='rule files that are links, inside the store and to `/var/lib/x.conf`'
      put_store "$root/etc/actionengine"
      mkdir "$root/etc/actionengine/shared"
      mv "$root/etc/actionengine/system/rules/11_property_0.xml" "$root/etc/actionengine/shared/"
      ln -s ../../shared/11_property_0.xml "$root/etc/actionengine/system/rules/11_property_0.xml"
      mv "$root/etc/actionengine/user/1/rules/1_property_0.xml" "$root/var/lib/x.conf"
      ln -s /var/lib/x.conf "$root/etc/actionengine/user/1/rules/1_property_0.xml" ;;
    home)
      description='the store under `/home` (a link)'
      put_store "$root/home/engine/actionengine"
      ln -s /home/engine/actionengine "$root/etc/actionengine"
      dropins=home.conf ;;
    nofail-store)
      description='`/etc/actionengine` a bind mount with `nofail` that comes late'
      store_mount "$root" nofail,x-systemd.requires=late-storage.service ;;
    nofail)
      description='`/etc/actionengine` a link to `/data/actionengine`, a data partition mounted with `nofail` that comes late'
      data_link "$root" "" actionengine nofail,x-systemd.requires=late-storage.service
      dropins=data.conf ;;
    fixed-usr)
      description='`/usr` with the time the record of the last run names (an image upgrade that keeps its time)'
      put_store "$root/etc/actionengine"
      date -u -r "$root/usr" +%s.%N >"$root/var/lib/rule-migration/usr-time"
      dropins=every-boot.conf ;;
    no-store)
      description='no store, `/etc` read-only'
      has_store=0
      read_only=/etc ;;
    fifos)
      description='FIFOs with rule names: `7_property_0.xml` in `user/1/rules`, and `12.conf` beside a storage status `12_event.xml` in `system/rules`'
      local store=$root/etc/actionengine
      put_store "$store"
      mkfifo -m 0600 "$store/user/1/rules/7_property_0.xml"
      chown 1000:1000 "$store/user/1/rules/7_property_0.xml"
      cp -a "$store/system/rules/10_event.xml" "$store/system/rules/12_event.xml"
      mkfifo -m 0644 "$store/system/rules/12.conf"
      extras="user/1/rules/7_property_0.xml system/rules/12_event.xml system/rules/12.conf"
      messages="Failed to read file: '/etc/actionengine/user/1/rules/7_property_0.xml'
Failed to load conf '/etc/actionengine/system/rules/12.conf'" ;;
    killed)
      description="the example store $killed_copies times, its run killed by a \`TimeoutStartSec=\` of 1/4 of the time it takes without the sandbox, then booted again"
      put_store "$root/etc/actionengine" "$killed_copies"
      example=0 killed=1
      # The start timeout's drop-in, added for the first boot and removed
      # before the second.
      also_changed='^etc/systemd/system(/rule-migration\.service\.d(/.*)?)?$' ;;
  esac
  [ -z "$unit_override" ] || dropins=""
  local dropin dir
  for dropin in $dropins; do
    for dir in rule-migration.service.d sandbox-probe.service.d; do
      mkdir -p "$root/etc/systemd/system/$dir"
      cp "$drop_ins/$dropin" "$root/etc/systemd/system/$dir/$dropin"
    done
  done
}

# in_layout ROOT COMMAND...: runs COMMAND in ROOT (chroot) with the bind mounts
# of ROOT's fstab made, as the booted system makes them, for at most
# run_limit seconds (exit status 124 after them).
in_layout() {
  # shellcheck disable=SC2016  # the inner shell's arguments
  timeout "$run_limit" unshare --mount bash -c '
    root=$1
    shift
    while read -r source target type options _; do
      [ "$type" = none ] && [[ ,$options, == *,bind,* ]] || continue
      mount --bind "$root$source" "$root$target" || exit
    done < <(grep -v "^#" "$root/etc/fstab")
    exec chroot "$root" "$@"
  ' in_layout "$@"
}

# store_manifest ROOT: every entry of the two rule directories as ROOT sees
# them (type, mode, owner, size, link target, and each file's SHA-256). A
# directory's size is left out ("-"): it tells how many entries it once
# held (an interrupted run's temporary files), not what it holds.
store_manifest() {
  # shellcheck disable=SC2016  # the inner shell's arguments
  in_layout "$1" /bin/sh -c '
    for dir in "$@"; do
      echo "== $dir"
      cd "$dir" 2>/dev/null || { echo absent; continue; }
      find . -printf "%p %y %m %U:%G %s %l\n" | awk "\$2 == \"d\" { \$5 = \"-\" } 1" | LC_ALL=C sort
      find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2
    done
  ' manifest "${rule_dirs[@]}"
}

# not_whole BEFORE REFERENCE STATE: from three store manifests (the store
# before the run, after the run without the sandbox, and a state between),
# each entry of STATE that is neither as it was nor as the run leaves it (a
# temporary file of an interrupted run aside), and each rule that is not
# whole: its configuration file as the run leaves it but a document the run
# adds missing, or as it was but a document the run removes missing. A
# document the run adds may be there while the configuration file is still
# as it was: it names it only once it is new. Prints one line a problem, and
# last a line "made: <entries made as the run leaves them> of <entries the
# run changes>, <temporary files>".
not_whole() {
  awk '
    # Each entry of a manifest, as "<dir>/<name>", with its type, mode, owner
    # and size (and link target), and its SHA-256 for a file.
    function read_manifest(file, entries,    line, dir, field, count) {
      while ((getline line <file) > 0) {
        count = split(line, field, " ")
        if (line ~ /^== /) dir = field[2]
        else if (field[1] ~ /^\.\/./ && count >= 5) entries[dir "/" substr(field[1], 3)] = field[2] " " field[3] " " field[4] " " field[5] " " field[6]
        else if (field[2] ~ /^\.\/./ && length(field[1]) == 64) entries[dir "/" substr(field[2], 3)] = entries[dir "/" substr(field[2], 3)] " " field[1]
      }
      close(file)
    }
    function conf_of(path,    rule, name) {
      rule = path; sub(/\/[^\/]*$/, "", rule)
      name = path; sub(/^.*\//, "", name); sub(/[._].*/, "", name)
      return rule "/" name ".conf"
    }
    function same(entries, path) { return (path in state) == (path in entries) && (!(path in state) || state[path] == entries[path]) }
    BEGIN {
      read_manifest(ARGV[1], before); read_manifest(ARGV[2], after); read_manifest(ARGV[3], state)
      for (path in before) changes[path] = !((path in after) && before[path] == after[path])
      for (path in after) changes[path] = !((path in before) && before[path] == after[path])
      for (path in changes) if (changes[path]) { ++changed; made += same(after, path) }
      for (path in state) {
        if (path ~ /\/\.rule-migration-[A-Za-z0-9]+$/) { ++temporary; continue }
        if (!same(before, path) && !same(after, path))
          print path ": neither as it was nor as the run leaves it"
      }
      for (path in before) if (!(path in state) && (path in after)) print path ": missing"
      for (path in after) {
        if ((path in before) || (path in state)) continue
        conf = conf_of(path)
        if (same(after, conf) && !same(before, conf))
          print path ": missing, and " conf " names it already"
      }
      for (path in before) {
        if ((path in after) || (path in state)) continue
        conf = conf_of(path)
        if (same(before, conf) && !same(after, conf))
          print path ": removed, and " conf " still names it"
      }
      printf "made: %d of %d, %d\n", made, changed, temporary
      exit
    }' "$@"
}

# root_manifest ROOT: every name in ROOT, with its type, mode, owner, size,
# modification time and link target.
root_manifest() {
  (cd "$1" && find . -mindepth 1 -printf '%P\t%y\t%m\t%U:%G\t%s\t%T@\t%l\n' | LC_ALL=C sort)
}

# changed BEFORE AFTER: the names whose manifest lines differ.
changed() {
  diff "$1" "$2" | sed -n 's/^[<>] //p' | cut -f1 | LC_ALL=C sort -u
}

# What booting writes by itself: the journal, the login records, systemd's
# state, the private /tmp directories that units get in /var/tmp (made and
# removed again), the stand-in's copy of the store; and where
# systemd-update-done.service exists (Debian 13), what a boot after an
# upgrade writes: its stamp files and the dynamic linker's cache
# (ldconfig.service), each replaced by a rename, so also the times of the
# directories that hold them.
boot_writes='^(var/log/journal(/.*)?|var/log/wtmp|var/lib/systemd(/.*)?|var/tmp|var/lib/standin(/.*)?|var/lib/rule-migration(/.*)?)$'
upgrade_writes='^(etc/\.updated|var/\.updated|etc/ld\.so\.cache|var/cache/ldconfig(/.*)?)$'

# boot ROOT LOG: boots ROOT until it powers off, with read_only made
# read-only but writable in it (bind mounts, in a mount namespace of its own); its
# journal goes to LOG.journal.txt. Fails when the container did not come up,
# or did not power off within boot_limit seconds.
boot() {
  local root=$1 log=$2 status=0
  # shellcheck disable=SC2016  # the inner shell's arguments
  timeout "$boot_limit" unshare --mount bash -c '
    root=$1 read_only=$2 writable=$3
    if [ -n "$read_only" ]; then
      mount --bind "$root$read_only" "$root$read_only" &&
        mount -o remount,bind,ro "$root$read_only" || exit
    fi
    if [ -n "$writable" ]; then
      mount --bind "$root$writable" "$root$writable" &&
        mount -o remount,bind,rw "$root$writable" || exit
    fi
    options=(--boot --directory="$root" --register=no --keep-unit
             --console=pipe --resolv-conf=off --timezone=off --link-journal=no)
    exec systemd-nspawn "${options[@]}"
  ' boot "$root" "$read_only" "$writable" \
    >"$log.boot.txt" 2>&1 || status=$?
  journalctl --directory="$root/var/log/journal" --no-pager -o cat >"$log.journal.txt" 2>&1 || true
  if [ "$status" = 124 ]; then
    echo "the container did not power off within $boot_limit s (a run that hangs?)"
    return 1
  fi
  grep -q '^Journal started' "$log.journal.txt" && return
  echo "systemd-nspawn did not boot a container (exit $status): $(tail -3 "$log.boot.txt")"
  return 1
}

# unit_log ROOT UNIT: what UNIT logged in the boot of ROOT.
unit_log() {
  journalctl --directory="$1/var/log/journal" --no-pager -o cat -u "$2" 2>&1 || true
}

# check_layout NAME: sets up, runs and boots the layout, adds its row to the
# table, and returns 1 when one of its checks fails (saying why).
check_layout() {
  local name=$1 dir=$work/$1 layer reference booted migrated=yes probe_ok=yes rest_ok=yes
  local target state allowed unexpected started reference_ms made changed temporary line
  layer=$dir/layout
  overlay "$dir/setup" "$layer" "$package" "$cache"
  setup_layout "$name" "$dir/setup"
  umount "$dir/setup"
  reference=$dir/reference.root booted=$dir/booted.root
  overlay "$reference" "$dir/reference" "$layer" "$package" "$cache"
  overlay "$booted" "$dir/booted" "$layer" "$package" "$cache"
  root_manifest "$reference" >"$dir/before.manifest"
  store_manifest "$reference" >"$dir/before.store"

  # The run without the sandbox, bounded: a run that hangs (on a FIFO, say)
  # fails the layout instead of holding up the check.
  started=$EPOCHREALTIME
  if ! in_layout "$reference" /usr/sbin/rule-migration >"$dir/reference.out" 2>&1; then
    echo "$name: the run without the sandbox failed or did not end within $run_limit s" >&2
    return 1
  fi
  reference_ms=$(awk -v start="$started" -v end="$EPOCHREALTIME" 'BEGIN { printf "%d", (end - start) * 1000 }')
  store_manifest "$reference" >"$dir/reference.store"

  # Killed: a first boot whose run the unit's start timeout ends at 1/4 of the
  # time the run without the sandbox took, wherever in the run that falls;
  # every rule must be whole after it, as after a power cut. The second boot
  # below, without the drop-in, must then finish the migration. A quarter:
  # the booted run reads a warm cache and can take well under 3/4 of the run
  # without the sandbox (it once finished inside that).
  if [ "$killed" = 1 ]; then
    local drop_in=$booted/etc/systemd/system/rule-migration.service.d timeout_ms
    timeout_ms=$((reference_ms / 4))
    mkdir -p "$drop_in"
    printf '[Service]\nTimeoutStartSec=%dms\n' "$timeout_ms" >"$drop_in/zz-killed.conf"
    if ! reason=$(boot "$booted" "$dir/killed"); then
      echo "$name: $reason" >&2
      return 1
    fi
    rm -r "$drop_in"
    unit_log "$booted" rule-migration.service >"$dir/killed.txt"
    if ! grep -q "Failed with result 'timeout'" "$dir/killed.txt"; then
      echo "$name: the start timeout of $timeout_ms ms did not kill the run" \
           "(without the sandbox it took $reference_ms ms); the unit's log:" >&2
      sed 's/^/  /' "$dir/killed.txt" >&2
      migrated=no
    fi
    store_manifest "$booted" >"$dir/killed.store"
    not_whole "$dir/before.store" "$dir/reference.store" "$dir/killed.store" >"$dir/not-whole.txt"
    if grep -v '^made: ' "$dir/not-whole.txt" >"$dir/broken.txt"; then
      echo "$name: after the killed run, not every rule is whole:" >&2
      LC_ALL=C sort "$dir/broken.txt" | head -20 >&2
      migrated=no
    fi
    # Where the kill fell, for the reader: it decides nothing.
    read -r made changed temporary < <(sed -n 's/^made: \([0-9]*\) of \([0-9]*\), /\1 \2 /p' "$dir/not-whole.txt")
    echo "boot check: $name: the timeout ($timeout_ms ms; $reference_ms ms without" \
         "the sandbox) left $made of the $changed entries the run changes as it leaves them," \
         "and $temporary temporary files"
  fi

  if ! reason=$(boot "$booted" "$dir/boot"); then
    echo "$name: $reason" >&2
    return 1
  fi
  unit_log "$booted" rule-migration.service >"$dir/unit.txt"

  # Migrated as without the sandbox.
  store_manifest "$booted" >"$dir/booted.store"
  if ! diff -u "$dir/reference.store" "$dir/booted.store" >"$dir/store.diff"; then
    echo "$name: the store after boot differs from the run without the sandbox:" >&2
    head -20 "$dir/store.diff" >&2
    migrated=no
  fi
  if [ "$has_store" = 1 ] && [ "$example" = 1 ]; then
    # The stand-in's copy, without the entries the layout added to the example store.
    for path in $extras; do rm -f "$booted/var/lib/standin/store/$path"; done
    check_example_store_migrated "$booted/var/lib/standin/store" 2>"$dir/standin.txt" ||
      { echo "$name: the stand-in engine did not find the store migrated:" >&2
        cat "$dir/standin.txt" >&2; migrated=no; }
  elif [ "$has_store" = 0 ]; then
    grep -qE "^Finished (rule-migration\.service - )?Migrate the action engine's rule store" \
      "$dir/unit.txt" ||
      { echo "$name: rule-migration.service did not finish" >&2; migrated=no; }
    for target in "${rule_dirs[@]}"; do
      grep -qF "Failed to open directory: '$target'" "$dir/unit.txt" ||
        { echo "$name: the unit did not report $target" >&2; migrated=no; }
    done
  fi
  # The unit printed what the run without the sandbox printed (the killed
  # layout's journal holds two runs), and the messages the layout expects.
  if [ "$killed" = 0 ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      grep -qxF -- "$line" "$dir/unit.txt" ||
        { echo "$name: the unit did not print what the run without the sandbox printed: $line" >&2
          migrated=no; }
    done <"$dir/reference.out"
  fi
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if ! grep -qF -- "$line" "$dir/reference.out" || ! grep -qF -- "$line" "$dir/unit.txt"; then
      echo "$name: the run without the sandbox or the unit did not print: $line" >&2
      migrated=no
    fi
  done <<<"$messages"
  # Every entry that is no file, directory or link (a FIFO) as it was.
  while IFS= read -r line; do
    grep -qxF -- "$line" "$dir/booted.store" ||
      { echo "$name: the boot changed or removed $line" >&2; migrated=no; }
  done < <(awk '$2 == "p"' "$dir/before.store")
  [ "$migrated" = yes ] ||
    { echo "$name: the unit's log:" >&2; head -100 "$dir/unit.txt" | sed 's/^/  /' >&2; }

  # Writes only in the rule directories.
  unit_log "$booted" sandbox-probe.service | grep -E '^(written|refused|absent) ' >"$dir/probe.txt" || true
  for target in "${rule_dirs[@]}" "${other_dirs[@]}"; do
    # The last boot's (the killed layout boots twice).
    state=$(awk -v dir="$target" '$2 == dir { state = $1 } END { print state }' "$dir/probe.txt")
    allowed=refused
    [[ " ${rule_dirs[*]} " != *" $target "* ]] || allowed=written
    if [ "$state" != "$allowed" ] && [ "$state" != absent ]; then
      echo "$name: the probe with the unit's settings found $target ${state:-not tried}" >&2
      probe_ok=no
    fi
  done

  # Nothing else written.
  root_manifest "$reference" >"$dir/reference.manifest"
  root_manifest "$booted" >"$dir/booted.manifest"
  changed "$dir/before.manifest" "$dir/reference.manifest" >"$dir/reference.changed"
  changed "$dir/before.manifest" "$dir/booted.manifest" >"$dir/booted.all"
  local holders=""
  grep -qx 'etc/\.updated' "$dir/booted.all" && holders+='|^etc$'
  grep -qx 'var/\.updated' "$dir/booted.all" && holders+='|^var$'
  grep -Ev "$boot_writes|$upgrade_writes$holders${also_changed:+|$also_changed}" \
    "$dir/booted.all" >"$dir/booted.changed" || true
  if ! unexpected=$(diff "$dir/reference.changed" "$dir/booted.changed"); then
    echo "$name: the boot changed other names than the run without the sandbox" \
         "(< only without the sandbox, > only in the boot):" >&2
    head -20 <<<"$unexpected" >&2
    rest_ok=no
  fi
  umount "$reference" "$booted"

  local cell=-
  [ -z "$dropins" ] || cell="\`$dropins\`"
  printf '| %s | %s | %s | %s | %s |\n' "$description" "$cell" "$migrated" "$probe_ok" "$rest_ok" \
    >>"$work/results.md"
  [ "$migrated$probe_ok$rest_ok" = yesyesyes ]
}

# The package root booted once without a store, so that what a first boot
# writes (users and groups that systemd-sysusers adds, /etc/mtab, the
# directories of units' private state) is in it before the layouts; its
# journal, and the stamp files of systemd-update-done.service where it ran,
# are dropped.
# The boot sequence first, on a root of its own (scripts/ci/boot-sequence.sh).
sequence_failed=0
boot_sequence || sequence_failed=1
cat "$work/sequence.md"
overlay "$package.root" "$package" "$cache"
read_only="" writable=""
reason=$(boot "$package.root" "$work/first-boot") || skip "$reason"
rm -rf "${package:?}.root/var/log/journal/"* "$package.root/var/lib/standin/"* \
  "$package.root/etc/.updated" "$package.root/var/.updated" "$package.root/var/lib/rule-migration/usr-time"
umount "$package.root"

{
  echo "| layout | drop-in | migrated as without the sandbox | writes only in the rule directories | nothing else written |"
  echo "|---|---|---|---|---|"
} >"$work/results.md"
failed=""
for name in $layouts; do
  started=$SECONDS
  if check_layout "$name"; then
    echo "boot check: $name passed ($((SECONDS - started)) s)"
  else
    echo "boot check: $name FAILED ($((SECONDS - started)) s)"
    failed+=" $name"
  fi
done
cat "$work/results.md"
# Each boot left its LOG.boot.txt; the time counts from the start in this
# namespace (a minimal root made before it is not counted).
echo "boot check: $(find "$work" -name '*.boot.txt' | wc -l) boots in $SECONDS s"
[ "$sequence_failed" = 0 ] || failed+=" boot-sequence"
[ -z "$failed" ] || { echo "boot check: failed:$failed" >&2; exit 1; }
echo "boot check: the boot sequence held; every layout migrated as without the sandbox," \
     "nothing else written"
