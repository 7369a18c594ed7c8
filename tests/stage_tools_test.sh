#!/usr/bin/env bash
# Checks that scripts/install-deps.sh installs every tool that the scripts
# call, in the set that the script's callers install: a tool missing from a
# fresh root only shows as "command not found" halfway through a stage.
#
# The commands are read from the scripts by a small shell lexer: the words in
# command position (at the start of a command, after a pipe, ;, &&, ||, $( or
# a keyword, and after the wrappers exec, timeout, env, unshare and chroot),
# also inside the code given to bash -c and sh -c in single quotes. Builtins,
# keywords, the scripts' own functions, paths and expansions are left out.
# No tool at hand lists them: Debian's bash is built without --rpm-requires,
# and shellcheck's JSON output holds its findings, not the commands.
# Each command's package is the one that has it here (dpkg -S), or, for a
# command not installed here, the one the table below names. A package is
# fine when every minimal Debian root has it (Priority required, or
# Essential), when the set names it, or when a package the set names and that
# is installed here depends on it (g++ brings gcc).
# Usage: stage_tools_test.sh SOURCE_DIR
set -euo pipefail

source_dir=${1:?usage: stage_tools_test.sh SOURCE_DIR}
cd "$source_dir"

# Which set the callers of each script install: the CTest suite's scripts
# (the compatibility stage runs it with the suite set), the demo's (build),
# and the whole test suite's (test).
script_sets() {
  local file
  for file in tests/*.sh scripts/lib/presets.sh scripts/demo.sh scripts/lib/namespace.sh \
              scripts/lib/mirror.sh scripts/lib/checks.sh scripts/test.sh scripts/install-deps.sh \
              scripts/ci/*.sh bench/run.sh tests/crash_lab/*.sh; do
    case "$file" in
      tests/crash_lab/*) echo "$file test" ;;
      tests/*|scripts/ci/10-host.sh|scripts/lib/presets.sh|scripts/lib/checks.sh) echo "$file suite" ;;
      scripts/demo.sh|scripts/lib/namespace.sh) echo "$file build" ;;
      *) echo "$file test" ;;
    esac
  done
}

# Commands that may be missing here, and their packages.
declare -A package_of=(
  [git]=git [lintian]=lintian [dpkg-buildpackage]=dpkg-dev [dpkg-parsechangelog]=dpkg-dev
  [debootstrap]=debootstrap [systemd-nspawn]=systemd-container [systemd-analyze]=systemd
  [systemctl]=systemd [journalctl]=systemd [valgrind]=valgrind [cmake]=cmake [ctest]=cmake
  [pkg-config]=pkg-config [gcc]=gcc [man]=man-db [groff]=groff-base [mkfs.ext4]=e2fsprogs
  [losetup]=mount [mount]=mount [umount]=mount [strace]=strace
  [mkfs.xfs]=xfsprogs [mkfs.btrfs]=btrfs-progs [mkfs.f2fs]=f2fs-tools [mksquashfs]=squashfs-tools
  [mkfs.erofs]=erofs-utils [cpio]=cpio [depmod]=kmod [xz]=xz-utils [zstd]=zstd
  [shellcheck]=shellcheck [clang-format]=clang-format [jq]=jq
)
# Commands no set installs, and why.
declare -A outside_sets=(
  [sudo]="a caller that is not root brings it (the scripts say so when it is missing)"
  [rule-migration]="the program itself, installed by the package stage"
)

# Prints "FILE WORD" for each word in command position, and "function NAME"
# for each function the scripts define.
commands_of() {
  perl -e '
    my %wrapper = map { $_ => 1 } qw(exec timeout env unshare chroot nice);
    my %operand = map { $_ => 1 } qw(timeout chroot);   # an operand before the command
    my %keyword = map { $_ => 1 } qw(if then else elif do while until ! time);
    for my $file (@ARGV) {
      open my $in, "<", $file or die "$file: $!";
      my $text = do { local $/; <$in> };
      my @stack = ("code");   # code, dq (in double quotes), sub (in $( ) or ( ))
      my ($word, $quoted, $prev, $cmdpos) = ("", 0, "", 1);
      # $wrap: the wrapper whose command comes next; $skip: words to pass over
      # (the file of a redirection).
      my ($wrap, $wrap_operand, $skip) = ("", 0, 0);
      # $pattern: reading the patterns of a case item; $case_head: between case
      # and in; $code_end: where the code given to bash -c ends.
      my ($pattern, $case_head, $code_end) = (0, 0, -1);
      my @heredoc;
      my $command = "";       # the command of the simple command being read
      my $finish = sub {      # the word is complete; $_[0]: the character that ends it
        my $end = shift;
        my ($w, $q, $p) = ($word, $quoted, $prev);
        $word = ""; $quoted = 0;
        return if $w eq "" && !$q;
        $prev = $w;
        if ($pattern) {
          if ($w eq "esac" && !$q) { $pattern = 0; $cmdpos = 0; }
          elsif ($end eq ")") { $pattern = 0; $cmdpos = 1; $wrap = ""; }
          return;
        }
        if ($case_head) { ($case_head, $pattern) = (0, 1) if $w eq "in" && !$q; return; }
        if ($skip) { $skip--; return; }
        if ($wrap ne "") {
          return if (!$q && $w =~ /^-/) || $w =~ /^\w+=/;
          return if $p eq "--propagation";
          if ($wrap_operand) { $wrap_operand = 0; return; }
          $wrap = ""; $cmdpos = 1;
        }
        return unless $cmdpos;
        return if $w =~ /^\w+(\[[^]]*\])?\+?=/ || (!$q && $keyword{$w});
        return if $q && $w =~ /^\$\{\w+\[\@\]\}$/;   # "${sudo_cmd[@]}" and the like
        $cmdpos = 0;
        return if $q || $w =~ /^-/;
        if ($w =~ m{^/[\w/.+-]*/([\w.+-]+)$}) {
          $w = $1;                     # a program by its path: not checked, but read
        } elsif ($w =~ /[\$\/]/) {
          return;
        } else {
          if ($w eq "case") { $case_head = 1; return; }
          print "$file $w\n";
        }
        $command = $w;
        if ($wrapper{$w}) { $wrap = $w; $wrap_operand = $operand{$w} ? 1 : 0; }
      };
      my $separator = sub { $cmdpos = 1; $wrap = ""; $command = ""; };
      my @saved;
      my $open = sub {        # into $( ), <( ) or ( ): a command line of its own
        push @saved, [$cmdpos, $wrap, $wrap_operand, $word, $quoted];
        push @stack, "sub"; $word = ""; $quoted = 0; $skip = 0; $separator->();
      };
      my $close = sub {       # back to the line around it, in the middle of a word
        pop @stack;
        my $state = pop @saved;
        ($cmdpos, $wrap, $wrap_operand, $word, $quoted) = @$state;
        $skip = 0;              # a redirection from <( ) has had its file
        $word .= "\$";
      };
      my ($i, $n) = (0, length $text);
      while ($i < $n) {
        if ($i == $code_end) {       # after bash -c CODE come its $0 and arguments
          $finish->(" "); ($cmdpos, $wrap, $code_end) = (0, "", -1); $i++; next;
        }
        my $c = substr($text, $i, 1);
        my $two = substr($text, $i, 2);
        if ($stack[-1] eq "dq") {
          if ($c eq "\\") { $word .= substr($text, $i, 2); $i += 2; next; }
          if ($c eq "\"") { pop @stack; $i++; next; }
          if ($two eq "\$(" && substr($text, $i, 3) ne "\$((") { $open->(); $i += 2; next; }
          $word .= $c; $i++; next;
        }
        if ($c eq "\\") {            # an escaped character; a line continued
          $word .= substr($text, $i + 1, 1) unless substr($text, $i + 1, 1) eq "\n";
          $i += 2; next;
        }
        if ($c eq "\n") {
          $finish->("\n"); $separator->(); $i++;
          while (@heredoc) {            # here-document bodies are no code
            my $end = shift @heredoc;
            while ($i < $n) {
              my $nl = index($text, "\n", $i); $nl = $n if $nl < 0;
              my $line = substr($text, $i, $nl - $i); $i = $nl + 1;
              last if $line =~ /^\t*\Q$end\E$/;
            }
          }
          next;
        }
        if ($c eq " " || $c eq "\t") { $finish->(" "); $i++; next; }
        if ($two eq "[[" && $word eq "" && !$quoted) {   # a test: no commands in it
          my $close = index($text, "]]", $i); $i = $close < 0 ? $n : $close + 2;
          $cmdpos = 0; next;
        }
        if ($c eq "#" && $word eq "" && !$quoted) {
          my $nl = index($text, "\n", $i); $i = $nl < 0 ? $n : $nl; next;
        }
        if ($c eq "\x27") {
          my $close = index($text, "\x27", $i + 1); $close = $n if $close < 0;
          if ($word eq "" && !$quoted && $prev =~ /^-[a-z]*c$/ && $command =~ /^(ba|da)?sh$/) {
            # the code given to bash -c or sh -c: read as lines of its own
            $finish->(" "); $separator->();
            $code_end = $close;
            $i++;
            next;
          }
          $quoted = 1; $word .= substr($text, $i, $close + 1 - $i); $i = $close + 1; next;
        }
        if ($c eq "\"") { $quoted = 1; push @stack, "dq"; $i++; next; }
        if (substr($text, $i, 3) eq "\$((" || $two eq "((") {     # arithmetic
          my $close = index($text, "))", $i); $i = $close < 0 ? $n : $close + 2;
          $quoted = 1; next;
        }
        if ($two eq "\$(") { $open->(); $i += 2; next; }
        if ($two eq "\${") {
          my ($depth, $j) = (0, $i + 1);
          for (; $j < $n; $j++) {
            my $d = substr($text, $j, 1);
            $depth++ if $d eq "{";
            $depth-- if $d eq "}";
            last if $depth == 0;
          }
          $word .= substr($text, $i, $j + 1 - $i); $i = $j + 1; next;
        }
        if ($two eq "<<" && substr($text, $i, 3) ne "<<<" &&
            substr($text, $i) =~ /^<<-?[ \t]*[\x27"]?(\w+)[\x27"]?/) {
          $finish->(" "); push @heredoc, $1; $i += length $&; next;
        }
        if ($c eq "<" || $c eq ">") {
          # a descriptor before the redirection: 2>, or a named one, {fd}>
          if ($word =~ /^(\d+|\{\w+\})$/ && !$quoted) { $word = ""; } else { $finish->(" "); }
          if (substr($text, $i + 1, 1) eq "(") {   # process substitution
            $open->(); $i += 2; next;
          }
          $i++ while substr($text, $i, 1) =~ /[<>&]/;
          if (substr($text, $i - 1, 1) eq "&" && substr($text, $i, 1) =~ /[\d-]/) {
            $i++ while substr($text, $i, 1) =~ /[\d-]/;   # >&2, 2>&1
          } else {
            $skip++;                   # the file name
          }
          next;
        }
        if ($c eq "(") {
          if ($word =~ /=$/ && !$quoted) {    # an array: its words are no commands
            my ($j, $in) = ($i + 1, "");
            for (; $j < $n; $j++) {
              my $d = substr($text, $j, 1);
              if ($in ne "") { $in = "" if $d eq $in; $j++ if $d eq "\\" && $in eq "\""; }
              elsif ($d eq "\x27" || $d eq "\"") { $in = $d; }
              elsif ($d eq ")") { last; }
            }
            $word .= "\$"; $i = $j + 1; next;
          }
          if ($word =~ /^[\w-]+$/ && $two eq "()") {
            print "function $word\n"; $word = ""; $i += 2; $separator->(); next;
          }
          $finish->("("); $open->(); $i++; next;
        }
        if ($c eq ")") {
          $finish->(")");
          $close->() if @stack > 1 && $stack[-1] eq "sub";
          $i++; next;
        }
        if (($c eq "{" || $c eq "}") && $word eq "" && !$quoted && $cmdpos &&
            substr($text, $i + 1, 1) =~ /^(\s|;|\)|\||&|)$/) {   # a group
          $separator->(); $i++; next;
        }
        if ($c =~ /[|;&]/) {
          $finish->($c); $separator->();
          $pattern = 1 if $two eq ";;";
          $i++;
          $i++ while $c =~ /[|;&]/ && substr($text, $i, 1) =~ /[|;&]/;
          next;
        }
        $word .= $c; $i++;
      }
      $finish->("\n");
    }
  ' "$@"
}

