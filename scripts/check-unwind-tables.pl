#!/usr/bin/perl
# Checks the unwind tables of every linked program and shared library under the given folders: no
# entry of the search table in .eh_frame_hdr may point at an FDE whose address range is empty.
#
# g++ splits functions into a hot and a cold part and can leave a cold part empty; its FDE then
# covers no byte and shares its address with whatever code the linker puts next, often the real
# cold part of another function. The unwinder looks an address up in the search table (the last
# entry at or below it), so when the table keeps the empty FDE for that address instead of the real
# one, the code there has no unwind information: an exception that passes through it calls abort.
# GNU ld and gold leave empty FDEs out of the table; lld 14 keeps them.
#
# Exits 1 when a binary has such an entry, naming it, the addresses and the code that starts there.
# Usage: check-unwind-tables.pl FOLDER...
use strict;
use warnings;
use File::Find;

@ARGV or die "usage: check-unwind-tables.pl FOLDER...\n";

sub uleb {
  my ($data, $pos) = @_;
  my ($value, $shift) = (0, 0);
  while (1) {
    my $byte = ord(substr($$data, $pos++, 1));
    $value |= ($byte & 0x7f) << $shift;
    $shift += 7;
    return ($value, $pos) unless $byte & 0x80;
  }
}

sub sleb {
  my ($data, $pos) = @_;
  my ($value, $shift, $byte) = (0, 0, 0x80);
  while ($byte & 0x80) {
    $byte = ord(substr($$data, $pos++, 1));
    $value |= ($byte & 0x7f) << $shift;
    $shift += 7;
  }
  $value -= 1 << $shift if $shift < 64 && ($byte & 0x40);
  return ($value, $pos);
}

# Reads a pointer in the DWARF exception-header encoding $encoding at $pos of $data, whose first
# byte is at address $address; "datarel" is relative to $datarel. Returns the value and the next
# position. Without $address only the format applies (an FDE's address range).
my %fixed = (0x00 => ['Q<', 8], 0x02 => ['S<', 2], 0x03 => ['L<', 4], 0x04 => ['Q<', 8],
  0x0a => ['s<', 2], 0x0b => ['l<', 4], 0x0c => ['q<', 8]);
sub pointer {
  my ($encoding, $data, $pos, $address, $datarel) = @_;
  my $format = $encoding & 0x0f;
  my $value;
  my $start = $pos;
  if ($format == 0x01) {
    ($value, $pos) = uleb($data, $pos);
  } elsif ($format == 0x09) {
    ($value, $pos) = sleb($data, $pos);
  } else {
    my $kind = $fixed{$format} or die sprintf("unknown pointer encoding 0x%02x\n", $encoding);
    $value = unpack($kind->[0], substr($$data, $pos, $kind->[1]));
    $pos += $kind->[1];
  }
  return ($value, $pos) unless defined $address;
  my $application = $encoding & 0x70;
  if ($application == 0x10) {
    $value += $address + $start;
  } elsif ($application == 0x30) {
    $value += $datarel;
  } elsif ($application != 0) {
    die sprintf("unsupported pointer encoding 0x%02x\n", $encoding);
  }
  return ($value & ~0, $pos);
}

sub read_at {
  my ($file, $offset, $length) = @_;
  my $bytes = '';
  seek($file, $offset, 0) or die "seek: $!\n";
  read($file, $bytes, $length) == $length or die "short read\n";
  return $bytes;
}

# The FDE pointer encoding of the CIE at $offset of the .eh_frame section.
sub fde_encoding {
  my ($frames, $offset) = @_;
  my $pos = $offset + 4;
  $pos += 8 if unpack('L<', substr($$frames, $offset, 4)) == 0xffffffff;
  $pos += 4;    # CIE id
  my $version = ord(substr($$frames, $pos++, 1));
  my $end = index($$frames, "\0", $pos);
  my $augmentation = substr($$frames, $pos, $end - $pos);
  $pos = $end + 1;
  return 0 unless $augmentation =~ /^z/;
  (undef, $pos) = uleb($frames, $pos);    # code alignment
  (undef, $pos) = sleb($frames, $pos);    # data alignment
  if ($version == 1) { $pos++ } else { (undef, $pos) = uleb($frames, $pos) }    # return register
  (undef, $pos) = uleb($frames, $pos);    # augmentation length
  for my $letter (split //, substr($augmentation, 1)) {
    if ($letter eq 'R') {
      return ord(substr($$frames, $pos, 1));
    } elsif ($letter eq 'L') {
      $pos++;
    } elsif ($letter eq 'P') {
      my $encoding = ord(substr($$frames, $pos++, 1));
      (undef, $pos) = pointer($encoding, $frames, $pos);
    } else {
      return 0;
    }
  }
  return 0;
}

# The start address and range of the FDE at $offset of .eh_frame (section address $base).
sub fde_range {
  my ($frames, $base, $offset, $encodings) = @_;
  my $pos = $offset + 4;
  $pos += 8 if unpack('L<', substr($$frames, $offset, 4)) == 0xffffffff;
  my $cie = $pos - unpack('L<', substr($$frames, $pos, 4));
  $pos += 4;
  my $encoding = $encodings->{$cie} //= fde_encoding($frames, $cie);
  my ($start, $next) = pointer($encoding, $frames, $pos, $base, 0);
  my ($range) = pointer($encoding & 0x0f, $frames, $next);
  return ($start, $range);
}

