# writable.pl: ns per zero-limit readiness query for writing, on the write
# end of an empty pipe, with IO::Select (the set made once, can_write(0)
# each query); the median of five batches.
use strict;
use warnings;
use IO::Select;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

my $calls = $ARGV[0] // 200000;
pipe(my $r, my $w) or die "pipe: $!";
my $set = IO::Select->new($w);
$set->can_write(0) == 1 or die "an empty pipe is not writable";
my @batches;
for (1 .. 5) {
    my $start = clock_gettime(CLOCK_MONOTONIC);
    for (1 .. $calls) { $set->can_write(0) }
    push @batches, (clock_gettime(CLOCK_MONOTONIC) - $start) * 1e9 / $calls;
}
@batches = sort { $a <=> $b } @batches;
printf "%.1f\n", $batches[2];
