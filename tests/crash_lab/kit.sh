#!/usr/bin/env bash
# Makes a crash lab guest kit: a Debian release's own kernel and an initramfs
# with busybox, the kernel modules the lab needs, the program with its shared
# libraries, the fault injector, lab-mark and lab-ubi.
#
# Usage: kit.sh --release bullseye|bookworm|trixie --arch amd64|arm64
#               --program PATH --injector PATH --out DIR
# Writes DIR/kernel (for qemu -kernel), DIR/initrd.img (a cpio archive) and
# DIR/kernel-version.
#
# The kernel and busybox packages come from the release's Debian mirror
# through a private APT state (nothing is installed on this machine: the
# packages are unpacked with dpkg-deb -x). Fetched packages, APT's index and
# the part of the kit that does not depend on the program (kernel, modules,
# busybox, /init, lab-mark) are kept in ${RULE_MIGRATION_LAB_CACHE:-
# /var/cache/rule-migration-lab}, keyed by release, architecture and package
# versions, so a second run only packs the initramfs. The index is fetched
# again when it is older than a day or a package it names has left the mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/mirror.sh
source "$here/../../scripts/lib/mirror.sh"

usage() {
  echo "usage: kit.sh --release bullseye|bookworm|trixie --arch amd64|arm64" \
       "--program PATH --injector PATH --out DIR" >&2
  exit 2
}
release="" arch="" program="" injector="" out=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --release) release=$2 ;;
    --arch) arch=$2 ;;
    --program) program=$2 ;;
    --injector) injector=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
case "$release" in bullseye | bookworm | trixie) ;; *) usage ;; esac
case "$arch" in
  amd64) triplet=x86_64-linux-gnu cc=gcc ;;
  arm64) triplet=aarch64-linux-gnu cc=aarch64-linux-gnu-gcc ;;
  *) usage ;;
esac
[ -n "$out" ] || usage
for file in "$program" "$injector"; do
  [ -f "$file" ] || { echo "kit.sh: no such file: '$file'" >&2; exit 2; }
done

# The modules the guests load: the disk driver, the file systems and, for the
# overlay layout, overlayfs with both kinds of read-only lower layer; for raw
# NAND the simulated chip (nandsim), UBI and UBIFS, which asks the crypto
# layer for its compressors (lzo, deflate, zstd) at mount time, in the kernels that have a NAND simulator
# (Debian's amd64 kernels; its arm64 kernels have no raw NAND support).
# Their dependencies come from modules.dep; the checksum implementations the
# file systems ask the crypto layer for at mount time come from their soft
# dependencies.
wanted_modules=(virtio_pci virtio_blk ext4 xfs btrfs f2fs overlay squashfs erofs)
nand_modules=(nandsim ubi lzo deflate zstd ubifs)

cache=${RULE_MIGRATION_LAB_CACHE:-/var/cache/rule-migration-lab}
apt_dir=$cache/apt/$release-$arch
mkdir -p "$cache"
# One kit.sh at a time per release and architecture fetches and unpacks.
exec 9>"$cache/$release-$arch.lock"
flock 9
mkdir -p "$cache/debs" "$cache/kits" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" \
         "$apt_dir/empty"
[ -e "$apt_dir/state/status" ] || : >"$apt_dir/state/status"

apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/empty"
             -o "Dir::Etc::Preferences=$apt_dir/empty/none" -o "Dir::Etc::PreferencesParts=$apt_dir/empty"
             -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/state/status"
             -o "Dir::Cache=$apt_dir/cache" -o "Dir::Cache::pkgcache=pkgcache.bin"
             -o "Dir::Cache::srcpkgcache=srcpkgcache.bin" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
             -o "Acquire::Languages=none" -o "APT::Sandbox::User=root" -o "Debug::NoLocking=true" -q)

apt_update() {
  local mirror
  mirror=$(mirror_for "$release")
  echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main" \
    >"$apt_dir/sources.list"
  local valid_until=()
  # The archive's Release files of a release that left the mirrors stay
  # signed but are past their validity date.
  [[ $mirror != *archive.debian.org* ]] || valid_until=(-o Acquire::Check-Valid-Until=false)
  apt-get "${apt_options[@]}" "${valid_until[@]}" update >"$apt_dir/update.log" 2>&1 || {
    cat "$apt_dir/update.log" >&2
    echo "kit.sh: cannot fetch the $release index from $mirror" >&2
    return 1
  }
  touch "$apt_dir/updated"
}

