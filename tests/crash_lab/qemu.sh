# Shell functions that boot crash lab guests (sourced, not run).
# shellcheck shell=bash
#
# kit.sh's DIR/initrd.img is a plain (uncompressed) cpio archive and
# DIR/kernel on amd64 the unpacked ELF kernel, both faster to boot under
# emulation. A job script may name the modules it needs in a line
# "# lab-modules: NAME..." (names: virtio_pci virtio_blk ext4 xfs btrfs f2fs
# overlay squashfs erofs; without the line all are loaded, each costs boot
# time).
#
#   lab_qemu KIT_DIR SCRIPT_FILE LOGFILE -- EXTRA_QEMU_ARGS...
#       Boots the kit made by kit.sh with SCRIPT_FILE as the job (the first
#       virtio disk, /dev/vda in the guest) and the disks of EXTRA_QEMU_ARGS
#       after it (/dev/vdb, /dev/vdc, ... in their order). The guest's console
#       goes to LOGFILE. Returns the code the guest printed as "LAB-EXIT <rc>";
#       124 when the guest ran out of time (RULE_MIGRATION_LAB_TIMEOUT seconds,
#       default 600), 125 when it ended without printing one (a panic, a
#       crash of qemu).
#   lab_logged_disk_args IMG LOG
#       Prints, one a line, the qemu arguments of a disk on IMG whose writes
#       and flushes are recorded in LOG (dm-log-writes format). Empties LOG.
#   lab_disk_args IMG [ro]
#       Prints, one a line, the qemu arguments of a plain disk on IMG,
#       read-only with "ro".
# Use the printed arguments as  mapfile -t args < <(lab_disk_args a.img)
# or unquoted $(...) when the paths hold no white space.
#
# The guest has no KVM unless a probe (one boot of the kit that must end
# within 5 seconds) shows that KVM runs its kernel; the answer is kept in
# KIT_DIR/accel. RULE_MIGRATION_LAB_ACCEL=tcg|kvm skips the probe.
# RULE_MIGRATION_LAB_MEMORY (MiB, default 512) and RULE_MIGRATION_LAB_SMP
# (default 1) size the guest.

# The architecture of a kit, from its kernel image.
lab_kit_arch() {
  if [ "$(od -An -tx1 -j56 -N4 "$1/kernel" | tr -d ' \n')" = 41524d64 ]; then
    echo arm64 # the arm64 Image header's magic, "ARM\x64"
  else
    echo amd64
  fi
}

# A node name of qemu's block layer for a file, unique per path.
lab_node_name() {
  printf '%s%s' "$1" "$(printf '%s' "$2" | cksum | cut -d' ' -f1)"
}

lab_logged_disk_args() {
  local img=$1 log=$2 id
  id=$(lab_node_name "" "$img")
  : >"$log"
  printf '%s\n' \
    -blockdev "driver=file,node-name=img$id,filename=$img,cache.no-flush=on" \
    -blockdev "driver=file,node-name=log$id,filename=$log,cache.no-flush=on" \
    -blockdev "driver=blklogwrites,node-name=lw$id,file=img$id,log=log$id,log-sector-size=512,log-super-update-interval=1" \
    -device "virtio-blk-pci,drive=lw$id"
}

lab_disk_args() {
  local img=$1 mode=${2:-} id read_only=""
  id=$(lab_node_name disk "$img")
  [ "$mode" = ro ] && read_only=",read-only=on"
  printf '%s\n' \
    -blockdev "driver=file,node-name=$id,filename=$img,cache.no-flush=on$read_only" \
    -device "virtio-blk-pci,drive=$id"
}

# The guest kernel's command line after the console: no boot messages but
# errors, a reboot (the end of qemu) on a panic, and none of the crypto
# self-tests that take a second of emulated time and guard no code the lab
# runs.
# A task blocked past the kernel's limit (120 s) panics the guest, which
# ends it at once (panic=-1 and qemu's -no-reboot) instead of at its time.
LAB_KERNEL_ARGS="quiet panic=-1 hung_task_panic=1 mitigations=off cryptomgr.notests"
LAB_KERNEL_ARGS+=" initcall_blacklist=crypto_kdf108_init,jent_mod_init"