declare -A set_of set_packages set_brings
while read -r file set_name; do set_of[$file]=$set_name; done < <(script_sets)
for set_name in $(printf '%s\n' "${set_of[@]}" | LC_ALL=C sort -u); do
  mapfile -t named < <(bash scripts/install-deps.sh --list "$set_name")
  set_packages[$set_name]=" ${named[*]} "
  # What the named packages that are installed here depend on directly.
  brings=$({ dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "${named[@]}" 2>/dev/null || true; } |
           sed 's/[,|]/\n/g' | sed -n 's/^ *\([^ :]*\).*/\1/p' | LC_ALL=C sort -u)
  set_brings[$set_name]=" ${brings//$'\n'/ } "
done

found=$(commands_of "${!set_of[@]}")
declare -A functions
while read -r kind name; do
  [ "$kind" = function ] && functions[$name]=1
done <<<"$found"

# Each command that is to be checked, and its program here.
declare -A program_of
while read -r file name; do
  [ "$file" != function ] || continue
  [ -z "${functions[$name]:-}" ] || continue
  [ -z "${outside_sets[$name]:-}" ] || continue
  case "$(type -t "$name" || true)" in builtin|keyword) continue ;; esac
  program_of[$name]=$(type -P "$name" || true)
done <<<"$found"