index_is_fresh() {
  [ -n "$(find "$apt_dir/updated" -mmin -1440 2>/dev/null)" ]
}

# package_field PACKAGE FIELD: the field of the candidate version.
package_field() {
  apt-cache "${apt_options[@]}" show --no-all-versions "$1" 2>/dev/null |
    sed -n "s/^$2: //p" | head -1
}

# fetch PACKAGE VERSION: the package file in the cache (fetched if missing).
fetch() {
  local package=$1 version=$2 file
  file="$cache/debs/${package}_${version//:/%3a}_$arch.deb"
  if [ ! -s "$file" ]; then
    (cd "$cache/debs" && apt-get "${apt_options[@]}" download "$package=$version" >&2) || return 1
  fi
  [ -s "$file" ] || { echo "kit.sh: apt-get download left no $file" >&2; return 1; }
  echo "$file"
}

# The kernel the release's linux-image-<arch> package names, and busybox.
resolve() {
  kernel_package=$(package_field "linux-image-$arch" Depends | grep -o "linux-image-[^ ,]*" | head -1)
  [ -n "$kernel_package" ] || return 1
  kernel_version=$(package_field "$kernel_package" Version)
  busybox_version=$(package_field busybox-static Version)
  [ -n "$kernel_version" ] && [ -n "$busybox_version" ]
}

index_is_fresh || apt_update
if ! resolve; then
  apt_update
  resolve || { echo "kit.sh: no kernel or busybox-static package in the $release index" >&2; exit 1; }
fi
if ! kernel_deb=$(fetch "$kernel_package" "$kernel_version") ||
   ! busybox_deb=$(fetch busybox-static "$busybox_version"); then
  # An old index names versions the mirror no longer has.
  apt_update
  resolve || exit 1
  kernel_deb=$(fetch "$kernel_package" "$kernel_version")
  busybox_deb=$(fetch busybox-static "$busybox_version")
fi

