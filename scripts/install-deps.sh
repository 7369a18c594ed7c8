#!/usr/bin/env bash
# Installs what building and testing rule-migration needs on Debian 11, 12 or
# 13, and only what is missing, without a question: a configuration file
# changed on this machine is kept. Usage: install-deps.sh [--list] [SET...]
# (default: test); --list prints the packages the sets name, one a line, and
# installs nothing.
#   build: the host toolchain and libraries (enough to build and run it)
#   suite: build, plus what the whole CTest suite needs (the manual page tools,
#          mkfs.ext4 and a loop-capable mount for the nearly-full test, and
#          systemd-analyze for the install test)
#   cross: the arm64 cross toolchain, libraries and qemu-user
#   lab:   the crash lab's emulators, mkfs tools and guest-kit makers
#          (tests/crash_lab)
#   lint:  shellcheck and clang-format (scripts/ci/05-lint.sh)
#   check: clang with its sanitizer and libFuzzer runtimes, and valgrind
#          (scripts/ci/30-valgrind.sh and 35-fuzz.sh; 20-asan.sh needs only
#          the build set's g++)
#   package: suite and cross, plus the Debian packaging tools, lintian, and
#          what the boot check needs (scripts/ci/45-package.sh)
#   test:  everything scripts/test.sh needs: suite, cross, lab, lint, package,
#          check, and the benchmark's (strace) and compatibility
#          (debootstrap) tools
set -euo pipefail

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(test)

# jq reads CMakePresets.json for a CMake without presets (scripts/lib/presets.sh).
build_packages=(g++ cmake make pkg-config libglib2.0-dev libxml2-dev libgtest-dev util-linux jq)
suite_packages=(man-db groff-base e2fsprogs mount systemd)
cross_packages=(qemu-user g++-aarch64-linux-gnu libstdc++6:arm64
                libglib2.0-dev:arm64 libxml2-dev:arm64 libgtest-dev:arm64)
# The set "lab", the crash lab (tests/crash_lab): qemu, the mkfs tools, what
# kit.sh unpacks and packs guest kernels and initramfs images with, and the
# arm64 C library for the static marker helper.
lab_packages=(qemu-system-x86 qemu-system-arm qemu-utils e2fsprogs f2fs-tools xfsprogs
              btrfs-progs squashfs-tools erofs-utils busybox-static cpio kmod xz-utils zstd
              binutils gcc libc6-dev gcc-aarch64-linux-gnu libc6-dev-arm64-cross)
# The set "lint", the lint stage (scripts/ci/05-lint.sh).
lint_packages=(shellcheck clang-format)
# The set "check", with the clang runtime package (find_clang_runtime).
check_packages=(clang valgrind)
test_packages=(time)
# The benchmark (bench/run.sh) counts the program's sync calls with strace.
test_packages+=(strace)
# The Debian packages and the boot unit (scripts/ci/45-package.sh): git for the
# copy of the sources, dpkg-buildpackage natively and with -aarm64 (the cross
# compiler is in the cross set), lintian, and systemd-nspawn with a
# debootstrap'd root for the boot check. systemd.pc, which names the unit
# directory, comes with systemd-dev where the release has that package
# (Debian 13 on), with systemd before.
package_packages=(git build-essential dpkg-dev debhelper lintian systemd-container debootstrap)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

updated=0
apt_update() {
  [ $updated = 1 ] && return
  "${sudo_cmd[@]}" apt-get update
  updated=1
}

# The package with clang's sanitizer and libFuzzer runtimes, for the clang the
# release has: libclang-rt-N-dev since LLVM split it out (Debian 12 on), part
# of libclang-common-N-dev before (Debian 11). Sets clang_runtime.
find_clang_runtime() {
  local version
  version=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null || true)
  version=$(sed -n 's/^clang-\([0-9]*\).*/\1/p' <<<"$version")
  if [ -z "$version" ]; then
    apt-cache show clang >/dev/null 2>&1 || apt_update
    version=$(apt-cache show --no-all-versions clang | sed -n 's/^Depends: clang-\([0-9]*\).*/\1/p')
  fi
  [ -n "$version" ] || { echo "install-deps.sh: no clang package known to APT" >&2; exit 1; }
  if dpkg-query -W "libclang-rt-$version-dev" >/dev/null 2>&1 ||
     { apt-cache show "libclang-rt-$version-dev" >/dev/null 2>&1 ||
       { apt_update; apt-cache show "libclang-rt-$version-dev" >/dev/null 2>&1; }; }; then
    clang_runtime=libclang-rt-$version-dev
  else
    clang_runtime=libclang-common-$version-dev
  fi
}

# The package with systemd.pc: the one installed that has it, else
# systemd-dev where APT knows it, else systemd. Sets systemd_pc_package.
find_systemd_pc_package() {
  systemd_pc_package=$(dpkg-query -S /usr/share/pkgconfig/systemd.pc 2>/dev/null | sed 's/:.*//' || true)
  [ -z "$systemd_pc_package" ] || return 0
  if apt-cache show systemd-dev >/dev/null 2>&1 ||
     { apt_update; apt-cache show systemd-dev >/dev/null 2>&1; }; then
    systemd_pc_package=systemd-dev
  else
    systemd_pc_package=systemd
  fi
}

clang_runtime_wanted=0
systemd_pc_wanted=0
packages=()
for set_name in "${sets[@]}"; do
  case "$set_name" in
    build) packages+=("${build_packages[@]}") ;;
    suite) packages+=("${build_packages[@]}" "${suite_packages[@]}") ;;
    cross) packages+=("${cross_packages[@]}") ;;
    lab) packages+=("${lab_packages[@]}") ;;
    lint) packages+=("${lint_packages[@]}") ;;
    check) packages+=("${check_packages[@]}")
           clang_runtime_wanted=1 ;;
    package) packages+=("${build_packages[@]}" "${suite_packages[@]}" "${cross_packages[@]}"
                        "${package_packages[@]}")
             systemd_pc_wanted=1 ;;
    test) packages+=("${build_packages[@]}" "${suite_packages[@]}" "${cross_packages[@]}"
                     "${lab_packages[@]}" "${lint_packages[@]}" "${package_packages[@]}"
                     "${check_packages[@]}" "${test_packages[@]}")
          clang_runtime_wanted=1 systemd_pc_wanted=1 ;;
    *) echo "install-deps.sh: unknown set $set_name (build, suite, cross, lab, lint, check, package or test)" >&2
       exit 2 ;;
  esac
done

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

if [ $list_only = 1 ]; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

# The arm64 architecture goes in before APT's lists are read, so that one
# update fetches them all.
for package in "${packages[@]}"; do
  if [[ $package == *:arm64 ]] && ! is_installed "$package" &&
     ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    break
  fi
done
if [ $clang_runtime_wanted = 1 ]; then
  find_clang_runtime
  packages+=("$clang_runtime")
fi
if [ $systemd_pc_wanted = 1 ]; then
  find_systemd_pc_package
  packages+=("$systemd_pc_package")
fi

missing=()
for package in "${packages[@]}"; do
  is_installed "$package" || [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_update
# No prompt, whatever the packages ask: debconf takes its defaults, and dpkg
# keeps a configuration file changed here (and takes the new one where the old
# one was not changed). Through env, since sudo drops the environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
