#!/usr/bin/perl
# scripts/check-hops.pl against a small tree of its own: every way of reaching co_spawn that does
# not go through awaitOn is reported, a listed file's extra call included, and comments and strings
# that name co_spawn are not. Usage: CheckHopsTests.pl REPOSITORY_ROOT
use strict;
use warnings;
use File::Path qw(make_path);
use File::Temp qw(tempdir);

my $repository = shift @ARGV or die "usage: CheckHopsTests.pl REPOSITORY_ROOT\n";
my $root = tempdir(CLEANUP => 1);

sub write_file {
  my ($relative, $text) = @_;
  (my $folder = "$root/$relative") =~ s{/[^/]+$}{};
  make_path($folder);
  open(my $file, '>', "$root/$relative") or die "$relative: $!\n";
  print $file $text;
  close $file;
}

# Each case is one line of its own file, so that the report names it by file and line.
my %cases = (
  'use_awaitable' => 'co_await asio::co_spawn(strand, body(), asio::use_awaitable);',
  'use_awaitable_t' => 'co_await asio::co_spawn(strand, body(), asio::use_awaitable_t<>{});',
  'deferred' => 'co_await boost::asio::co_spawn(strand, body(), asio::deferred);',
  'token in a variable' => 'const auto& token = asio::use_awaitable; co_await co_spawn(strand, body(), token);',
  'forwarding helper' => 'template <class T> auto hop(Ex ex, T t) { return asio::co_spawn(ex, body(), std::move(t)); }',
  'use_promise' => 'auto p = asio::co_spawn(pool, body(), asio::experimental::use_promise);',
  'template arguments' => 'co_await asio::co_spawn<Ex>(other, body(), asio::use_awaitable);',
);
my $n = 0;
my %expected;
for my $name (sort keys %cases) {
  my $relative = 'Sources/Case' . ++$n . '.cpp';
  write_file($relative, "// co_spawn(a, b, use_awaitable) in a comment\nconst char* s = \"co_spawn(x, y)\";\n$cases{$name}\n");
  $expected{$name} = "$relative:3";
}
# A listed file keeps its listed calls; one more, onto another executor, is reported.
my $timeout = "$repository/Sources/Platform/Async/Timeout.h";
open(my $file, '<', $timeout) or die "$timeout: $!\n";
my $text = do { local $/; <$file> };
close $file;
write_file('Sources/Platform/Async/Timeout.h', $text . "\nauto x = asio::co_spawn(elsewhere, body(), asio::deferred);\n");
my $line = 2 + (() = $text =~ /\n/g);
$expected{'another executor in a listed file'} = "Sources/Platform/Async/Timeout.h:$line";

my $report = `perl "$repository/scripts/check-hops.pl" "$root"`;
my $status = $? >> 8;
my $failures = 0;
if ($status != 1) {
  print "expected exit status 1, got $status\n";
  $failures++;
}
for my $name (sort keys %expected) {
  next if index($report, "  $expected{$name} ") >= 0;
  print "not reported: $name ($expected{$name})\n";
  $failures++;
}
my @lines = grep { /^  Sources\/Case\d+\.cpp:(\d+)/ && $1 != 3 } split /\n/, $report;
for (@lines) {
  print "reported from a comment or a string: $_\n";
  $failures++;
}
print $failures ? "report was:\n$report" : "every case is reported\n";
exit($failures ? 1 : 0);