# ---- The program-independent part of the kit, made once -------------------
recipe=$(cat "$0" "$here/init" "$here/lab-mark.c" "$here/lab-ubi.c" | sha256sum | cut -c1-16)
base=$cache/kits/$release-$arch-${kernel_version//:/_}-${busybox_version//:/_}-$recipe

# module_closure MODULES_DIR NAME...: the module files to load, each after
# its dependencies, one "path [opt]" a line; "opt" marks a soft dependency.
module_closure() {
  local dir=$1
  shift
  awk -v wanted="$*" '
    function norm(name) { gsub("-", "_", name); return name }
    function base(path,   n) { n = split(path, parts, "/"); sub(/\.ko(\.[a-z]+)?$/, "", parts[n]); return norm(parts[n]) }
    FILENAME ~ /modules\.dep$/ {
      sub(":", "", $1); name = base($1); path[name] = $1
      deps[name] = ""; for (i = 2; i <= NF; i++) deps[name] = deps[name] " " base($i)
      next
    }
    FILENAME ~ /modules\.softdep$/ && $1 == "softdep" {
      name = norm($2); pre = 0
      for (i = 3; i <= NF; i++) { if ($i == "pre:") pre = 1; else if ($i == "post:") pre = 0; else if (pre) { a = norm($i); sub(/^crypto_/, "", a); soft[name] = soft[name] " " a } }
      next
    }
    FILENAME ~ /modules\.alias$/ && $1 == "alias" {
      a = norm($2); sub(/^crypto_/, "", a); if (!(a in alias)) alias[a] = ""; alias[a] = alias[a] " " norm($3)
      next
    }
    FILENAME ~ /modules\.builtin$/ { builtin[base($1)] = 1; next }
    # As modprobe looks a name up: a module, else an alias (the crypto layer
    # asks for "crypto-<algorithm>"), else a part of the kernel.
    function load(name, optional,   list, n, i, j, candidates, m) {
      if (name in done) return
      if (!(name in path)) {
        if (name in alias) {
          m = split(alias[name], candidates, " ")
          for (j = 1; j <= m; j++) load(candidates[j], 1)
        } else if (!(name in builtin) && !optional) { print "missing " name; bad = 1 }
        return
      }
      done[name] = 1
      n = split(soft[name], list, " "); for (i = 1; i <= n; i++) load(list[i], 1)
      # modules.dep lists the dependencies of a module in reverse load order.
      n = split(deps[name], list, " "); for (i = n; i >= 1; i--) load(list[i], optional)
      print path[name] (optional ? " opt" : "")
    }
    END { n = split(wanted, w, " "); for (k = 1; k <= n; k++) load(norm(w[k]), 0); exit bad }
  ' "$dir/modules.builtin" "$dir/modules.alias" "$dir/modules.softdep" "$dir/modules.dep"
}

# unpack_vmlinux BZIMAGE OUT: the ELF kernel inside an x86 boot image, found
# by the magic number of its compression.
unpack_vmlinux() {
  local image=$1 out=$2 magic tool offset
  for magic in 'xz:\xfd7zXZ\x00' 'zstd -q:\x28\xb5\x2f\xfd' 'gzip:\x1f\x8b\x08'; do
    tool=${magic%%:*}
    # shellcheck disable=SC2013  # byte offsets, one word each
    for offset in $(LC_ALL=C grep -obUaP "${magic#*:}" "$image" | cut -d: -f1); do
      tail -c +$((offset + 1)) "$image" | $tool -dc >"$out" 2>/dev/null || true
      [ "$(head -c 4 "$out" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && return 0
    done
  done
  echo "kit.sh: found no ELF kernel in $image" >&2
  return 1
}

# strip_signature MODULE: drops the module's appended signature. The kernel
# loads unsigned modules all the same (it only marks itself tainted) and no
# longer hashes each module under emulation, a second per boot.
strip_signature() {
  local module=$1 magic="~Module signature appended~" size length
  [ "$(tail -c ${#magic} "$module")" = "$magic" ] || return 0
  size=$(stat -c %s "$module")
  # struct module_signature (12 bytes) precedes the magic; its last four
  # bytes are the signature's length, big-endian.
  length=$(tail -c $((${#magic} + 4)) "$module" | head -c 4 | od -An -tu1 |
           awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
  truncate -s $((size - ${#magic} - 12 - length)) "$module"
}

# pack DIR: DIR's files as an initramfs archive. Not compressed: the kernel
# copies a plain archive in a fraction of the time it takes to decompress one
# under emulation.
pack() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0)
}

make_base() {
  local work=$1 unpacked root modules kver
  unpacked=$work/unpacked root=$work/root
  mkdir -p "$unpacked" "$root"/{bin,sbin,usr/bin,usr/sbin,lib/modules,etc}
  dpkg-deb -x "$kernel_deb" "$unpacked"
  modules=""
  for kver in "$unpacked"/lib/modules/* "$unpacked"/usr/lib/modules/*; do
    [ -d "$kver/kernel" ] && modules=$kver
  done
  [ -n "$modules" ] || { echo "kit.sh: $kernel_deb holds no modules" >&2; return 1; }
  kver=${modules##*/}
  # depmod wants the tree at <base>/lib/modules/<version>.
  if [ "$modules" != "$unpacked/lib/modules/$kver" ]; then
    mkdir -p "$unpacked/lib/modules"
    mv "$modules" "$unpacked/lib/modules/$kver"
    modules=$unpacked/lib/modules/$kver
  fi
  depmod -b "$unpacked" "$kver"
  local kit_modules=("${wanted_modules[@]}")
  if grep -q '/nandsim\.ko' "$modules/modules.dep"; then kit_modules+=("${nand_modules[@]}"); fi
  local list index=10 file name optional wanted group
  local -A file_of=()
  list=$(module_closure "$modules" "${kit_modules[@]}") || {
    echo "kit.sh: $kernel_package lacks modules: $list" >&2
    return 1
  }
  while read -r file optional; do
    name=${file##*/}
    name=${name%%.ko*}
    file_of[$file]=$index-$name${optional:+.opt}.ko
    case $file in
      *.ko.xz) xz -dc "$modules/$file" ;;
      *.ko.zst) zstd -qdc "$modules/$file" ;;
      *.ko.gz) gzip -dc "$modules/$file" ;;
      *) cat "$modules/$file" ;;
    esac >"$root/lib/modules/$index-$name${optional:+.opt}.ko"
    strip_signature "$root/lib/modules/$index-$name${optional:+.opt}.ko"
    index=$((index + 1))
  done <<<"$list"
  # One line per wanted module: its name, then the files that load it.
  for wanted in "${kit_modules[@]}"; do
    group=$wanted
    while read -r file optional; do
      group+=" ${file_of[$file]}"
    done < <(module_closure "$modules" "$wanted")
    echo "$group"
  done >"$root/lib/modules/groups"

  case $arch in
    amd64)
      # The kernel unpacked from its self-extracting image: qemu boots the
      # ELF file through its PVH entry, which saves the guest the seconds of
      # decompressing it under emulation.
      unpack_vmlinux "$unpacked/boot/vmlinuz-$kver" "$work/kernel" ;;
    arm64)
      # qemu takes the plain Image; Debian ships it gzip-compressed.
      gzip -dc "$unpacked/boot/vmlinuz-$kver" >"$work/kernel" 2>/dev/null ||
        cp "$unpacked/boot/vmlinuz-$kver" "$work/kernel" ;;
  esac
  echo "$kver" >"$work/kernel-version"

  dpkg-deb -x "$busybox_deb" "$work/busybox"
  local busybox
  for busybox in "$work"/busybox/{usr/,}bin/busybox; do
    [ -f "$busybox" ] && cp "$busybox" "$root/bin/busybox"
  done
  install -m 755 "$here/init" "$root/init"
  "$cc" -static -O2 -Wall -Wextra -Werror -o "$root/usr/sbin/lab-mark" "$here/lab-mark.c"
  "$cc" -static -O2 -Wall -Wextra -Werror -o "$root/usr/sbin/lab-ubi" "$here/lab-ubi.c"
  pack "$root" >"$work/root.cpio"
  rm -rf "$unpacked" "$work/busybox" "$root"
}

if [ ! -f "$base/done" ]; then
  rm -rf "$base" "$base.tmp"
  mkdir -p "$base.tmp"
  make_base "$base.tmp"
  touch "$base.tmp/done"
  # Kits of other versions of the packages or of this script go.
  for old in "$cache/kits/$release-$arch-"*; do
    [ "$old" = "$base.tmp" ] || rm -rf "$old"
  done
  mv "$base.tmp" "$base"
fi
flock -u 9

# ---- The program, its libraries and the injector ----------------------------
lib_dirs=("/usr/lib/$triplet" "/lib/$triplet" /usr/lib /lib)

# needed_libraries FILE...: the shared libraries the files need, directly or
# through each other, as paths on this machine.
needed_libraries() {
  local queue=("$@") seen=" " file name dir found
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ $seen == *" $name "* ]] && continue
      seen+="$name "
      found=""
      for dir in "${lib_dirs[@]}"; do
        if [ -e "$dir/$name" ]; then found=$dir/$name; break; fi
      done
      [ -n "$found" ] || { echo "kit.sh: $file needs $name, not found in ${lib_dirs[*]}" >&2; return 1; }
      echo "$found"
      queue+=("$found")
    done
  done
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
mkdir -p "$root/usr/sbin" "$root/lib" "$root/usr/lib/$triplet" "$root/usr/lib/rule-migration" \
         "$root/usr/lib64"
