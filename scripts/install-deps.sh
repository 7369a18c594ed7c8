#!/usr/bin/env bash
# Installs what building and testing rule-migration needs on Debian 12, and
# only what is missing. Usage: install-deps.sh [build|test]
#   build: the host toolchain and libraries (enough to build and run it)
#   test:  that, plus the sanitizer, fuzzing, valgrind and arm64 toolchains
set -euo pipefail

set_name=${1:-test}
build_packages=(g++ cmake make pkg-config libglib2.0-dev libxml2-dev libgtest-dev util-linux)
test_packages=(clang libclang-rt-14-dev valgrind time man-db groff-base
               qemu-user g++-aarch64-linux-gnu
               libglib2.0-dev:arm64 libxml2-dev:arm64 libgtest-dev:arm64)
# The Debian packages and the boot unit (scripts/ci/45-package.sh, the install
# test): dpkg-buildpackage natively and with -aarm64 (the cross compiler is
# above), lintian, systemd-analyze, and systemd-nspawn with a debootstrap'd
# root for the boot check.
test_packages+=(build-essential debhelper lintian systemd systemd-container debootstrap)

packages=("${build_packages[@]}")
[ "$set_name" = test ] && packages+=("${test_packages[@]}")

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
