# The Perl 5 side of the cross-language benchmarks: runs one program and
# prints "seconds result".  Usage: perl bench.pl PROGRAM
use strict;
use warnings;
use Time::HiRes qw(clock_gettime CLOCK_PROCESS_CPUTIME_ID);

sub prog_incr {
    my $i = 0;
    while ($i < 10000000) {
        $i += 1;
    }
    return $i;
}

sub fib {
    my ($n) = @_;
    return $n if $n < 2;
    return fib($n - 1) + fib($n - 2);
}

sub prog_fib { return fib(27); }

sub add3 {
    my ($a, $b, $c) = @_;
    return $a + $b + $c;
}

sub prog_calls {
    my $s = 0;
    for (1 .. 1000000) {
        $s = add3(1, 2, 3);
    }
    return $s;
}

sub prog_lappend {
    my @list;
    for my $i (1 .. 1000000) {
        push @list, $i;
    }
    my $s = 0;
    for my $x (@list) {
        $s += $x;
    }
    return $s;
}

sub prog_dict {
    my %d;
    for my $i (1 .. 300000) {
        $d{$i} = $i;
    }
    my $s = 0;
    for my $i (1 .. 300000) {
        $s += $d{$i};
    }
    return $s;
}

sub prog_text {
    # A 1 MB text: forward and backward searches over every occurrence,
    # a mapping, upper case, and many short ranges compared pairwise.
    my $text = "the quick brown fox jumps over the lazy dog 0123456789\n" x 19000;
    my $n = 0;
    for (my $i = index($text, "fox"); $i >= 0; $i = index($text, "fox", $i + 1)) {
        $n++;
    }
    for (my $i = rindex($text, "dog"); $i >= 0; $i = $i >= 1 ? rindex($text, "dog", $i - 1) : -1) {
        $n++;
    }
    my %map = (fox => "cat", dog => "wolf");
    (my $mapped = $text) =~ s/(fox|dog)/$map{$1}/g;
    $n += length($mapped);
    my $upper = uc($text);
    $n += length($upper) + (substr($upper, 4, 1) eq "Q" ? 1 : 0);
    for my $k (0 .. 99999) {
        my $p = $k * 7 % 1000000;
        my $q = $k * 11 % 1000000;
        $n++ if substr($text, $p, 20) lt substr($text, $q, 20);
    }
    return $n;
}

sub prog_words {
    # 200000 words from 5000 distinct ones, split apart and counted.
    my $text = join(" ", map { "w" . ($_ * 7919 % 5000) } 0 .. 199999);
    my %counts;
    $counts{$_}++ for split(/ /, $text);
    return scalar(keys %counts) * 1000 + $counts{"w42"};
}

sub prog_append {
    my $s = "";
    for my $i (1 .. 1000000) {
        $s .= $i;
    }
    return length($s);
}

my %programs = (incr => \&prog_incr, fib => \&prog_fib, calls => \&prog_calls,
                lappend => \&prog_lappend, dict => \&prog_dict, text => \&prog_text,
                words => \&prog_words, append => \&prog_append);
my $run = $programs{$ARGV[0]} or die "unknown program $ARGV[0]\n";
my $start = clock_gettime(CLOCK_PROCESS_CPUTIME_ID);
my $result = $run->();
my $elapsed = clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $start;
printf("%.6f %d\n", $elapsed, $result);
