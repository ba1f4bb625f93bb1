#!/usr/bin/perl
# Turns the text of `ZEL_Client --help` (standard input) into the program's bash completion
# (standard output): every option of the help is offered, so the completion follows the program.
#
#   helptocompletion.pl < help.txt > ZEL_Client
use strict;
use warnings;

my (@options, @withValue);
my $inList = 0;
while (my $line = <STDIN>) {
    $line =~ s/\r?\n\z//;
    if ($line =~ /^Options:/) {
        $inList = 1;
        next;
    }
    last if $inList && $line =~ /^\S/;
    next unless $inList && $line =~ /^  (-\S.*?)(?:\s{2,}.*)?$/;
    for my $name (split /, /, $1) {
        my ($option, $value) = $name =~ /^(\S+)(?: (<.*>))?$/;
        next unless defined $option;
        push @options, $option;
        push @withValue, $option if defined $value;
    }
}
die "no options found in the help text\n" unless @options;

# Values worth offering for some options; an option that is not in the help is left out.
my %choices = (
    '--vm-protocol' => 'nx rdp',
    '--connection-speed' => 'modem isdn adsl wan lan',
    '--dialog' => 'ok error yesno yesnosuspend panic pulldown quit',
    '--local' => '0 1',
);
my %directories = ('--shared-folders' => 1);
my %known = map { $_ => 1 } @options;

my @cases;
for my $option (sort grep { $known{$_} } keys %choices) {
    push @cases, "        $option)\n            COMPREPLY=(\$(compgen -W '$choices{$option}' -- \"\$cur\"))\n            return 0\n            ;;";
}
for my $option (sort grep { $known{$_} } keys %directories) {
    push @cases, "        $option)\n            compopt -o filenames 2>/dev/null\n"
        . "            local IFS=\$'\\n'\n            COMPREPLY=(\$(compgen -d -- \"\$cur\"))\n            return 0\n            ;;";
}
my @free = grep { !exists $choices{$_} && !exists $directories{$_} } @withValue;
push @cases, '        ' . join('|', @free) . ")\n            # a value of the user's choice\n            return 0\n            ;;" if @free;

my $cases = join("\n", @cases);
my $list = join(' ', @options);
print <<"END";
# bash completion for ZEL_Client, generated from its --help.
_ZEL_Client()
{
    local cur=\${COMP_WORDS[COMP_CWORD]}
    local prev=
    if [ "\$COMP_CWORD" -gt 0 ]; then
        prev=\${COMP_WORDS[COMP_CWORD-1]}
    fi
    COMPREPLY=()

    case \$prev in
$cases
    esac

    case \$cur in
        -*)
            COMPREPLY=(\$(compgen -W '$list' -- "\$cur"))
            ;;
    esac
    return 0
}
complete -F _ZEL_Client ZEL_Client
END