# /lib holds the modules, so only its library directories point into /usr.
ln -s "../usr/lib/$triplet" "$root/lib/$triplet"
[ "$arch" = amd64 ] && ln -s usr/lib64 "$root/lib64"
install -m 755 "$program" "$root/usr/sbin/rule-migration"
install -m 755 "$injector" "$root/usr/lib/rule-migration/fault_injector.so"
libraries=$(needed_libraries "$program" "$injector")
for library in $libraries; do
  cp -L "$library" "$root/usr/lib/$triplet/${library##*/}"
done
interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
[ -n "$interpreter" ] || { echo "kit.sh: $program names no program interpreter" >&2; exit 1; }
mkdir -p "$root/usr/$(dirname "${interpreter#/}")"
cp -L "$interpreter" "$root/usr/${interpreter#/}" 2>/dev/null ||
  cp -L "/usr/lib/$triplet/${interpreter##*/}" "$root/usr/${interpreter#/}"
# Merged /usr, as on Debian: /lib/<interpreter> must resolve.
[ -e "$root/${interpreter#/}" ] ||
  ln -s "/usr/${interpreter#/}" "$root/${interpreter#/}"

mkdir -p "$out"
# lib.sh keeps its answer to whether KVM runs the kernel beside it.
cmp -s "$base/kernel" "$out/kernel" 2>/dev/null || rm -f "$out/accel"
# The kit's archive, then the program's: the kernel unpacks one after the
# other into the same root.
pack "$root" >"$scratch/program.cpio"
cat "$base/root.cpio" "$scratch/program.cpio" >"$out/initrd.img.tmp"
mv "$out/initrd.img.tmp" "$out/initrd.img"
cp "$base/kernel" "$out/kernel"
cp "$base/kernel-version" "$out/kernel-version"
echo "kit: $release $arch, kernel $(cat "$out/kernel-version") ($kernel_package $kernel_version)," \
     "initrd $(($(stat -c %s "$out/initrd.img") / 1024)) KiB in $out"
