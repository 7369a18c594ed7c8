#!/usr/bin/env bash
# Lint: shellcheck over every shell script of the tree (a name ending in .sh,
# or a first line that starts a shell), following the files they source, and
# clang-format --dry-run -Werror over every C and C++ source, as .clang-format
# says (with clang-format 13 or newer). The files are those git knows or would
# add; in a copy of the sources without git's metadata, every file but build/.
set -euo pipefail
cd "$(dirname "$0")/../.."

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard)
else
  mapfile -d '' files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -printf '%P\0')
fi

scripts=() sources=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue  # deleted, not yet committed
  case $file in
    *.sh) scripts+=("$file") ;;
    *.c | *.cc | *.h) sources+=("$file") ;;
    *) if head -n 1 "$file" | grep -Eq '^#! *(/usr)?/bin/(env +)?(ba|da)?sh( |$)|^#! */bin/busybox +sh( |$)'; then
         scripts+=("$file")
       fi ;;
  esac
done

status=0
echo "--- shellcheck: ${#scripts[@]} scripts"
shellcheck --external-sources "${scripts[@]}" || status=1
# clang-format 13 to 19 (Debian 12 ships 14, Debian 13 19) format the tree
# alike; an older one lays some constructs out otherwise, so its verdict
# would be about the version, not the sources.
oldest_format=13
format_version=$(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/\1/p')
if [ "${format_version%%.*}" -ge "$oldest_format" ]; then
  echo "--- clang-format $format_version: ${#sources[@]} sources"
  clang-format --dry-run -Werror "${sources[@]}" || status=1
else
  echo "--- clang-format $format_version is older than $oldest_format, the oldest that formats" \
       "this tree as the newer ones do: the format check is skipped"
fi
[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