# Every FDE of .eh_frame that covers at least one byte, by start address.
sub real_fdes {
  my ($frames, $base) = @_;
  my (%starts, %encodings);
  my $offset = 0;
  while ($offset + 4 <= length($$frames)) {
    my $length = unpack('L<', substr($$frames, $offset, 4));
    last if $length == 0;
    my $header = 4;
    if ($length == 0xffffffff) {
      $length = unpack('Q<', substr($$frames, $offset + 4, 8));
      $header = 12;
    }
    if (unpack('L<', substr($$frames, $offset + $header, 4)) != 0) {
      my ($start, $range) = fde_range($frames, $base, $offset, \%encodings);
      $starts{$start} = 1 if $range;
    }
    $offset += $header + $length;
  }
  return \%starts;
}

sub symbol_at {
  my ($path, $address) = @_;
  open(my $names, '-|', 'addr2line', '-f', '-C', '-e', $path, sprintf('0x%x', $address)) or return 'unknown code';
  my $name = <$names> // '';
  close $names;
  chomp $name;
  return $name eq '' || $name eq '??' ? 'unknown code' : $name;
}

# Returns the search-table entries of one ELF file that point at an empty FDE, as
# [address, whether a real FDE starts there]; undef for a file that is no linked binary.
sub check_binary {
  my ($path, $entries) = @_;
  open(my $file, '<:raw', $path) or die "$path: $!\n";
  my $header = '';
  read($file, $header, 64);
  return undef unless length($header) == 64 && substr($header, 0, 4) eq "\x7fELF";
  die "$path: only 64-bit little-endian ELF is supported\n" unless substr($header, 4, 2) eq "\x02\x01";
  my $type = unpack('S<', substr($header, 16, 2));
  return undef unless $type == 2 || $type == 3;    # programs and shared objects
  my ($section_headers) = unpack('Q<', substr($header, 0x28, 8));
  my ($entry_size, $count, $names_index) = unpack('S<S<S<', substr($header, 0x3a, 6));
  my @sections = map {
    my ($name, undef, undef, $address, $offset, $size) = unpack('L<L<Q<Q<Q<Q<', read_at($file, $section_headers + $_ * $entry_size, 40));
    { name => $name, address => $address, offset => $offset, size => $size }
  } 0 .. $count - 1;
  my $names = read_at($file, $sections[$names_index]{offset}, $sections[$names_index]{size});
  my %by_name = map { (unpack('Z*', substr($names, $_->{name})) => $_) } @sections;
  my ($table, $frames) = @by_name{'.eh_frame_hdr', '.eh_frame'};
  return [] unless $table && $frames && $table->{size} >= 4;

  my $hdr = read_at($file, $table->{offset}, $table->{size});
  my $frame_bytes = read_at($file, $frames->{offset}, $frames->{size});
  my ($version, $pointer_encoding, $count_encoding, $table_encoding) = unpack('C4', $hdr);
  die "$path: .eh_frame_hdr version $version\n" unless $version == 1;
  return [] if $count_encoding == 0xff || $table_encoding == 0xff;
  my $pos = 4;
  (undef, $pos) = pointer($pointer_encoding, \$hdr, $pos, $table->{address}, $table->{address});
  my $fde_count;
  ($fde_count, $pos) = pointer($count_encoding, \$hdr, $pos, $table->{address}, $table->{address});
  my (%encodings, @bad);
  for (1 .. $fde_count) {
    my ($start, $fde);
    ($start, $pos) = pointer($table_encoding, \$hdr, $pos, $table->{address}, $table->{address});
    ($fde, $pos) = pointer($table_encoding, \$hdr, $pos, $table->{address}, $table->{address});
    my ($fde_start, $range) = fde_range(\$frame_bytes, $frames->{address}, $fde - $frames->{address}, \%encodings);
    die sprintf("%s: the search table's entry 0x%x names an FDE that starts at 0x%x\n", $path, $start, $fde_start)
      unless $fde_start == $start;
    push @bad, $start if $range == 0;
  }
  $$entries += $fde_count;
  return [] unless @bad;
  my $real = real_fdes(\$frame_bytes, $frames->{address});
  return [map { [$_, $real->{$_}] } @bad];
}

my ($binaries, $entries, $failed) = (0, 0, 0);
my @paths;
find({ no_chdir => 1, wanted => sub {
  push @paths, $_ if -f $_ && !-l $_ && (-x _ || /\.so(\.\d+)*$/);
} }, @ARGV);
for my $path (sort @paths) {
  my $bad = check_binary($path, \$entries);
  next unless defined $bad;
  $binaries++;
  next unless @$bad;
  $failed++;
  my @hidden = grep { $_->[1] } @$bad;
  printf "%s: %d search-table entries point at an FDE that covers no code; %d of them hide the unwind information of the code that starts there:\n",
    $path, scalar(@$bad), scalar(@hidden);
  my @shown = @hidden ? @hidden : @$bad;
  splice(@shown, 5);
  printf "  0x%x %s\n", $_->[0], symbol_at($path, $_->[0]) for @shown;
}
printf "check-unwind-tables: %d linked binaries, %d search-table entries, %d with entries that point at an empty FDE\n",
  $binaries, $entries, $failed;
exit($failed ? 1 : 0);
