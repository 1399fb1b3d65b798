#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md must lead somewhere: the file it names exists,
# and a #part of another Markdown file (or of the same one) is one of its headings, as the
# GitHub renderer makes anchors of them. A path to a Markdown file in inline code (`docs/x.md`)
# counts as a link too; a bare name (`x.md`) does not. Links inside fenced code blocks are text, not links.
#
#   check-links.sh SOURCE_DIR
set -uo pipefail
root=${1:?usage: check-links.sh SOURCE_DIR}
cd "$root" || exit 2

# The file's text outside fenced code blocks.
prose() {
    awk '/^[[:space:]]*```/ { fenced = !fenced; next } !fenced' "$1"
}

# The anchors of a Markdown file's headings: lower case, punctuation dropped, blanks to hyphens;
# a repeated heading gets -1, -2 and so on.
anchors() {
    prose "$1" | sed -n 's/^#\{1,6\}[[:space:]]\{1,\}//p' |
        sed -e 's/[[:space:]]*#*[[:space:]]*$//' |
        tr '[:upper:]' '[:lower:]' |
        sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g' |
        awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

failures=0
fail() {
    echo "$1: $2" >&2
    failures=$((failures + 1))
}

# One link target from file: a path relative to the file's folder, an optional #anchor.
check() {
    local file=$1 target=$2 dir path anchor
    dir=$(dirname "$file")
    path=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    local resolved=$file
    if [[ -n $path ]]; then
        resolved=$dir/$path
        if [[ ! -e $resolved ]]; then
            fail "$file" "'$target' leads nowhere ($resolved does not exist)"
            return
        fi
    fi
    if [[ -n $anchor && $resolved == *.md ]] && ! anchors "$resolved" | grep -qxF -- "$anchor"; then
        fail "$file" "'$target': $resolved has no heading for #$anchor"
    fi
}

for file in README.md docs/*.md; do
    [[ -f $file ]] || continue
    # [text](target) and [text](target "title"), but not scheme://, mailto: or the like.
    while IFS= read -r target; do
        [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue
        check "$file" "$target"
    done < <(prose "$file" | grep -o '\]([^)[:space:]]*' | sed 's/^](//')
    # `some/file.md` in inline code: relative to the file's folder or to the top of the tree.
    while IFS= read -r named; do
        [[ -e $(dirname "$file")/$named || -e $named ]] || fail "$file" "\`$named\` names a file that does not exist"
    done < <(prose "$file" | grep -o '`[A-Za-z0-9_.-]*/[A-Za-z0-9_./-]*\.md`' | tr -d '`')
done

if ((failures > 0)); then
    echo "$failures broken link(s)" >&2
    exit 1
fi
echo "every relative link resolves"
