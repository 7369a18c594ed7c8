#!/usr/bin/env bash
# Installs the build tree and checks what lands where, then checks the unit.
#
# 1. Three installs, each of which must put the program, the manual page and
#    the boot unit in place and every file it writes under the prefix: with
#    DESTDIR (the configured prefix), with DESTDIR and --prefix, and with
#    --prefix alone into a scratch directory. The last is tried only once the
#    second has shown that nothing lands outside the prefix, so that a fault
#    cannot write into this machine. What an install wrote is read from its
#    install_manifest.txt. A unit directory chosen by hand and absolute is the
#    one file allowed outside the prefix (and then --prefix alone is left out).
# 2. The unit (of the first install) starts the installed program and asks
#    the installed helper (rule-migration-boot-state) whether to run and to
#    record a run, and systemd-analyze verify accepts it without a word,
#    while it rejects the same unit with a program that is not there: so the
#    verification really looks at the installed tree. Where systemd-analyze
#    verify takes --root, it looks in the scratch root; where not (Debian
#    11's systemd 247), it runs in a private mount namespace in which the
#    scratch root's copies of the program's and the helper's directories lie
#    over this machine's (overlays). The
#    manual page the unit names is checked as a file, since man would look
#    for it on the host.
#
# Usage: install_test.sh BUILD_DIR PREFIX SBINDIR MANDIR UNIT_DIR default|by-hand
#   the directories as configured (a relative one is under the prefix).
#   Exit 77 when systemd-analyze is not installed, or when the mount namespace
#   cannot be made and CI is not set.
set -euo pipefail

