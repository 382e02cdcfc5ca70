#!/usr/bin/env bash
# A program's documents list exactly the options of its help: each option
# of the help is documented, and each option a document's options section
# describes exists.  Only that section's items count (the tags of a man
# page's OPTIONS section, the first column of the table under a Markdown
# "## Options"), not the options of other programs that texts quote.
#   options_docs_test.sh 'PROGRAM HELP-ARGUMENT...' DOCUMENT...
# The help may end with any status (pwd_changer -h 1 exits 255).  Under a
# cross build PWD_TEST_EMULATOR holds the emulator's command.
set -euo pipefail
read -r -a help_command <<<"$1"
shift
read -r -a emulator <<<"${PWD_TEST_EMULATOR:-}"

# The option names that start a word, sorted, each once.
names() { grep -oE -- '(^|[^A-Za-z0-9_-])-{1,2}[A-Za-z0-9][A-Za-z0-9_-]*' | grep -oE -- '-.*' | sort -u || true; }

# A help line "  -i [ --ini ] arg   ..." names options up to its first other
# word (the value, or a description after a single space).
in_help=$({ "${emulator[@]}" "${help_command[@]}" </dev/null 2>&1 || true; } | awk '/^  -/ {
    for (i = 1; i <= NF && ($i ~ /^-/ || $i == "[" || $i == "]"); ++i) print $i }' | names)
[[ -n $in_help ]] || { echo "FAIL: no option read from the help of ${help_command[0]}"; exit 1; }

failures=0
for document in "$@"; do
    if [[ $document == *.md ]]; then
        documented=$(awk '/^## / { inside = ($0 == "## Options"); next }
            inside && /^\|/ { split($0, cell, "|"); print cell[2] }' "$document" | names)
    else  # the line after each .TP of the OPTIONS section, "\-" read as "-"
        documented=$(awk '/^\.SH/ { inside = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
            inside && tag { print; tag = 0 } inside && /^\.TP/ { tag = 1 }' "$document" |
            sed 's/\\-/-/g; s/\\f[BIRP]//g' | names)
    fi
    for option in $(comm -23 <(echo "$in_help") <(echo "$documented")); do
        echo "FAIL: $(basename "$document") lacks $option, which the help lists"
        failures=$((failures + 1))
    done
    for option in $(comm -13 <(echo "$in_help") <(echo "$documented")); do
        echo "FAIL: $(basename "$document") describes $option, which the program lacks"
        failures=$((failures + 1))
    done
done
((failures == 0)) || exit 1
echo "$(wc -l <<<"$in_help") options of $(basename "${help_command[0]}"), each in $*"
