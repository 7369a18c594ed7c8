#!/usr/bin/env bash
# Installs what building and testing rule-migration needs on Debian 11, 12 or
# 13, and only what is missing. Usage: install-deps.sh [SET...] (default: test)
#   build: the host toolchain and libraries (enough to build and run it)
#   suite: build, plus what the whole CTest suite needs (the manual page tools)
#   cross: the arm64 cross toolchain, libraries and qemu-user
#   test:  everything scripts/test.sh needs: suite, cross, and the sanitizer,
#          fuzzing, valgrind and compatibility (debootstrap) tools
set -euo pipefail

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(test)

build_packages=(g++ cmake make pkg-config libglib2.0-dev libxml2-dev libgtest-dev util-linux)
suite_packages=(man-db groff-base)
cross_packages=(qemu-user g++-aarch64-linux-gnu libstdc++6:arm64
                libglib2.0-dev:arm64 libxml2-dev:arm64 libgtest-dev:arm64)
test_packages=(clang valgrind time debootstrap)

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
  version=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null | sed -n 's/^clang-\([0-9]*\).*/\1/p')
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

packages=()
for set_name in "${sets[@]}"; do
  case "$set_name" in
    build) packages+=("${build_packages[@]}") ;;
    suite) packages+=("${build_packages[@]}" "${suite_packages[@]}") ;;
    cross) packages+=("${cross_packages[@]}") ;;
    test) find_clang_runtime
          packages+=("${build_packages[@]}" "${suite_packages[@]}" "${cross_packages[@]}"
                     "${test_packages[@]}" "$clang_runtime") ;;
    *) echo "install-deps.sh: unknown set $set_name (build, suite, cross or test)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  updated=0
fi
echo "Installing: ${missing[*]}"
apt_update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
