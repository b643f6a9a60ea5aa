#!/usr/bin/perl
# Prints the body of kFolds in case_fold.cpp: every non-ASCII code point that lies in a
# case-folding orbit of two or more (simple folding: status C and S), paired with the
# smallest member of its orbit, sorted by code point. Uses the Unicode data that comes
# with perl:  perl platform/json/gen_case_fold.pl
use strict;
use warnings;
use Unicode::UCD qw(all_casefolds);

my $all = all_casefolds();
my %members;    # fold target -> code points folding to it
for my $cp (keys %$all) {
    my $entry = $all->{$cp};
    next unless $entry->{status} eq 'C' || $entry->{status} eq 'S';
    push @{ $members{ hex $entry->{simple} } }, $cp;
}
my @pairs;
for my $target (keys %members) {
    my %orbit = map { $_ => 1 } ($target, @{ $members{$target} });
    my @sorted = sort { $a <=> $b } keys %orbit;
    push @pairs, map { [$_, $sorted[0]] } grep { $_ != $sorted[0] && $_ >= 0x80 } @sorted;
}
@pairs = sort { $a->[0] <=> $b->[0] } @pairs;
for my $i (0 .. $#pairs) {
    print $i % 4 == 0 ? '    ' : ' ';
    printf '{0x%04X, 0x%04X},', @{ $pairs[$i] };
    print "\n" if $i % 4 == 3 || $i == $#pairs;
}
