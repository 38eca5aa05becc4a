# outq.pl: ns per query of a socket's output queue (SIOCOUTQ, 0x5411), on
# one end of a Unix socket pair, with ioctl; the median of five batches.
use strict;
use warnings;
use Socket qw(AF_UNIX SOCK_STREAM PF_UNSPEC);
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

my $calls = $ARGV[0] // 200000;
socketpair(my $near, my $far, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die "socketpair: $!";
my $count = pack("i", 0);
my @batches;
for (1 .. 5) {
    my $start = clock_gettime(CLOCK_MONOTONIC);
    for (1 .. $calls) { ioctl($near, 0x5411, $count) }
    push @batches, (clock_gettime(CLOCK_MONOTONIC) - $start) * 1e9 / $calls;
}
@batches = sort { $a <=> $b } @batches;
printf "%.1f\n", $batches[2];