usage="usage: install_test.sh BUILD_DIR PREFIX SBINDIR MANDIR UNIT_DIR default|by-hand"
build_dir=${1:?$usage} prefix=${2:?$usage} sbindir=${3:?$usage} mandir=${4:?$usage}
unit_dir=${5:?$usage} unit_dir_choice=${6:?$usage}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# full DIR PREFIX: DIR under PREFIX, or DIR itself when absolute.
full() {
  case "$1" in
    /*) echo "$1" ;;
    *) echo "${2%/}/$1" ;;
  esac
}

# check_install LABEL DESTDIR PREFIX [cmake --install options]: installs, and
# fails unless the three files are installed, the program is executable, and
# every file written is under DESTDIR's PREFIX (the unit aside, when its
# directory was chosen by hand and is absolute).
check_install() {
  local label=$1 destdir=$2 install_prefix=$3 status=0 file unit
  shift 3
  rm -f "$build_dir/install_manifest.txt"
  if ! DESTDIR=$destdir cmake --install "$build_dir" "$@" >"$scratch/install.log" 2>&1; then
    echo "FAIL ($label): cmake --install failed:"
    cat "$scratch/install.log"
    return 1
  fi
  unit="$(full "$unit_dir" "$install_prefix")/rule-migration.service"
  # The manifest names each file without DESTDIR, and ends without a newline.
  while IFS= read -r file || [ -n "$file" ]; do
    if [[ $file != "${install_prefix%/}/"* ]] &&
       ! { [ "$unit_dir_choice" = by-hand ] && [ "$file" = "$unit" ]; }; then
      echo "FAIL ($label): $file lies outside the prefix $install_prefix"
      status=1
    fi
    [ -e "$destdir$file" ] || { echo "FAIL ($label): $file is not in $destdir/"; status=1; }
  done <"$build_dir/install_manifest.txt"
  unit="$destdir$unit"
  for file in "$destdir$(full "$sbindir" "$install_prefix")/rule-migration" \
              "$destdir$(full "$mandir" "$install_prefix")/man8/rule-migration.8" "$unit"; do
    [ -f "$file" ] || { echo "FAIL ($label): ${file#"$destdir"} was not installed"; status=1; }
  done
  file="$destdir$(full "$sbindir" "$install_prefix")/rule-migration"
  [ ! -f "$file" ] || [ -x "$file" ] ||
    { echo "FAIL ($label): ${file#"$destdir"} is not executable"; status=1; }
  [ "$status" -eq 0 ] && echo "$label: every file under $install_prefix"
  return "$status"
}

root="$scratch/root"
check_install "DESTDIR" "$root" "$prefix" || exit 1
check_install "DESTDIR and --prefix" "$scratch/relocated" /opt/rule-migration-test \
  --prefix /opt/rule-migration-test || exit 1
if [ "$unit_dir_choice" = by-hand ] && [[ $unit_dir == /* ]]; then
  echo "--prefix alone: not tried, the unit directory $unit_dir is fixed by hand"
else
  check_install "--prefix" "" "$scratch/prefix" --prefix "$scratch/prefix" || exit 1
fi

# ---- 2. The unit ---------------------------------------------------------------
program=$(full "$sbindir" "$prefix")/rule-migration
unit_path=$(full "$unit_dir" "$prefix")/rule-migration.service
unit="$root$unit_path"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
if [ "$exec_start" != "$program" ]; then
  echo "FAIL: the unit starts '$exec_start', not the installed $program"
  exit 1
fi
# The helper: one path in both lines, installed and executable.
helper=$(sed -n 's/^ExecCondition=+\(.*\) check$/\1/p' "$unit")
if [ -z "$helper" ] || [ "$(sed -n 's/^ExecStartPost=+\(.*\) record$/\1/p' "$unit")" != "$helper" ] ||
   [ ! -x "$root$helper" ] || [ -d "$root$helper" ]; then
  echo "FAIL: the unit's ExecCondition= and ExecStartPost= do not run one installed helper" \
       "('${helper:-none}'):"
  grep -E '^Exec(Condition|StartPost)=' "$unit"
  exit 1
fi

# Does verify take --root here? A target needs nothing else of the root, so it
# is accepted in an otherwise empty one exactly when the option is. (With
# --root, verify loads units from the root's unit directories.)
probe="$scratch/probe/etc/systemd/system/probe.target"
mkdir -p "$(dirname "$probe")"
printf '[Unit]\nDescription=Probe\n' >"$probe"
if systemd-analyze verify --man=no --root="$scratch/probe" "$probe" >/dev/null 2>&1; then
  verify_with_root=1
else
  verify_with_root=0
  # For the program and the helper, the deepest directory of its path that
  # this machine has: an overlay goes there, with the scratch root's copy of
  # it on top (a directory above another first).
  covers=()
  for command in "$program" "$helper"; do
    covered=$(dirname "$command")
    while [ ! -d "$covered" ]; do covered=$(dirname "$covered"); done
    if [ "$covered" = / ]; then
      echo "FAIL: no directory on the way to $command exists here to lay the scratch root over"
      exit 1
    fi
    [[ " ${covers[*]} " == *" $covered "* ]] || covers+=("$covered")
  done
  mapfile -t covers < <(printf '%s\n' "${covers[@]}" | awk '{ print length($0) " " $0 }' |
                          sort -n | cut -d' ' -f2-)
  covered=${covers[*]}
  namespace=(unshare --mount)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount)
  mkdir "$scratch/overlay-work"
  if ! output=$("${namespace[@]}" mount -t overlay overlay \
                  -o "lowerdir=${covers[0]},upperdir=$root${covers[0]},workdir=$scratch/overlay-work" \
                  "${covers[0]}" 2>&1); then
    why="cannot lay the scratch root over ${covers[0]} in a mount namespace: $output"
    case "${CI:-}" in
      ""|false|0) echo "SKIP: $why"; exit 77 ;;
    esac
    echo "FAIL: $why"
    exit 1
  fi
fi

# verify UNIT: systemd-analyze verify's report on UNIT (a path in the scratch
# root), and its exit status. Run from the root, so that the unit's name is
# all that appears in messages.
verify() {
  if [ "$verify_with_root" = 1 ]; then
    (cd "$root" && systemd-analyze verify --man=no --root="$root" "$1" 2>&1)
  else
    # shellcheck disable=SC2016  # the inner shell's arguments
    (cd "$root" && "${namespace[@]}" sh -c '
      unit=$1 root=$2 work=$3
      shift 3
      mount --make-rprivate / || exit
      for dir in "$@"; do
        rm -rf "$work" && mkdir "$work" &&
          mount -t overlay overlay -o "lowerdir=$dir,upperdir=$root$dir,workdir=$work" "$dir" || exit
        work=$work.next
      done
      exec systemd-analyze verify --man=no "$unit"
    ' verify "$1" "$root" "$scratch/overlay-work" "${covers[@]}" 2>&1)
  fi
}

status=0
if ! report=$(verify "$unit"); then
  echo "FAIL: systemd-analyze verify rejects the unit:"
  status=1
fi
if [ -n "$report" ]; then
  echo "$report"
  status=1
fi
# The same unit, starting a program that is not installed.
broken="$root$(dirname "$unit_path")/rule-migration-missing.service"
sed "s|^ExecStart=.*|ExecStart=$program-missing|" "$unit" >"$broken"
if report=$(verify "$broken"); then
  echo "FAIL: systemd-analyze verify accepts a unit whose program is missing${report:+:}"
  [ -z "$report" ] || echo "$report"
  status=1
fi
rm -f "$broken"

if [ "$status" -eq 0 ]; then
  form="--root"
  [ "$verify_with_root" = 1 ] || form="a mount namespace over $covered"
  echo "installed: $program, $(full "$mandir" "$prefix")/man8/rule-migration.8, $unit_path;" \
       "verified with $form"
fi
exit "$status"
