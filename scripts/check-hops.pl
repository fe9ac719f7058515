#!/usr/bin/perl
# Lists every co_spawn in the sources of the tree (Sources, Tools, call-audio-relay) that the list
# below does not name with its reason. A coroutine awaits work on another executor through
# orvina::platform::awaitOn (Sources/Platform/Async/AwaitOn.h, whose header says why a bare awaited
# co_spawn crashes when the awaiting coroutine is cancelled); every other co_spawn is one of the
# known few below. Whatever its completion token (use_awaitable, use_awaitable_t<>{}, deferred,
# use_promise, a token held in a variable or forwarded by a helper), a co_spawn that is not listed is
# reported: the check does not guess which tokens are awaited. Comments and string literals are left
# out of the search. Exits 1 when it finds one, or when a listed call is gone (so that the list
# stays true). Usage: check-hops.pl REPOSITORY_ROOT
use strict;
use warnings;
use File::Find;

my $root = shift @ARGV or die "usage: check-hops.pl REPOSITORY_ROOT\n";

# File, the executor argument of its co_spawn calls (the text before the first top-level comma,
# blanks squeezed), how many such calls it holds, and why they are sound.
my @allowed = (
  ['Sources/Platform/Async/AwaitOn.h', 'target', 1,
   'the helper itself: the body\'s completion holds the shared state that the cancellation is forwarded through'],
  ['Sources/Platform/Async/Task.h', 'task.state_->executor', 1,
   'an owned task: nothing awaits the spawn, join() waits on the task\'s own state'],
  ['Sources/Platform/Async/Shielded.h', 'executor', 1,
   'the awaiting coroutine\'s own executor, completed through a callable without a cancellation slot'],
  ['Sources/Platform/Async/Timeout.h', 'executor', 4,
   'both sides of the race run on the awaiting coroutine\'s own executor (this_coro::executor)'],
  ['Sources/OrvinaQuvaVideo/Entry/EntryModes.cpp', 'mainThread', 2,
   'the top of main: the mode\'s body with a completion that records or logs its end'],
  ['Sources/Platform/RtcLoopback/LoopbackRtcEngine.cpp', 'state.network->io', 1,
   'the statistics loop, detached on the engine\'s network thread and stopped by its own signal'],
  ['Sources/Platform/RtcLoopback/LoopbackRoomHub.cpp', 'io_', 1,
   'the hub\'s expiry loop, detached on its own thread and stopped by its own signal'],
  ['Tools/LoopbackHttps/LoopbackHttpsServer.cpp', 'io_', 2,
   'the server\'s accept loop and connections on its own thread, with completions that only count them'],
);

my %expected;
for my $entry (@allowed) {
  my ($file, $executor, $count, $reason) = @$entry;
  die "check-hops.pl: the entry for $file needs a reason\n" unless $reason;
  $expected{"$file\0$executor"} += $count;
}

# The text with comments and string literals blanked, line breaks kept.
sub code_only {
  my ($text) = @_;
  $text =~ s{
      (R"([^(\s]{0,16})\(.*?\)\2")  # a raw string literal
    | ("(?:\\.|[^"\\\n])*")          # a string literal
    | ('(?:\\.|[^'\\\n])*')          # a character literal
    | (//[^\n]*)                     # a line comment
    | (/\*.*?\*/)                    # a block comment
  }{ my $m = $&; (my $kept = $m) =~ s/[^\n]//g; $kept }gsex;
  return $text;
}

my %seen;
my @found;
find(sub {
  return unless /\.(?:h|hpp|cpp|cc|ipp)$/;
  my $path = $File::Find::name;
  (my $relative = $path) =~ s{^\Q$root\E/}{};
  open(my $file, '<', $path) or die "$path: $!\n";
  local $/;
  my $text = code_only(scalar <$file>);
  close $file;
  # Each call (qualified or not, with template arguments or not) with its balanced argument list.
  while ($text =~ /\bco_spawn\b\s*(?:<[^;{}()]*>\s*)?(\((?:[^()]++|(?1))*\))/g) {
    my ($arguments, $end) = ($1, pos($text));
    my $line = 1 + (() = substr($text, 0, $end - length($arguments)) =~ /\n/g);
    my $inner = substr($arguments, 1, -1);
    # The first argument: up to the first comma outside brackets.
    my ($depth, $executor) = (0, '');
    for my $c (split //, $inner) {
      $depth++ if $c =~ /[(\[{<]/;
      $depth-- if $c =~ /[)\]}>]/ && $depth > 0;
      last if $c eq ',' && $depth == 0;
      $executor .= $c;
    }
    $executor =~ s/\s+//g;
    my $key = "$relative\0$executor";
    $seen{$key}++;
    push @found, "$relative:$line (executor \"$executor\")" unless exists $expected{$key};
  }
}, map { "$root/$_" } grep { -d "$root/$_" } qw(Sources Tools call-audio-relay));

my @miscounted;
for my $key (sort keys %expected) {
  my $have = $seen{$key} // 0;
  next if $have == $expected{$key};
  my ($file, $executor) = split /\0/, $key;
  push @miscounted, "$file: $have co_spawn onto \"$executor\", the list allows $expected{$key}";
}

if (@found || @miscounted) {
  if (@found) {
    print "co_spawn outside the allowed list (await work on another executor with orvina::platform::awaitOn\n"
      . "from Platform/Async/AwaitOn.h, or add the call to scripts/check-hops.pl with its reason):\n";
    print "  $_\n" for sort @found;
  }
  if (@miscounted) {
    print "co_spawn calls that no longer match the allowed list (a new one beside a listed one, or one gone):\n";
    print "  $_\n" for @miscounted;
  }
  exit 1;
}
print "every co_spawn is one of the allowed ones; other executors are reached through awaitOn\n";
exit 0;
