#!/usr/bin/env bash
# Compatibility: the lint stage with the release's shellcheck and
# clang-format, the host build with warnings as errors and the whole suite
# (CI=true: a test that cannot make its namespace fails) in fresh Debian 11
# (bullseye) and Debian 13 (trixie) roots, then in both the AddressSanitizer,
# valgrind, fuzzing and arm64 stages with the release's compilers and tools,
# and the package stage (the release's own packages built, checked by
# lintian, installed, and the boot check where the root can boot a container:
# it says why where not). Each stage prints the time it took. Ends with the
# table of the releases tested: the GLib, libxml2, gcc, CMake, GoogleTest and
# systemd versions of this machine and of each root, and what runs there.
#
# The roots are made with debootstrap from this machine's Debian mirror and
# kept in RULE_MIGRATION_COMPAT_CACHE (default /var/cache/rule-migration-compat)
# for the next run; a root that was not finished is made again. Each run copies
# the current source tree into the root. The roots' mounts (the root bound onto
# itself, so that mount namespaces work inside, then proc, sys with the cgroup
# file system, dev, devpts and a tmpfs on /tmp) live in a mount namespace of
# this script's own and are unmounted on every way out.
#
# Usage: bash scripts/ci/50-compat.sh [RELEASE...]   (default: bullseye trixie)
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD

cache=${RULE_MIGRATION_COMPAT_CACHE:-/var/cache/rule-migration-compat}
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bullseye trixie)

# The stages each release runs after the lint stage, the host build and its
# tests, and the package sets of scripts/install-deps.sh they all need. The
# crash lab is not among them: it takes 7 to 8 minutes a root with 4 guests at
# once, nearly as long again as the rest of this stage.
stages_for() {
  echo "20-asan.sh 30-valgrind.sh 35-fuzz.sh 40-aarch64.sh 45-package.sh"
}
package_sets_for() {
  echo "lint check package"
}

# what_runs RELEASE: the stages a root runs, as the table of releases says them.
what_runs() {
  local stage name names=""
  for stage in 05-lint.sh 10-host.sh $(stages_for "$1"); do
    case $stage in
      05-lint.sh) name="lint" ;;
      10-host.sh) name="host build, the whole CTest suite" ;;
      20-asan.sh) name="AddressSanitizer" ;;
      30-valgrind.sh) name="valgrind" ;;
      35-fuzz.sh) name="the fuzzers" ;;
      40-aarch64.sh) name="arm64" ;;
      45-package.sh) name="the package stage" ;;
      *) name=$stage ;;
    esac
    names+="${names:+, }$name"
  done
  echo "$names"
}

# versions_row WHAT_RUNS: the row of the table of releases tested for the
# system this runs on, from its own tools and packages ("-" for one missing).
versions_row() {
  local release glib libxml gcc cmake gtest systemd
  # shellcheck source=/dev/null  # the system's own
  release=$(. /etc/os-release && echo "Debian $VERSION_ID ($VERSION_CODENAME)")
  glib=$(pkg-config --modversion glib-2.0 2>/dev/null || echo -)
  libxml=$(pkg-config --modversion libxml-2.0 2>/dev/null || echo -)
  gcc=$(gcc -dumpfullversion 2>/dev/null || echo -)
  cmake=$(cmake --version 2>/dev/null | sed -n "1s/^cmake version //p")
  gtest=$(dpkg-query -W -f='${Version}' "libgtest-dev:$(dpkg --print-architecture)" 2>/dev/null |
          grep -oE '^[0-9]+[.][0-9]+[.][0-9]+')
  systemd=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null | grep -oE '^[0-9]+')
  echo "| $release | $glib | $libxml | $gcc | ${cmake:--} | ${gtest:--} | ${systemd:--} | $1 |"
}

