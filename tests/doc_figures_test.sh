#!/usr/bin/env bash
# Checks the figures the documents take from the sources, so that a changed
# constant fails here until the documents say the new one:
#  1. each row of the table below: every place where a document states the
#     figure (the document's pattern) gives the one value the source file has
#     (the source's pattern), and the document states it at least once;
#  2. the test settings table of docs/testing.md: each default and bound a
#     row states is the one the files it names set or read
#     ("default N": ${VAR:-N}; "at least N": -ge N; "at most N": -le N;
#     "sets N": VAR=${VAR:-N} or VAR=N), and a row states no other number.
# Usage: doc_figures_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: doc_figures_test.sh SOURCE_DIR}
cd "$source_dir"

# ---- 1. Figures from the sources --------------------------------------------
# Each row: document | its pattern | source file | the source's pattern. A
# pattern is a Perl regular expression whose groups, joined with ".", make
# the figure; the documents are read as one line.
figures=(
  'README.md|C\+\+(\d+) compiler|CMakeLists.txt|set\(CMAKE_CXX_STANDARD (\d+)\)'
  'docs/building.md|C\+\+(\d+) compiler|CMakeLists.txt|set\(CMAKE_CXX_STANDARD (\d+)\)'
  'docs/building.md|CMake (\d+\.\d+) or newer|CMakeLists.txt|cmake_minimum_required\(VERSION (\d+\.\d+)\)'
  'docs/building.md|\((\d+\.\d+) for the presets\)|CMakePresets.json|"cmakeMinimumRequired": *\{"major": *(\d+), *"minor": *(\d+)'
  "docs/building.md|presets' minimum \\((\\d+\\.\\d+),|CMakePresets.json|\"cmakeMinimumRequired\": *\\{\"major\": *(\\d+), *\"minor\": *(\\d+)"
  'docs/building.md|GLib (\d+\.\d+) or newer|CMakeLists.txt|glib-2\.0>=(\d+\.\d+)'
  'docs/building.md|debhelper (\d+)|debian/control|debhelper-compat \(= (\d+)\)'
  'docs/design.md|a run stays within (\d+) MiB|tests/end_to_end_test.cc|peak_rss_kib, (\d+) \* 1024'
  'docs/testing.md|under (\d+) MiB|tests/end_to_end_test.cc|peak_rss_kib, (\d+) \* 1024'
  'docs/design.md|a (\d+) MB \x60properties\x60 list|tests/end_to_end_test.cc|"a (\d+) MB properties list'
  'docs/durability.md|(\d+) MiB of queued changes|src/batch.h|default_batch_bytes = size_t\{(\d+)\} << 20'
  'docs/durability.md|once per (\d+) MiB|src/batch.h|default_batch_bytes = size_t\{(\d+)\} << 20'
  'docs/durability.md|At most (\d+) writebacks run at once|src/file_write.cc|writeback_window = (\d+);'
  'docs/durability.md|at most (\d+) files are open|src/file_write.cc|writeback_window = (\d+);'
)
status=0 checked=0
for row in "${figures[@]}"; do
  IFS='|' read -r document stated source found <<<"$row"
  result=$(perl -e '
    my ($document, $stated, $source, $found) = @ARGV;
    sub slurp { open my $in, "<", $_[0] or die "$_[0]: $!\n"; local $/; my $t = <$in>; return $t; }
    my $doc = slurp($document) =~ s/\s+/ /gr;
    my $src = slurp($source);
    my (%values, @stated);
    while ($src =~ /$found/g) { $values{join ".", grep { defined } @{^CAPTURE}} = 1; }
    while ($doc =~ /$stated/g) { push @stated, join ".", grep { defined } @{^CAPTURE}; }
    my @values = sort keys %values;
    if (@values != 1) { print "FAIL: $source has ", scalar(@values) == 0 ? "no" : "more than one",
                          " value for /$found/ (@values)\n"; exit 1; }
    if (!@stated) { print "FAIL: $document states nothing as /$stated/\n"; exit 1; }
    my @wrong = grep { $_ ne $values[0] } @stated;
    if (@wrong) { print "FAIL: $document states @wrong for /$stated/, $source has $values[0]\n"; exit 1; }
    print scalar(@stated), "\n";
  ' "$document" "$stated" "$source" "$found") || { echo "$result"; status=1; continue; }
  checked=$((checked + result))
done

# ---- 2. The test settings table ---------------------------------------------
settings_failures=$(perl -e '
  sub slurp { open my $in, "<", $_[0] or return ""; local $/; my $t = <$in>; return $t; }
  my ($rows, $failed) = (0, 0);
  open my $page, "<", "docs/testing.md" or die "docs/testing.md: $!\n";
  my $in_table = 0;
  while (my $line = <$page>) {
    $in_table = 1 if $line =~ /^## Test settings/;
    next unless $in_table && $line =~ /^\| `/;
    my (undef, $names, $what, $set_by, $read_by) = split /\s*\|\s*/, $line;
    my @names = $names =~ /`(\w+)`/g;
    my @files = grep { -f } map { /`([^`]+)`/g } $set_by, $read_by;
    my %text = map { $_ => slurp($_) } @files;
    my @set_files = grep { -f } $set_by =~ /`([^`]+)`/g;
    $rows++;
    for my $cell ([$what, \@files], [$set_by, \@set_files]) {
      my ($plain, $where) = ($cell->[0] =~ s/`[^`]*`//gr, $cell->[1]);
      while ($plain =~ /(?:(default|at least|at most|sets) )?\b(\d+)\b/g) {
        my ($kind, $n) = ($1 // "", $2);
        my @forms = $kind eq "default" ? map { qr/\$\{\Q$_\E:-\Q$n\E\}/ } @names
                  : $kind eq "at least" ? (qr/-ge \Q$n\E\b/)
                  : $kind eq "at most" ? (qr/-le \Q$n\E\b/)
                  : $kind eq "sets" ? map { (qr/\b\Q$_\E=\$\{\Q$_\E:-\Q$n\E\}/, qr/\b\Q$_\E=\Q$n\E\b/) } @names
                  : ();
        if (!@forms) { print "FAIL: the row of @names states $n, a figure this test cannot tie\n"; $failed = 1; next; }
        my $seen = grep { my $t = $text{$_} // slurp($_); grep { $t =~ $_ } @forms } @$where;
        if (!$seen) {
          print "FAIL: the row of @names states \"$kind $n\", which none of its files (@$where) has\n";
          $failed = 1;
        }
      }
    }
  }
  print "FAIL: no rows in the test settings table of docs/testing.md\n" if !$rows;
  exit($failed || !$rows);
') || { echo "$settings_failures"; status=1; }

[ "$status" != 0 ] ||
  echo "ok: the documents state $checked figures as the sources have them; the test settings table agrees with its files"
exit "$status"
