#!/usr/bin/perl
# Turns the text of `ZEL_Client --help` (standard input) into the program's manual page (standard
# output), so that the page always says what the program itself says.
#
#   helptoman.pl VERSION HOME TRANSLATIONS_DIR < help.txt > ZEL_Client.1
#
# HOME is the home directory the help was produced under; it is written as "~" in the page.
# TRANSLATIONS_DIR is where the installed translations live, relative to the installation prefix.
use strict;
use warnings;

my ($version, $home, $translations) = @ARGV;
die "usage: $0 VERSION HOME TRANSLATIONS_DIR < help.txt\n" unless defined $translations;

my @lines = map { s/\r?\n\z//r } <STDIN>;

# Text for roff: backslashes and minus signs escaped, no line taken for a request.
sub esc
{
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/-/\\-/g;
    $text =~ s/^([.'])/\\&$1/;
    return $text;
}

sub bold { return '\fB' . esc($_[0]) . '\fR'; }

# Section headings are unindented upper-case lines ("SYNOPSIS:", "EXIT STATUS", ".INI-ONLY ...").
my (@order, %body);
my $current = 'TITLE';
push @order, $current;
for my $line (@lines) {
    if ($line =~ /^\.?[A-Z][A-Z .()\/-]*[A-Z)]:?$/ && $line !~ /[a-z]/) {
        ($current = $line) =~ s/:$//;
        push @order, $current;
        next;
    }
    push @{$body{$current}}, $line;
}

sub trimmed
{
    my @b = @{$body{$_[0]} // []};
    shift @b while @b && $b[0] =~ /^\s*$/;
    pop @b while @b && $b[-1] =~ /^\s*$/;
    return @b;
}

# Keeps the layout of an indented block (examples, synopsis).
sub literal
{
    my @out = ('.RS 2', '.nf');
    for my $l (@_) {
        my $t = $l;
        $t =~ s/^  //;
        push @out, $t eq '' ? '' : esc($t);
    }
    push @out, '.fi', '.RE';
    return @out;
}

# Blank-line separated paragraphs; "- item" lines become bullets.
sub paragraphs
{
    my @out;
    my $para = '';
    my $flush = sub {
        push @out, '.PP', esc($para) if $para ne '';
        $para = '';
    };
    for my $l (@_) {
        if ($l =~ /^\s*$/) {
            $flush->();
        } elsif ($l =~ /^\s+- (.*)$/) {
            $flush->();
            push @out, '.IP \(bu 2', esc($1);
        } else {
            (my $t = $l) =~ s/^\s+//;
            $para = $para eq '' ? $t : "$para $t";
        }
    }
    $flush->();
    return @out;
}

my (%files, %rendered);
my @out;
my ($name, $tagline) = ($lines[0] // '') =~ /^(\S+) - (.*)$/;
$name //= 'ZEL_Client';
$tagline //= 'ZEL Client';

push @out, ".\\\" Generated from the output of $name --help; edit the program, not this page.";
push @out, '.TH ' . esc(uc $name) . ' 1 "" ' . "\"ZEL Client $version\" \"User Commands\"";
push @out, '.nh', '.ad l';
push @out, '.SH NAME', esc("$name - $tagline, remote desktops of a virtual desktop infrastructure");

for my $section (@order) {
    next if $section eq 'TITLE';
    my @b = trimmed($section);
    my $o = $rendered{$section} = [];
    if ($section eq 'SYNOPSIS') {
        push @$o, '.SH SYNOPSIS', literal(@b);
    } elsif ($section eq 'DESCRIPTION') {
        my @kept;
        for my $l (@b) {
            if ($l =~ /^\s*(INI|Log) file location: (.*)$/) {
                $files{$1} = $2;
            } else {
                push @kept, $l;
            }
        }
        push @$o, '.SH DESCRIPTION', paragraphs(@kept);
    } elsif ($section eq 'EXAMPLES') {
        push @$o, '.SH EXAMPLES', literal(@b);
    } elsif ($section eq 'EXIT STATUS') {
        push @$o, '.SH "EXIT STATUS"';
        for my $l (@b) {
            if ($l =~ /^\s+(\d+)\s+(.*)$/) {
                push @$o, '.TP', bold($1), esc(ucfirst $2);
            } elsif ($l =~ /\S/) {
                (my $t = $l) =~ s/^\s+//;
                push @$o, '.PP', esc($t);
            }
        }
    } elsif ($section eq 'OPTIONS') {
        # Qt's option list: "  -h, --help   text" with the text continued on indented lines.
        push @$o, '.SH OPTIONS';
        my @options;
        for my $l (@b) {
            next if $l =~ /^(Usage|Options):/;
            if ($l =~ /^  (-\S.*?)(?:\s{2,}(.*))?$/) {
                push @options, [$1, $2 // ''];
            } elsif ($l =~ /^\s+(\S.*)$/ && @options) {
                $options[-1][1] .= ($options[-1][1] eq '' ? '' : ' ') . $1;
            }
        }
        for my $option (@options) {
            my ($names, $text) = @$option;
            my $tag = join ', ', map {
                my ($opt, $value) = /^(\S+)(?: (<.*>))?$/;
                $opt //= $_;
                bold($opt) . (defined $value ? ' \fI' . esc($value) . '\fR' : '');
            } split /, /, $names;
            push @$o, '.TP', $tag, esc($text);
        }
    } elsif ($section eq 'OPTIONS SYNTAX') {
        # "  - key: text" followed by "      form: syntax" lines.
        push @$o, '.SH "OPTIONS SYNTAX"';
        my $inEntry = 0;
        for my $l (@b) {
            if ($l =~ /^  - ([^:]+): (.*)$/) {
                push @$o, '.TP', bold($1), esc($2);
                $inEntry = 1;
            } elsif ($inEntry && $l =~ /^\s+(\S+): (.*)$/) {
                push @$o, '.br', esc("$1: ") . bold($2);
            } elsif ($l =~ /^\s+(\S.*)$/) {
                push @$o, '.PP', esc($1);
                $inEntry = 0;
            }
        }
    } elsif ($section =~ /^\.?INI-ONLY/) {
        (my $title = $section) =~ s/^\.//;
        push @$o, '.SH "' . esc($title) . '"';
        for my $l (@b) {
            if ($l =~ /^\s+Group (.*)$/) {
                push @$o, '.SS ' . esc("Group $1");
            } elsif ($l =~ /^\s+- ([^:]+): (.*)$/) {
                push @$o, '.TP', bold($1), esc($2);
            } elsif ($l =~ /^\s+\.ini: (.*)$/) {
                push @$o, '.br', bold($1);
            } elsif ($l =~ /^\s+(\S.*)$/) {
                push @$o, '.PP', esc($1);
            }
        }
    } else {
        push @$o, '.SH "' . esc($section) . '"', paragraphs(@b);
    }
}

# Every ZEL_ variable named in the option syntax, with the parameter's text.
my @variables;
my $text = '';
for my $l (@{$body{'OPTIONS SYNTAX'} // []}) {
    $text = $1 if $l =~ /^  - [^:]+: (.*)$/;
    push @variables, [$1, $text] if $l =~ /^\s+env: (ZEL_[A-Z0-9_]+)/;
}
my $env = $rendered{ENVIRONMENT} = [];
push @$env, '.SH ENVIRONMENT';
push @$env, '.PP', esc('Every connection parameter can be set by its ZEL_ variable (see OPTIONS SYNTAX); '
    . 'the settings file is read first, the environment overrides it, and a zelclient:// URI or the '
    . 'command line override both.');
for my $v (@variables) {
    push @$env, '.TP', bold($v->[0]), esc($v->[1]);
}
my @more = (
    ['DISPLAY', 'The X display that the main window and the remote desktops use. Help, version and the '
        . 'broker commands work without it.'],
    ['HOME', 'The home directory; the log file lives below it.'],
    ['XDG_CONFIG_HOME', 'Where the settings file is kept (default ~/.config).'],
    ['XDG_RUNTIME_DIR', 'Where the user\'s PulseAudio daemon is reached for compressed audio.'],
    ['ZEL_PULSE_MODULES_DIR', 'A directory of PulseAudio modules to use before the bundled ones.'],
    ['LANG, LC_ALL, LC_MESSAGES', 'The language of the program\'s messages, when a translation for it is installed.'],
);
for my $v (@more) {
    push @$env, '.TP', bold($v->[0]), esc($v->[1]);
}

sub homeless
{
    my ($path) = @_;
    $path =~ s/^\Q$home\E(?=\/|$)/~/ if $home ne '';
    return $path;
}

my $fil = $rendered{FILES} = [];
push @$fil, '.SH FILES';
push @$fil, '.TP', bold(homeless($files{INI})), esc('The settings file (INI format): the [Connection] group '
    . 'holds connection parameters, [UI] the window\'s settings, [SSL] the accepted server certificates.')
    if $files{INI};
push @$fil, '.TP', bold(homeless($files{Log})), esc('The log file; every run appends to it. '
    . 'Passwords, tokens and second factors are masked.')
    if $files{Log} && $files{Log} ne '(not set)';
push @$fil, '.TP', bold("<prefix>/$translations/ZEL_Client_<locale>.qm"),
    esc('Installed translations, found from the program\'s own directory <prefix>/bin (<prefix> is /usr '
        . 'for the Debian package). A directory i18n in the current directory or beside the program is '
        . 'searched first.');

push @{$rendered{"SEE ALSO"} = []}, '.SH "SEE ALSO"', '.BR nxproxy (1),', '.BR xfreerdp (1)';

# The usual order of a manual page; sections the page does not know follow the known ones.
my @known = ('SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'OPTIONS SYNTAX', grep({ /^\.?INI-ONLY/ } @order),
             'EXIT STATUS', 'ENVIRONMENT', 'FILES', 'EXAMPLES');
my %isKnown = map { $_ => 1 } @known, 'SEE ALSO', 'TITLE';
for my $section (@known, grep({ !$isKnown{$_} } @order), 'SEE ALSO') {
    push @out, @{$rendered{$section} // []};
}
print join("\n", @out), "\n";