# ---- Inside this script's mount namespace: one release ----------------------
if [ "${RULE_MIGRATION_COMPAT_INSIDE:-}" = 1 ]; then
  release=$1 root=$2
  # Everything mounted below the root goes with it, on every way out.
  trap 'umount -R "$root" 2>/dev/null || true' EXIT
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  # The cgroup file system, where systemd-analyze verify finds its manager's
  # cgroup.
  mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
  mount --bind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

  # The boot check's minimal root is kept in the release's root, for the next
  # run (the sources in /src are copied afresh).
  # shellcheck disable=SC2016
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root CI=true \
    RULE_MIGRATION_BOOT_ROOT=/var/cache/rule-migration-boot-root \
    TERM=dumb RELEASE="$release" PACKAGE_SETS="$(package_sets_for "$release")" \
    STAGES="$(stages_for "$release")" WHAT_RUNS="$(what_runs "$release")" \
    VERSIONS_ROW="$(declare -f versions_row)" bash -c '
    set -uo pipefail
    cd /src
    # shellcheck disable=SC2086
    bash scripts/install-deps.sh $PACKAGE_SETS || exit 1
    eval "$VERSIONS_ROW"
    versions_row "$WHAT_RUNS" >/compat-versions
    echo "$RELEASE: $(cat /compat-versions)"
    failed=""
    for stage in 05-lint.sh 10-host.sh $STAGES; do
      echo "=== $RELEASE: $stage"
      started=$SECONDS
      bash "scripts/ci/$stage" || failed+=" $stage"
      echo "=== $RELEASE: $stage took $((SECONDS - started)) s"
    done
    [ -z "$failed" ] || { echo "=== $RELEASE: failed:$failed"; exit 1; }
    echo "=== $RELEASE: passed"
  '
  exit
fi

# ---- On the host --------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=CI,RULE_MIGRATION_COMPAT_CACHE bash "$0" "$@"
command -v debootstrap >/dev/null || {
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
}

source scripts/lib/mirror.sh

# A root is finished when debootstrap completed (the marker is written only
# then) and dpkg has nothing half-installed; anything else is made again.
root_is_whole() {  # root
  [ -f "$1/.rule-migration-compat" ] && [ -x "$1/usr/bin/apt-get" ] &&
    [ -z "$(chroot "$1" /usr/bin/dpkg --audit 2>&1)" ]
}

remove_root() {  # root
  # A run killed before its namespace went can leave nothing mounted (the
  # mounts were in that namespace), but make sure before deleting.
  if grep -qF " $1" /proc/self/mountinfo; then umount -R "$1" 2>/dev/null || true; fi
  rm -rf --one-file-system "$1"
}

make_root() {  # release root
  local mirror
  mirror=$(mirror_for "$1")
  echo "--- making a $1 root in $2 from $mirror"
  remove_root "$2"
  mkdir -p "$(dirname "$2")"
  debootstrap --variant=minbase "$1" "$2" "$mirror" >"$2.log" 2>&1 || {
    tail -20 "$2.log" >&2
    echo "debootstrap $1 failed (log: $2.log)" >&2
    return 1
  }
  echo "$1 $mirror" >"$2/.rule-migration-compat"
}

failed=()
for release in "${releases[@]}"; do
  echo "=== compat: $release"
  started=$SECONDS
  root="$cache/$release"
  if root_is_whole "$root"; then
    echo "--- reusing the $release root in $root"
  else
    make_root "$release" "$root" || { failed+=("$release"); continue; }
  fi
  rm -rf "$root/src" "$root/compat-versions"
  mkdir "$root/src"
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/src" -xf -
  RULE_MIGRATION_COMPAT_INSIDE=1 unshare --mount --propagation private \
    bash "$0" "$release" "$root" || failed+=("$release")
  echo "=== compat: $release took $((SECONDS - started)) s"
done

echo "=== compat: the releases tested (this machine's row first)"
echo "| release | GLib | libxml2 | gcc | CMake | GoogleTest | systemd | what runs |"
echo "|---|---|---|---|---|---|---|---|"
versions_row "every stage of \`scripts/test.sh\`"
for release in "${releases[@]}"; do
  cat "$cache/$release/compat-versions" 2>/dev/null ||
    echo "| $release | (not reached) | | | | | | |"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== compat: failed in ${failed[*]}" >&2
  exit 1
fi
echo "=== compat: passed in ${releases[*]}"
