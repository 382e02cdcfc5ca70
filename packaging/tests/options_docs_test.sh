#!/usr/bin/env bash
# A program's documents list exactly the options of its own help: each
# option of the help is documented, and each option a document's options
# section describes exists.  Only the items of those sections count (the
# tags of the man page's OPTIONS section, the first column of the table
# under a Markdown "## Options" heading), so the options of other programs
# that their texts quote do not.
#   options_docs_test.sh 'PROGRAM HELP-ARGUMENT...' DOCUMENT...
# The help command is split into words; it may exit non-zero after printing
# the help (pwd_changer -h 1 exits 255).  A document is a man page source
# (*.in or a section number as suffix) or a Markdown file (*.md).  Under a
# cross build PWD_TEST_EMULATOR holds the emulator's command, put before the
# program.
set -euo pipefail
read -r -a help_command <<<"$1"
shift
read -r -a emulator <<<"${PWD_TEST_EMULATOR:-}"

# The option names at the start of each word in standard input, one a line,
# sorted, each once.
option_names() {
    grep -oE -- '(^|[^A-Za-z0-9_-])-{1,2}[A-Za-z0-9][A-Za-z0-9_-]*' | grep -oE -- '-.*' | sort -u
}

# The help's option lines start with two spaces and the option; the names
# go on ("-i [ --ini ] arg") until the first word that is none (the value
# or, on a long option, the description that follows after one space).
help_options() {
    awk '/^  -/ {
        for (i = 1; i <= NF; ++i) {
            if ($i == "[" || $i == "]") continue
            if ($i !~ /^-/) break
            print $i
        }
    }' | option_names
}

# The first line of each .TP item in the OPTIONS section, "\-" read as "-".
man_options() {
    awk '/^\.SH/ { section = $0; next }
         section ~ /^\.SH "?OPTIONS"?$/ && tag { print; tag = 0; next }
         section ~ /^\.SH "?OPTIONS"?$/ && /^\.TP/ { tag = 1 }' "$1" |
        sed 's/\\-/-/g; s/\\f[BIRP]//g' | option_names
}

# The first cell of each table row under "## Options", up to the next
# heading of that level.
markdown_options() {
    awk '/^## / { inside = ($0 == "## Options"); next }
         inside && /^\|/ { split($0, cell, "|"); print cell[2] }' "$1" | option_names
}

help=$("${emulator[@]}" "${help_command[@]}" </dev/null 2>&1 || true)
program=$(basename "${help_command[0]}")
in_help=$(help_options <<<"$help")
if [[ -z $in_help ]]; then
    printf 'FAIL: no option read from the help of %s:\n%s\n' "$program" "$help"
    exit 1
fi

failures=0
for document in "$@"; do
    case $document in
        *.md) documented=$(markdown_options "$document") ;;
        *) documented=$(man_options "$document") ;;
    esac
    name=$(basename "$document")
    if [[ -z $documented ]]; then
        echo "FAIL: $name: no options section with options found"
        failures=$((failures + 1))
        continue
    fi
    while read -r option; do
        echo "FAIL: $name lacks $option, which the help of $program lists"
        failures=$((failures + 1))
    done < <(comm -23 <(printf '%s\n' "$in_help") <(printf '%s\n' "$documented"))
    while read -r option; do
        echo "FAIL: $name describes $option, which $program does not have"
        failures=$((failures + 1))
    done < <(comm -13 <(printf '%s\n' "$in_help") <(printf '%s\n' "$documented"))
done
if ((failures)); then
    exit 1
fi
echo "$program: $(wc -l <<<"$in_help") options, each in $*"
