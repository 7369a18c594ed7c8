# shellcheck shell=bash
# Sourced by scripts/demo.sh, scripts/test.sh and bench/run.sh, which run the
# program at its fixed directories inside a private mount namespace, on an
# overlay of /etc.
#
# require_mount_namespace WHO: returns 0 when such a namespace can be made
# here (as root, or through sudo); otherwise prints, prefixed with WHO, why
# not and what to do, and returns 1.
require_mount_namespace() {
  local who=$1 sudo_cmd=() output scratch status=0
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$who: private mount namespaces need root: run it as root, or install sudo" >&2
      return 1
    fi
    sudo_cmd=(sudo)
  fi
  if ! command -v unshare >/dev/null; then
    echo "$who: unshare is missing: install util-linux" >&2
    return 1
  fi
  if ! output=$("${sudo_cmd[@]}" unshare --mount --propagation unchanged true 2>&1); then
    echo "$who: cannot make a mount namespace ($output): it needs CAP_SYS_ADMIN;" \
         "in a container, run the container privileged" >&2
    return 1
  fi
  if [ ! -r /proc/self/mountinfo ]; then
    echo "$who: /proc is not mounted (a plain chroot?): mount proc on /proc" >&2
    return 1
  fi
  if ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "$who: / is not a mount point (a plain chroot?): bind the root onto itself" \
         "(mount --bind ROOT ROOT) before entering it" >&2
    return 1
  fi
  if ! output=$("${sudo_cmd[@]}" unshare --mount --propagation unchanged \
                  mount --make-rprivate / 2>&1); then
    echo "$who: cannot make / private in a mount namespace ($output)" >&2
    return 1
  fi
  scratch=$(mktemp -d)
  mkdir "$scratch/upper" "$scratch/work"
  # shellcheck disable=SC2016  # $1 is the inner shell's
  output=$("${sudo_cmd[@]}" unshare --mount sh -c \
             'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc' \
             check "$scratch" 2>&1) || status=$?
  "${sudo_cmd[@]}" rm -rf "$scratch"
  [ "$status" -eq 0 ] && return 0
  if ! grep -qw overlay /proc/filesystems; then
    echo "$who: the kernel has no overlay file system ($output): load it (modprobe overlay)" >&2
  else
    echo "$who: cannot mount an overlay on /etc with its upper directory in" \
         "${TMPDIR:-/tmp} ($output): set TMPDIR to a directory on a local file system" \
         "(ext4, xfs or tmpfs, not an overlay)" >&2
  fi
  return 1
}
