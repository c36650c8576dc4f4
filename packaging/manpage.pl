#!/usr/bin/perl
# Writes the manual page of korvalen-cli from its --help, so that the page says what the
# program says. Usage: manpage.pl CLI SUMMARY DATE OUT  (writes OUT and OUT.gz)
#
# The help's layout is the page's: the "Использование:" line is the synopsis, the paragraphs
# before the first heading the description; a line "Heading:" after a blank line and before
# an indented one starts a section, a line indented by two spaces an entry (a term and,
# after two blanks, its text), deeper lines the entry's text. Any other line is running
# text of the section it is in.
use strict;
use warnings;
use utf8;

my ($cli, $summary, $date, $out) = @ARGV;
die "usage: manpage.pl CLI SUMMARY DATE OUT\n" unless defined $out;
utf8::decode($summary);

open(my $help_fh, '-|', $cli, '--help') or die "manpage.pl: cannot run $cli: $!\n";
binmode($help_fh, ':encoding(UTF-8)');
my @help = <$help_fh>;
close($help_fh) or die "manpage.pl: $cli --help failed\n";
chomp @help;
open(my $version_fh, '-|', $cli, '--version') or die "manpage.pl: cannot run $cli: $!\n";
binmode($version_fh, ':encoding(UTF-8)');
my $version = <$version_fh> // '';
close($version_fh) or die "manpage.pl: $cli --version failed\n";
chomp $version;

# Text as roff prints it: a backslash is \e, a hyphen a minus (options are typed with it),
# and a line that begins with a control character is protected.
sub text {
    my ($s) = @_;
    $s =~ s/\\/\\e/g;
    $s =~ s/-/\\-/g;
    $s =~ s/^([.'])/\\&$1/;
    return $s;
}

my @page = (
    qq(.TH KORVALEN\\-CLI 1 "$date" "$version" "Korvalen"),
    '.SH ИМЯ',
    'korvalen\-cli \- ' . text($summary),
);
my $state = 'start';    # start, prose (running text), entry (inside .TP)
my $pending_paragraph = 0;
for my $i (0 .. $#help) {
    my $line = $help[$i];
    my $next = $help[$i + 1] // '';
    if ($line =~ /^Использование:\s*(.*)$/) {
        push @page, '.SH ОБЗОР', text($1), '.SH ОПИСАНИЕ';
        $state = 'start';
    } elsif ($line =~ /^\s*$/) {
        $pending_paragraph = 1;
    } elsif ($line =~ /^\S.*:$/ && ($i == 0 || $help[$i - 1] eq '') && $next =~ /^  \S/) {
        push @page, '.SH ' . text(substr($line, 0, -1));
        $state = 'start';
        $pending_paragraph = 0;
    } elsif ($line =~ /^  (\S.*)$/) {
        my ($term, $body) = split /\s{2,}/, $1, 2;
        push @page, '.TP', text($term);
        push @page, text($body) if defined $body;
        $state = 'entry';
        $pending_paragraph = 0;
    } elsif ($line =~ /^\s{3,}(\S.*)$/) {
        push @page, text($1);
    } else {
        push @page, '.PP' if $state ne 'start' && ($pending_paragraph || $state eq 'entry');
        push @page, text($line);
        $state = 'prose';
        $pending_paragraph = 0;
    }
}
push @page, '.SH СМ. ТАКЖЕ', 'README.md (/usr/share/doc/korvalen/README.md).';

open(my $page_fh, '>:encoding(UTF-8)', $out) or die "manpage.pl: cannot write $out: $!\n";
print $page_fh "$_\n" for @page;
close($page_fh) or die "manpage.pl: cannot write $out: $!\n";
# gzip -n: no name or time stamp inside, the same page gives the same bytes.
system('gzip', '-9', '-n', '-f', '-k', $out) == 0 or die "manpage.pl: gzip failed\n";
