#!/usr/bin/env bash
# Checks docs/rule-migration.8 against the program:
#  1. every message of src/messages.h, the one list of what the program
#     prints, is printed by the code, shown in docs/design.md's table and
#     listed in the page (compared after undoing roff escapes and font
#     macros), and every message the page lists under DIAGNOSTICS is in the
#     list;
#  2. the page renders with man -l and groff without a single warning, and
#     its title names the project version of CMakeLists.txt;
#  3. docs/design.md and the page state each bound on what is read and
#     queued as the code has it, and docs/boot-unit.md the ones it names.
# Usage: man_page_test.sh SOURCE_DIR        (exit 77: a needed tool is missing)
set -euo pipefail

source_dir=${1:?usage: man_page_test.sh SOURCE_DIR}
page="$source_dir/docs/rule-migration.8"
for tool in perl groff man; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$page" ] || { echo "FAIL: $page is missing"; exit 1; }

messages="$source_dir/src/messages.h"
design="$source_dir/docs/design.md"
[ -f "$messages" ] || { echo "FAIL: $messages is missing"; exit 1; }
[ -f "$design" ] || { echo "FAIL: $design is missing"; exit 1; }
mapfile -t sources < <(find "$source_dir/src" -name '*.cc' | LC_ALL=C sort)
[ ${#sources[@]} -gt 0 ] || { echo "FAIL: no sources under $source_dir/src"; exit 1; }

# ---- 1. The messages --------------------------------------------------------
# src/messages.h is the one list: each message a constant
#   inline constexpr char NAME[] = "...";
# Prints "NAME<TAB>format" per message, with C escapes undone and a final "\n"
# dropped; a message with another escape, or with other than one "%s", is an
# error of its own.
named_formats=$(perl -ne '
  our $status;
  next unless /^\s*inline\s+constexpr\s+char\s+(\w+)\[\]\s*=\s*"((?:[^"\\]|\\.)*)"\s*;/;
  my ($name, $format) = ($1, $2);
  $format =~ s/\\n$//;
  if ($format =~ /\\[^"\\]/) { print STDERR "FAIL: a message with an escape inside: $format\n"; $status = 1; }
  my $conversions = () = $format =~ /%/g;
  if ($format !~ /%s/ || $conversions != 1) { print STDERR "FAIL: $name has other than one %s\n"; $status = 1; }
  $format =~ s/\\(["\\])/$1/g;
  print "$name\t$format\n";
  END { exit($status // 0) }
' "$messages")
formats=$(cut -f2 <<<"$named_formats" | LC_ALL=C sort -u)
if [ -z "$formats" ]; then
  echo "FAIL: no message formats found in $messages (is the extraction broken?)"
  exit 1
fi
failed=0
# The code prints every message of the list, and no message that is not in it.
while IFS=$'\t' read -r name format; do
  if ! grep -q "messages::$name\b" "${sources[@]}"; then
    echo "FAIL: the program never prints messages::$name ($format)"
    failed=1
  fi
done <<<"$named_formats"
if grep -nE '"(Failed to|xmlnode_parse_string\(\))' "${sources[@]}"; then
  echo "FAIL: a message written outside src/messages.h (above)"
  failed=1
fi
# The design page's table of messages shows every one (in backquotes).
while IFS= read -r format; do
  grep -qF -- "| \`$format\`" "$design" ||
    { echo "FAIL: docs/design.md does not list the message: $format"; failed=1; }
done <<<"$formats"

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
version=$(sed -n 's/^project(rule-migration VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "FAIL: no project version in CMakeLists.txt"; failed=1
elif ! grep -qF "\"rule-migration $version\"" <(grep '^\.TH ' "$page"); then
  echo "FAIL: the page's .TH line does not name rule-migration $version"; failed=1
fi

# ---- 3. The bounds on what is read and queued -------------------------------
# Each bound of src/rule_migration.h and src/batch.h (the max_ and default_
# constants), as the documents state it:
# "N,NNN bytes" for a count of bytes, "N MiB" for a shift by 20, "N,NNN
# lines". Each document must state the bounds the table below gives it, so a
# changed constant fails here until the documents say the new one.
bounds=$(perl -ne '
  sub grouped { my $n = reverse shift; $n =~ s/(\d{3})(?=\d)/$1,/g; return scalar reverse $n; }
  next unless /^\s*(?:inline\s+)?constexpr\s+size_t\s+((?:max|default)_\w+|expansion_bound)\s*=\s*(.*?);/;
  my ($name, $value) = ($1, $2);
  $value =~ s/\x27//g;
  if ($value =~ /^size_t\{(\d+)\}\s*<<\s*20$/) { print "$name\t$1 MiB\n"; }
  elsif ($value =~ /^(\d+)\s*\*\s*1024$/) { print "$name\t$1 KiB\n"; }
  elsif ($value =~ /^\d+$/) { print "$name\t", grouped($value), $name =~ /_lines$/ ? " lines\n" : " bytes\n"; }
  else { print STDERR "FAIL: $name is of a form this test does not read: $value\n"; exit 1; }
' "$source_dir/src/rule_migration.h" "$source_dir/src/batch.h" "$source_dir/src/xml/xml_node.cc") ||
  failed=1
[ "$(wc -l <<<"$bounds")" -ge 5 ] || { echo "FAIL: fewer than five bounds found in src/"; failed=1; }
rendered_flat=$(tr -s ' \n' '  ' <<<"$rendered")
# Each row: a document (below SOURCE_DIR; the page as rendered) and the
# bounds it states, "all" for every one.
documents=(
  "docs/design.md|all"
  "docs/rule-migration.8|all"
  "docs/boot-unit.md|max_document_bytes"
)
for row in "${documents[@]}"; do
  IFS='|' read -r document wanted <<<"$row"
  if [ "$document" = docs/rule-migration.8 ]; then
    text=$rendered_flat
  else
    text=$(tr -s ' \n' '  ' <"$source_dir/$document")
  fi
  found=0
  while IFS=$'\t' read -r name stated; do
    [ "$wanted" = all ] || [[ " $wanted " == *" $name "* ]] || continue
    found=$((found + 1))
    grep -qF -- "$stated" <<<"$text" ||
      { echo "FAIL: $document does not state $name as \"$stated\""; failed=1; }
  done <<<"$bounds"
  [ "$found" -gt 0 ] || { echo "FAIL: no bound of the code is named $wanted ($document)"; failed=1; }
done

# The page states no figure the code does not have: every size or count of
# lines in it is one of the bounds above, and it counts no sync calls,
# flushes or changes (how many a run makes is measured, in the benchmark's
# and the crash lab's generated tables).
stated_bounds=$(cut -f2 <<<"$bounds")
while IFS= read -r figure; do
  grep -qxF -- "$figure" <<<"$stated_bounds" ||
    { echo "FAIL: the page states \"$figure\", which is no bound of the code"; failed=1; }
done < <(grep -oE '[0-9][0-9,]* (KiB|MiB|GiB|bytes|lines)' <<<"$rendered_flat" | sort -u)
counted=$(grep -oiE '\b([0-9][0-9,]*|one|two|three|four|five|six|seven|eight|nine|ten|a few|a handful of) (sync calls?|syncs|(device )?flushes|changes)\b' <<<"$rendered_flat" || true)
if [ -n "$counted" ]; then
  echo "FAIL: the page counts what only a measurement can: $counted"
  failed=1
fi

[ $failed = 0 ] && echo "ok: $(wc -l <<<"$formats") message formats and $(wc -l <<<"$bounds") bounds documented; the page renders cleanly"
exit $failed
