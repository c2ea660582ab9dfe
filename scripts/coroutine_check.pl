#!/usr/bin/perl
# Rejects the coroutine construct gcc 12 compiles wrongly, in the C++
# sources given (or every .cpp and .h below backend, shell, bench and fuzz):
# a lambda that captures anything by value made inside a co_await
# expression. gcc destroys such a lambda twice, and with it what it owns
# (a double free once a capture owns memory). Capture by reference what
# lives in the coroutine's frame instead.
# Prints each place as file:line and exits 1 when there is one.
use strict;
use warnings;
use File::Find;

my @files = @ARGV;
if (!@files) {
  find(sub { push @files, $File::Find::name if /\.(cpp|h)$/ && $File::Find::name !~ m{/(build[^/]*|node_modules)/} },
       grep { -d } qw(backend shell bench fuzz));
}

my $found = 0;
for my $file (sort @files) {
  open(my $fh, '<', $file) or die "$file: $!\n";
  local $/;
  my $text = <$fh>;
  close $fh;
  # Comments, strings and character literals become blanks of the same
  # length and lines, so that offsets still give line numbers.
  $text =~ s{(//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')}{ (my $b = $1) =~ s/[^\n]/ /g; $b }gse;
  while ($text =~ /\bco_await\b/g) {
    my $start = $-[0];
    my $expr = expression($text, $+[0]);
    my $line = 1 + (substr($text, 0, $start) =~ tr/\n//);
    if (ownsCaptures($expr)) {
      print "$file:$line: a lambda with captures by value inside a co_await expression; capture by reference and keep the object in the coroutine\n";
      $found = 1;
    }
  }
}
exit $found;

# expression gives the text from pos to the end of the co_await's operand:
# the first ; , ) ] or } outside the brackets opened after pos.
sub expression {
  my ($text, $pos) = @_;
  my $depth = 0;
  for (my $i = $pos; $i < length $text; $i++) {
    my $c = substr($text, $i, 1);
    if ($c =~ /[(\[{]/) { $depth++ }
    elsif ($c =~ /[)\]}]/) { return substr($text, $pos, $i - $pos) if $depth == 0; $depth-- }
    elsif (($c eq ';' || $c eq ',') && $depth == 0) { return substr($text, $pos, $i - $pos) }
  }
  return substr($text, $pos);
}

# ownsCaptures tells whether expr makes a lambda with a capture other than
# by reference or of this.
sub ownsCaptures {
  my ($expr) = @_;
  while ($expr =~ /\[([^\[\]]*)\]\s*(?=\(|\{|mutable\b|->)/g) {
    my $captures = $1;
    # After a name or a closing bracket it is a subscript, unless the name
    # is a keyword that an expression follows.
    my ($before) = substr($expr, 0, $-[0]) =~ /(\w+|\S)\s*$/;
    next if defined $before && $before =~ /^(\w+|[\])])$/ && $before !~ /^(return|co_return|co_yield|co_await)$/;
    for my $cap (split /,/, $captures) {
      $cap =~ s/^\s+|\s+$//g;
      next if $cap eq '' || $cap eq 'this' || $cap =~ /^&/;
      return 1;
    }
  }
  return 0;
}
