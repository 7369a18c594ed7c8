#!/usr/bin/env bash
# Checks docs/rule-migration.8 against the program:
#  1. every message format in src/ (the format given to g_printf, to
#     batch_report after the batch, or to message_text) is listed in the
#     page (compared after undoing roff escapes and font macros), and every
#     message the page lists under DIAGNOSTICS is still printed by the program;
#  2. the page renders with man -l and groff without a single warning.
# Usage: man_page_test.sh SOURCE_DIR        (exit 77: a needed tool is missing)
set -euo pipefail

source_dir=${1:?usage: man_page_test.sh SOURCE_DIR}
page="$source_dir/docs/rule-migration.8"
for tool in perl groff man; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$page" ] || { echo "FAIL: $page is missing"; exit 1; }

mapfile -t sources < <(find "$source_dir/src" -name '*.cc' | LC_ALL=C sort)
[ ${#sources[@]} -gt 0 ] || { echo "FAIL: no sources under $source_dir/src"; exit 1; }

# ---- 1. The messages --------------------------------------------------------
# Prints one line per format: the string literal(s) given as a format, with C
# escapes undone and a final "\n" dropped. A call whose format is not a string
# literal cannot be checked and is an error of its own.
formats=$(perl -0777 -e '
  my $status = 0;
  for my $file (@ARGV) {
    open my $in, "<", $file or die "$file: $!";
    my $text = do { local $/; <$in> };
    $text =~ s{//[^\n]*}{}g;                      # comments may mention g_printf
    $text =~ s{/\*.*?\*/}{}gs;
    while ($text =~ /\b(?:(?:g_printf|message_text)\s*\(|batch_report\s*\(\s*\w+\s*,)\s*/g) {
      my $at = pos $text;
      next if $text =~ /\Gconst\b/;              # a declaration, not a call
      unless ($text =~ /\G((?:"(?:[^"\\]|\\.)*"\s*)+)/gc) {
        print STDERR "FAIL: $file: a message format that is not a string literal\n";
        $status = 1;
        pos($text) = $at;
        next;
      }
      my ($literals, $format) = ($1, "");
      $format .= $1 while $literals =~ /"((?:[^"\\]|\\.)*)"/g;
      $format =~ s/\\n$//;
      if ($format =~ /\\[^"\\]/) {
        print STDERR "FAIL: $file: a message with an escape inside: $format\n";
        $status = 1;
      }
      $format =~ s/\\(["\\])/$1/g;
      print "$format\n";
    }
  }
  exit $status;
' "${sources[@]}" | LC_ALL=C sort -u)
if [ -z "$formats" ]; then
  echo "FAIL: no message formats found in src/ (is the extraction broken?)"
  exit 1
fi

# The page as plain text: font macros joined, escapes undone, requests dropped.
# Lines that follow a .TP in the DIAGNOSTICS section (the listed messages) are
# marked with a leading "@".
page_text=$(perl -ne '
  chomp;
  next if /^\.\\"/;
  our ($section, $tag_next);
  my $line = $_;
  my $is_tag = 0;
  if ($line =~ /^\.SH\s+"?([^"]*)"?/) { $section = $1; next; }
  if ($line =~ /^\.(TP|TQ)\b/) { $tag_next = 1; next; }
  if ($line =~ /^\.(B|I|SM|SB|BI|IB|BR|RB|IR|RI)\s+(.*)$/) {
    my ($macro, $rest, @words) = ($1, $2);
    push @words, defined $1 ? $1 =~ s/""/"/gr : $2 while $rest =~ /\G\s*(?:"((?:[^"]|"")*)"|(\S+))/gc;
    $line = join(length($macro) == 2 && $macro !~ /^S/ ? "" : " ", @words);
  } elsif ($line =~ /^[.\x27]/) {
    next;
  }
  if ($tag_next) { $is_tag = ($section // "") eq "DIAGNOSTICS"; $tag_next = 0; }
  my %named = (aq => "\x27", cq => "\x27", oq => "\x27", dq => "\"", lq => "\"", rq => "\"",
               en => "-", em => "--", hy => "-", mi => "-", rs => "\\");
  $line =~ s/\\f(?:\[[^\]]*\]|\(..|.)//g;
  $line =~ s/\\\((..)/exists $named{$1} ? $named{$1} : "\\($1"/ge;
  $line =~ s/\\\[([^\]]*)\]/exists $named{$1} ? $named{$1} : "\\[$1]"/ge;
  $line =~ s/\\[-]/-/g;
  $line =~ s/\\[&%|^]//g;
  $line =~ s/\\e/\\/g;
  print $is_tag ? "@" : "", $line, "\n";
' "$page")

failed=0
while IFS= read -r format; do
  if ! grep -qF -- "$format" <<<"$page_text"; then
    echo "FAIL: the page does not list the message: $format"
    failed=1
  fi
done <<<"$formats"
listed=$(sed -n 's/^@//p' <<<"$page_text")
[ -n "$listed" ] || { echo "FAIL: the page lists no messages under DIAGNOSTICS"; failed=1; }
while IFS= read -r message; do
  [ -n "$message" ] || continue
  if ! grep -qxF -- "$message" <<<"$formats"; then
    echo "FAIL: the page lists a message the program does not print: $message"
    failed=1
  fi
done <<<"$listed"

# ---- 2. Rendering ----------------------------------------------------------
export LC_ALL=C.UTF-8 MANWIDTH=80
groff_warnings=$(groff -man -ww -z "$page" 2>&1 >/dev/null) || true
if [ -n "$groff_warnings" ]; then
  echo "FAIL: groff -ww warns:"; echo "$groff_warnings"; failed=1
fi
man_errors=$(mktemp)
trap 'rm -f "$man_errors"' EXIT
if ! rendered=$(man --warnings -l "$page" 2>"$man_errors"); then
  echo "FAIL: man -l failed"; failed=1
fi
if [ -s "$man_errors" ]; then
  echo "FAIL: man -l wrote to standard error:"; cat "$man_errors"; failed=1
fi
for heading in NAME SYNOPSIS DESCRIPTION DIAGNOSTICS "EXIT STATUS"; do
  grep -q "^$heading" <<<"$rendered" || { echo "FAIL: no $heading section rendered"; failed=1; }
done

[ $failed = 0 ] && echo "ok: $(wc -l <<<"$formats") message formats documented; the page renders cleanly"
exit $failed
