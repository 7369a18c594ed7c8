#!/usr/bin/env bash
# Smoke check of the crash lab kits: for each kit, one guest mounts an ext4,
# an xfs, a btrfs and an f2fs image made on this machine, reads what mkfs put
# there and writes to each; mounts /etc/actionengine as an overlay of a
# squashfs lower layer under an f2fs upper layer and of an erofs lower layer
# under an ext4 upper layer, each lower layer holding examples/store, and runs
# the program there with the fault injector preloaded (logging); writes a
# lab-mark marker past the f2fs file system on a recorded disk. On the host,
# the stores the guest archived must be migrated as one run of the program
# migrates examples/store, the recorded log must hold the guest's writes and
# flushes, and the marker must be on the disk. Prints the boot times: a guest
# that loads no file system module, and the whole smoke job.
#
# Usage: smoke.sh [RELEASE/ARCH...]   (default: bookworm/amd64 bullseye/amd64
#                                      trixie/amd64 bookworm/arm64)
# The programs are build/default/rule-migration (amd64) and
# build/aarch64/rule-migration (arm64) with the fault injector of the same
# build tree; RULE_MIGRATION_LAB_BUILD_AMD64 and RULE_MIGRATION_LAB_BUILD_ARM64
# name other build trees. The kits are made in ${RULE_MIGRATION_LAB_WORK:-
# build/crash-lab}/kits.
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD
source tests/crash_lab/qemu.sh
source scripts/lib/checks.sh

kits=("$@")
[ ${#kits[@]} -gt 0 ] || kits=(bookworm/amd64 bullseye/amd64 trixie/amd64 bookworm/arm64)
work=${RULE_MIGRATION_LAB_WORK:-$source/build/crash-lab}
mkdir -p "$work/kits"

build_dir_for() {
  case $1 in
    amd64) echo "${RULE_MIGRATION_LAB_BUILD_AMD64:-$source/build/default}" ;;
    arm64) echo "${RULE_MIGRATION_LAB_BUILD_ARM64:-$source/build/aarch64}" ;;
  esac
}

# The images, made once for all kits: a small file system of each kind with a
# file from mkfs, the two read-only lower layers and a disk for each archive.
images=$work/smoke-images
rm -rf "$images"
mkdir -p "$images/seed"
echo "made on the host" >"$images/seed/seed.txt"
truncate -s 32M "$images/ext4.img"
mkfs.ext4 -q -F -d "$images/seed" "$images/ext4.img"
truncate -s 300M "$images/xfs.img"
mkfs.xfs -q -f "$images/xfs.img"
truncate -s 128M "$images/btrfs.img"
mkfs.btrfs -q -f --rootdir "$images/seed" "$images/btrfs.img" >/dev/null
truncate -s 64M "$images/f2fs.img"
mkfs.f2fs -q -f "$images/f2fs.img"
# The marker's sector lies past the f2fs file system: the disk is a MiB
# larger than mkfs was told.
f2fs_sectors=$((64 * 2048))
truncate -s 65M "$images/f2fs.img"
mksquashfs examples/store "$images/lower.squashfs" -quiet -noappend -all-root >/dev/null
mkfs.erofs "$images/lower.erofs" examples/store >/dev/null
truncate -s 32M "$images/upper-ext4.img"
mkfs.ext4 -q -F "$images/upper-ext4.img"
truncate -s 8M "$images/out1.tar" "$images/out2.tar"

