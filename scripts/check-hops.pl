#!/usr/bin/perl
# Lists every co_spawn whose completion is awaited (use_awaitable or deferred) in the sources of the
# tree, outside the two headers allowed to: Sources/Platform/Async/AwaitOn.h, the one way to await
# work on another executor (its header says why a bare one crashes when the awaiting coroutine is
# cancelled), and Sources/Platform/Async/Timeout.h, whose races run on the caller's own executor.
# Exits 1 when it finds one. Usage: check-hops.pl REPOSITORY_ROOT
use strict;
use warnings;
use File::Find;

my $root = shift @ARGV or die "usage: check-hops.pl REPOSITORY_ROOT\n";
my %allowed = map { $_ => 1 } ('Sources/Platform/Async/AwaitOn.h', 'Sources/Platform/Async/Timeout.h');
my @found;
find(sub {
  return unless /\.(?:h|hpp|cpp)$/;
  my $path = $File::Find::name;
  (my $relative = $path) =~ s{^\Q$root\E/}{};
  return if $allowed{$relative};
  open(my $file, '<', $path) or die "$path: $!\n";
  local $/;
  my $text = <$file>;
  close $file;
  # Each call with its balanced argument list, then the token among its arguments.
  while ($text =~ /\bco_spawn\s*(\((?:[^()]++|(?1))*\))/g) {
    my ($arguments, $end) = ($1, pos($text));
    next unless $arguments =~ /\b(?:use_awaitable|deferred)\b/;
    my $line = 1 + (() = substr($text, 0, $end - length($arguments)) =~ /\n/g);
    push @found, "$relative:$line";
  }
}, map { "$root/$_" } grep { -d "$root/$_" } qw(Sources Tools call-audio-relay));

if (@found) {
  print "co_spawn awaited directly (use orvina::platform::awaitOn from Platform/Async/AwaitOn.h):\n";
  print "  $_\n" for sort @found;
  exit 1;
}
print "no co_spawn is awaited outside Platform/Async/AwaitOn.h\n";
exit 0;
