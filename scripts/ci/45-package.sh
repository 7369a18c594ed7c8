#!/usr/bin/env bash
# The Debian packages: builds the native package (with the test suite) and the
# arm64 package (cross, without tests) from a scratch copy of the sources under
# build/package, checks that lintian has nothing to say about either, lists
# their contents, checks the arm64 program's ELF machine, then installs the
# native package in a private mount namespace (overlays on /usr, /etc and
# /var: the host is untouched) and runs the installed program over the
# example store. Last, where this machine can boot a container, boots one with
# the package installed and a stand-in engine service, and checks that the
# store migrated as the program leaves it without a sandbox, on every storage
# layout the boot check knows, and that the unit wrote nothing else
# (scripts/ci/boot-check.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/checks.sh
started=$SECONDS

work="$PWD/build/package"
rm -rf "$work"
mkdir -p "$work/src"
# The files git knows or would add; in a copy of the sources without git's
# metadata, every file but build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard -- . ':!build' |
    tar --null -T - -cf - | tar -xf - -C "$work/src"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/src"
fi

(cd "$work/src" && dpkg-buildpackage -us -uc -b) >"$work/native.log" 2>&1 ||
  { tail -50 "$work/native.log"; echo "the native package does not build" >&2; exit 1; }
(cd "$work/src" && dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b) >"$work/arm64.log" 2>&1 ||
  { tail -50 "$work/arm64.log"; echo "the arm64 package does not build" >&2; exit 1; }
version=$(cd "$work/src" && dpkg-parsechangelog -S Version)
native_arch=$(dpkg --print-architecture)
echo "built rule-migration $version for $native_arch and arm64"

# Lintian: no error and no warning on either package, judged by its exit
# status and its tag lines ("E: " and "W: "), not by the wording of what else
# it prints (such as its notice that it runs as root).
for arch in "$native_arch" arm64; do
  status=0
  report=$(lintian --fail-on error,warning "$work/rule-migration_${version}_$arch.changes" 2>&1) ||
    status=$?
  if [ "$status" -ne 0 ] || grep -qE '^[EW]: ' <<<"$report"; then
    echo "lintian on the $arch package (exit $status):"
    echo "$report"
    exit 1
  fi
done
echo "lintian: no errors, no warnings"

# Contents: the program, its manual page, the unit (where the release's
# systemd.pc puts units, as debian/rules does), the unit's helper that keeps
# the record of the last migration, and the package's own docs.
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
expected=$(LC_ALL=C sort <<LIST
.$unit_dir/rule-migration.service
./usr/libexec/rule-migration/boot-state
./usr/sbin/rule-migration
./usr/share/doc/rule-migration/changelog.gz
./usr/share/doc/rule-migration/copyright
./usr/share/man/man8/rule-migration.8.gz
LIST
)
for arch in "$native_arch" arm64; do
  deb="$work/rule-migration_${version}_$arch.deb"
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
  if [ "$files" != "$expected" ]; then
    echo "$deb holds:"; echo "$files"; echo "expected:"; echo "$expected"
    exit 1
  fi
done
echo "contents: program, manual page, unit, its helper, copyright, changelog"
mkdir -p "$work/arm64-root"
dpkg-deb -x "$work/rule-migration_${version}_arm64.deb" "$work/arm64-root"
check_aarch64_elf "$work/arm64-root/usr/sbin/rule-migration"

# The native package, installed in a private mount namespace and run over a
# copy of the example store at /etc/actionengine.
rm -rf "$work/ns" && mkdir -p "$work/ns"
host_state=$(dpkg-query -W -f='${Status} ${Version}' rule-migration 2>&1 || true)
cp -a examples/store "$work/ns/store"
# shellcheck disable=SC2016  # the code's variables are the inner shell's
unshare --mount bash -euc '
  work=$1 deb=$2
  mount --make-rprivate /
  for dir in usr etc var; do
    mkdir -p "$work/ns/upper-$dir" "$work/ns/work-$dir"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/ns/upper-$dir,workdir=$work/ns/work-$dir" "/$dir"
  done
  dpkg -i "$deb" >"$work/ns/dpkg.log" 2>&1 || { cat "$work/ns/dpkg.log"; exit 1; }
  [ -L /etc/systemd/system/sysinit.target.wants/rule-migration.service ] ||
    { echo "the package did not enable rule-migration.service" >&2; exit 1; }
  rule-migration --version >"$work/ns/version"
  mkdir -p /etc/actionengine
  mount --bind "$work/ns/store" /etc/actionengine
  /usr/sbin/rule-migration >"$work/ns/first" 2>"$work/ns/first-errors"
  cp -a /etc/actionengine "$work/ns/after-first"
  /usr/sbin/rule-migration >"$work/ns/second" 2>>"$work/ns/first-errors"
' ns "$work" "$work/rule-migration_${version}_$native_arch.deb"
[ "$(dpkg-query -W -f='${Status} ${Version}' rule-migration 2>&1 || true)" = "$host_state" ] ||
  { echo "installing the package in the namespace changed the host's package state" >&2; exit 1; }
[ "$(cat "$work/ns/version")" = "rule-migration $version" ] ||
  { echo "the package's version $version, the program's: $(cat "$work/ns/version")" >&2; exit 1; }
[ ! -s "$work/ns/first-errors" ] || { cat "$work/ns/first-errors"; exit 1; }
check_example_store_migrated "$work/ns/after-first"
first=$(cat "$work/ns/first")
for message in "Failed to remove event key from conf '/etc/actionengine/user/1/rules/5.conf'" \
               "xmlnode_parse_string() failed for /etc/actionengine/user/1/rules/6_property_0.xml"; do
  [[ $first == *"$message"* ]] || { echo "missing message: $message (printed: $first)" >&2; exit 1; }
done
cmp -s "$work/ns/first" "$work/ns/second" ||
  { echo "a second run printed something else: $(cat "$work/ns/second")" >&2; exit 1; }
diff -r "$work/ns/after-first" "$work/ns/store" >/dev/null ||
  { echo "a second run changed the store" >&2; exit 1; }
echo "installed package: migrates the example store once, the host untouched"

bash scripts/ci/boot-check.sh "$work/rule-migration_${version}_$native_arch.deb" "$work/boot"

echo "package stage: $((SECONDS - started)) s"