# The package that has each program here (dpkg -S, once for them all), under
# its own path, the path the link leads to, or its twin in or out of /usr.
declare -A owner_of
candidates=()
for name in "${!program_of[@]}"; do
  path=${program_of[$name]}
  [ -n "$path" ] && candidates+=("$path" "$(realpath "$path")" "/usr$path" "${path#/usr}")
done
while IFS= read -r line; do
  owner_of[${line#*: }]=${line%%[:,]*}  # the first of "pkg:arch, pkg:arch: path"
done < <(dpkg -S "${candidates[@]}" 2>/dev/null | grep -v '^diversion by')
owner() {  # path
  local candidate
  for candidate in "$1" "$(realpath "$1")" "/usr$1" "${1#/usr}"; do
    [ -z "${owner_of[$candidate]:-}" ] || { echo "${owner_of[$candidate]}"; return 0; }
  done
  return 1
}

# True when every minimal Debian root has PACKAGE installed.
in_every_root() {
  [[ $(dpkg-query -W -f='${Priority} ${Essential}' "$1" 2>/dev/null) =~ ^(required .*|.* yes)$ ]]
}

status=0 checked=0
declare -A seen
while read -r file name; do
  [ -n "${program_of[$name]+set}" ] || continue
  set_name=${set_of[$file]}
  [ -z "${seen[$set_name $name]:-}" ] || continue
  seen[$set_name $name]=1
  if [ -n "${program_of[$name]}" ]; then
    if ! package=$(owner "${program_of[$name]}"); then
      echo "FAIL: $file calls $name (${program_of[$name]}), which no package has"
      status=1
      continue
    fi
    in_every_root "$package" && continue
  elif [ -n "${package_of[$name]:-}" ]; then
    package=${package_of[$name]}
  else
    echo "FAIL: $file calls $name, which is not installed here, and the table does not say" \
         "which package has it"
    status=1
    continue
  fi
  checked=$((checked + 1))
  if [[ ${set_packages[$set_name]} != *" $package "* &&
        ${set_brings[$set_name]} != *" $package "* ]]; then
    echo "FAIL: $file calls $name, from $package, which the $set_name set does not install"
    status=1
  fi
done <<<"$found"
[ "$status" -ne 0 ] ||
  echo "every command outside a minimal root comes from its script's set ($checked checked)"
exit "$status"