# lab_boot ACCEL KIT_DIR SCRIPT_FILE LOGFILE TIMEOUT EXTRA...: one boot.
lab_boot() {
  local accel=$1 kit=$2 script=$3 logfile=$4 limit=$5 job rc
  shift 5
  local arch qemu=() console cpu
  arch=$(lab_kit_arch "$kit")
  case $arch in
    # Of the machines and CPU models tried, these boot fastest under TCG.
    amd64) qemu=(qemu-system-x86_64 -M q35) console=ttyS0 cpu=qemu64 ;;
    arm64) qemu=(qemu-system-aarch64 -M virt) console=ttyAMA0 cpu=cortex-a53 ;;
  esac
  [ "$accel" = kvm ] && cpu=host
  # The job disk: the script, NUL-padded to whole sectors.
  job=$(mktemp "${TMPDIR:-/tmp}/lab-job.XXXXXX")
  cat "$script" >"$job"
  truncate -s %512 "$job"
  # At least 64 KiB, so that the kernel's partition probes stay inside the
  # disk.
  [ "$(stat -c %s "$job")" -ge 65536 ] || truncate -s 64K "$job"
  : >"$logfile"
  rc=0
  timeout -k 5 "$limit" "${qemu[@]}" -accel "$accel" -cpu "$cpu" \
    -m "${RULE_MIGRATION_LAB_MEMORY:-512}" -smp "${RULE_MIGRATION_LAB_SMP:-1}" \
    -nodefaults -no-user-config -display none -no-reboot -serial "file:$logfile" \
    -kernel "$kit/kernel" -initrd "$kit/initrd.img" \
    -append "console=$console $LAB_KERNEL_ARGS" \
    -blockdev "driver=file,node-name=job,filename=$job,read-only=on" \
    -device virtio-blk-pci,drive=job "$@" </dev/null >/dev/null 2>"$logfile.qemu" || rc=$?
  rm -f "$job"
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "lab_qemu: the guest did not finish in $limit s (console: $logfile)" >&2
    return 124
  fi
  rc=$(tr -d '\r' <"$logfile" | sed -n 's/^LAB-EXIT \([0-9]*\)$/\1/p' | tail -1)
  if [ -z "$rc" ]; then
    echo "lab_qemu: the guest ended without LAB-EXIT (console: $logfile, qemu: $logfile.qemu)" >&2
    cat "$logfile.qemu" >&2
    return 125
  fi
  [ -s "$logfile.qemu" ] || rm -f "$logfile.qemu"
  return "$rc"
}

# The accelerator for a kit: kvm when a probe boot with it ends in time.
lab_accel() {
  local kit=$1 probe log answer host_arch rc lock
  if [ -n "${RULE_MIGRATION_LAB_ACCEL:-}" ]; then
    echo "$RULE_MIGRATION_LAB_ACCEL"
    return
  fi
  # Guests started side by side wait for one probe.
  exec {lock}>"$kit/accel.lock"
  flock "$lock"
  if [ -s "$kit/accel" ]; then
    cat "$kit/accel"
    exec {lock}>&-
    return
  fi
  answer=tcg
  case $(uname -m) in x86_64) host_arch=amd64 ;; aarch64) host_arch=arm64 ;; *) host_arch="" ;; esac
  if [ "$(lab_kit_arch "$kit")" = "$host_arch" ] && [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    probe=$(mktemp "${TMPDIR:-/tmp}/lab-probe.XXXXXX")
    log=$probe.log
    echo 'exit 7' >"$probe"
    rc=0
    lab_boot kvm "$kit" "$probe" "$log" 5 2>/dev/null || rc=$?
    [ $rc -ne 7 ] || answer=kvm
    rm -f "$probe" "$log" "$log.qemu"
  fi
  echo "$answer" >"$kit/accel"
  exec {lock}>&-
  echo "$answer"
}

lab_qemu() {
  if [ $# -lt 3 ] || { [ $# -gt 3 ] && [ "$4" != -- ]; }; then
    echo "usage: lab_qemu KIT_DIR SCRIPT_FILE LOGFILE -- EXTRA_QEMU_ARGS..." >&2
    return 2
  fi
  local kit=$1 script=$2 logfile=$3 accel
  shift 3
  [ $# -gt 0 ] && shift
  accel=$(lab_accel "$kit")
  lab_boot "$accel" "$kit" "$script" "$logfile" "${RULE_MIGRATION_LAB_TIMEOUT:-600}" "$@"
}