cat >"$images/job.sh" <<EOF
# lab-modules: ext4 xfs btrfs f2fs overlay squashfs erofs
set -e
cat /proc/filesystems
mkdir -p /mnt/ext4 /mnt/xfs /mnt/btrfs /mnt/f2fs /lower /upper /etc/actionengine
for disk in ext4:vdb xfs:vdc btrfs:vdd; do
  fs=\${disk%:*}
  mount -t \$fs /dev/\${disk#*:} /mnt/\$fs
  [ \$fs = xfs ] || grep -q "made on the host" /mnt/\$fs/seed.txt
  echo "written in the guest" >/mnt/\$fs/guest.txt
  umount /mnt/\$fs
  mount -t \$fs /dev/\${disk#*:} /mnt/\$fs
  grep -q "written in the guest" /mnt/\$fs/guest.txt
  umount /mnt/\$fs
  echo "smoke: \$fs mounted and written"
done

# overlay LOWER_FS LOWER_DISK UPPER_FS UPPER_DISK ARCHIVE_DISK: runs the
# program on /etc/actionengine as an overlay of the two, archives the store.
overlay() {
  mount -t \$3 /dev/\$4 /upper
  mkdir /upper/up /upper/work
  mount -t \$1 -o ro /dev/\$2 /lower
  mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/up,workdir=/upper/work /etc/actionengine
  LD_PRELOAD=/usr/lib/rule-migration/fault_injector.so RULE_MIGRATION_FAULT_LOG=/tmp/ops \\
    /usr/sbin/rule-migration
  grep -q " rename " /tmp/ops
  rm /tmp/ops
  tar -C /etc/actionengine -cf /dev/\$5 .
  umount /etc/actionengine /lower /upper
  echo "smoke: overlay of \$1 under \$3"
}
overlay squashfs vdf f2fs vde vdi
# The f2fs disk is the recorded one.
lab-mark /dev/vde $f2fs_sectors "smoke-mark after the f2fs run"
overlay erofs vdg ext4 vdh vdj
EOF
echo '# lab-modules:' >"$images/bare.sh"
echo 'exit 0' >>"$images/bare.sh"

# The number of entries in a dm-log-writes log: the superblock's nr_entries,
# a little-endian 64-bit number at byte 16.
log_entries() {
  od -An -tu8 --endian=little -j16 -N8 "$1" | tr -d ' '
}

seconds_since() {
  echo "$(($(date +%s%N) / 1000000 - $1))" | awk '{ printf "%.1f", $1 / 1000 }'
}

failed=()
for kit_name in "${kits[@]}"; do
  release=${kit_name%/*} arch=${kit_name#*/}
  echo "=== smoke: $release $arch"
  build=$(build_dir_for "$arch")
  kit=$work/kits/$release-$arch
  if ! bash tests/crash_lab/kit.sh --release "$release" --arch "$arch" --program "$build/rule-migration" \
         --injector "$build/tests/fault_injector.so" --out "$kit"; then
    failed+=("$kit_name (kit)")
    continue
  fi
  run=$work/smoke-$release-$arch
  rm -rf "$run"
  mkdir -p "$run"
  for name in ext4 xfs btrfs f2fs upper-ext4 out1.tar out2.tar; do
    image=$name
    [[ $name == *.tar ]] || image=$name.img
    cp --sparse=always "$images/$image" "$run/$image"
  done

  start=$(($(date +%s%N) / 1000000))
  rc=0
  lab_qemu "$kit" "$images/bare.sh" "$run/bare.log" || rc=$?
  echo "boot without file system modules: $(seconds_since "$start") s (LAB-EXIT $rc)"
  [ $rc -eq 0 ] || { failed+=("$kit_name (bare boot)"); continue; }

  disks=()
  for name in ext4 xfs btrfs; do
    mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$run/$name.img")
  done
  mapfile -t -O ${#disks[@]} disks < <(lab_logged_disk_args "$run/f2fs.img" "$run/f2fs.log")
  mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$images/lower.squashfs" ro)
  mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$images/lower.erofs" ro)
  mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$run/upper-ext4.img")
  mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$run/out1.tar")
  mapfile -t -O ${#disks[@]} disks < <(lab_disk_args "$run/out2.tar")
  start=$(($(date +%s%N) / 1000000))
  rc=0
  lab_qemu "$kit" "$images/job.sh" "$run/job.log" -- "${disks[@]}" || rc=$?
  echo "smoke job: $(seconds_since "$start") s (LAB-EXIT $rc)"

  tr -d '\r' <"$run/job.log" >"$run/console.txt"
  problems=()
  [ $rc -eq 0 ] || problems+=("the job failed (console: $run/job.log)")
  for fs in ext4 xfs btrfs f2fs; do
    grep -q "[[:space:]]$fs\$" "$run/console.txt" || problems+=("$fs is not in /proc/filesystems")
  done
  for line in "ext4 mounted" "xfs mounted" "btrfs mounted" "squashfs under f2fs" "erofs under ext4"; do
    grep -q "smoke: .*$line" "$run/console.txt" || problems+=("the guest did not report: $line")
  done
  for out in out1 out2; do
    mkdir -p "$run/$out"
    if tar -C "$run/$out" -xf "$run/$out.tar" 2>/dev/null; then
      check_example_store_migrated "$run/$out" || problems+=("the store in $out is not migrated")
    else
      problems+=("$out.tar holds no archive")
    fi
  done
  entries=$(log_entries "$run/f2fs.log")
  [ "${entries:-0}" -gt 1 ] || problems+=("the f2fs disk's log holds ${entries:-no} entries")
  dd if="$run/f2fs.img" bs=512 skip="$f2fs_sectors" count=1 status=none | grep -qa "^smoke-mark after the f2fs run" ||
    problems+=("no marker at sector $f2fs_sectors of the f2fs disk")
  if [ ${#problems[@]} -gt 0 ]; then
    for problem in "${problems[@]}"; do echo "smoke $kit_name: $problem" >&2; done
    failed+=("$kit_name")
  else
    echo "smoke $kit_name: passed (kernel $(cat "$kit/kernel-version"), $entries log entries on the f2fs disk)"
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "smoke: failed: ${failed[*]}" >&2; exit 1; }
echo "smoke: all kits passed"
