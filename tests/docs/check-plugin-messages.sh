#!/usr/bin/env bash
# Every line the ALSA plugin prints of its own (alsa/*.cpp: through alsa-lib's SNDERR, perror,
# and the worker's report) is a heading of the DIAGNOSTICS of its manual, docs/spifeed-alsa.7,
# word for word: each printf conversion of the code stands for whatever the manual puts there (a
# placeholder such as "path", or the value, as "400000"). A message changed, added or dropped in
# the code without its manual fails here, naming it.
#
#   check-plugin-messages.sh SOURCE_DIR
set -uo pipefail
root=${1:?usage: check-plugin-messages.sh SOURCE_DIR}
cd "$root" || exit 2

# The manual's DIAGNOSTICS as plain text, one paragraph's heading a line (a page wide enough that
# no heading wraps), each line without its indent.
headings=$(groff -man -Tascii -P-cbou -rLL=1000n docs/spifeed-alsa.7 |
    sed -n '/^DIAGNOSTICS/,/^[A-Z]/{/^       [^ ]/s/^ *//p}') || exit 2
[ -n "$headings" ] || { echo "docs/spifeed-alsa.7: no DIAGNOSTICS" >&2; exit 1; }

# The messages in the code: the string literals (joined where the code splits one) of each call,
# without a trailing newline, as extended regular expressions with a conversion as ".+".
messages=$(perl -0777 -ne '
    while (/\b(?:SNDERR|perror|report)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
        my $text = join "", ($1 =~ /"((?:[^"\\]|\\.)*)"/g);
        $text =~ s/\\n$//;
        $text =~ s/([][\\^\$.|?*+(){}])/\\$1/g;
        $text =~ s/%[a-z]+/.+/g;
        print "$text\n";
    }' alsa/*.cpp) || exit 2
[ -n "$messages" ] || { echo "alsa/: no messages found" >&2; exit 2; }

failures=0
while IFS= read -r message; do
    if ! grep -Eqx -- "$message" <<< "$headings"; then
        echo "alsa/ prints a line that docs/spifeed-alsa.7 does not give under DIAGNOSTICS: $message" >&2
        failures=$((failures + 1))
    fi
done <<< "$messages"
[ "$failures" -eq 0 ] || exit 1
echo "every one of the plugin's $(grep -c . <<< "$messages") messages is in its manual"
