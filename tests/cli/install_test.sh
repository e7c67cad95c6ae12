#!/usr/bin/env bash
# The installed t7: the program, a man page per verb made from its --help, and the bash
# completion, which completes verbs, subcommands and options from the installed program.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
BUILD=${1:?usage: install_test.sh BUILD_DIR}
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" --component Unspecified >/dev/null || fail "cmake --install"
[ -x "$PREFIX/bin/t7" ] || fail "no bin/t7"
"$PREFIX/bin/t7" --version | grep -q '^t7 [0-9]' || fail "t7 --version"
for page in t7 t7-connect t7-db t7-serve t7-line t7-demo t7-script; do
  file="$PREFIX/share/man/man1/$page.1"
  [ -s "$file" ] || fail "no man page $page.1"
  grep -q '^\.TH' "$file" || fail "$page.1 is not a man page"
done
grep -q 'linger' "$PREFIX/share/man/man1/t7-connect.1" || fail "t7-connect.1 lacks --linger"
grep -qi 't7-connect \\- open a link' "$PREFIX/share/man/man1/t7-connect.1" || fail "t7-connect.1 NAME"

COMPLETION="$PREFIX/share/bash-completion/completions/t7"
[ -s "$COMPLETION" ] || fail "no bash completion"
# complete WORDS...: what the completion offers for the last word, with t7 on PATH.
complete_words() {
  PATH="$PREFIX/bin:$PATH" bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _t7
    printf "%s\n" "${COMPREPLY[@]}"' _ "$COMPLETION" "$@"
}
complete_words t7 con | grep -qx connect || fail "t7 con<TAB>"
complete_words t7 db i | grep -qx init || fail "t7 db i<TAB>"
complete_words t7 connect --lin | grep -qx -- --linger || fail "t7 connect --lin<TAB>"
complete_words t7 serve --listen tcp-l | grep -qx tcp-listen: || fail "t7 serve --listen tcp-l<TAB>"

# offers WORDS...: the completion without t7 on PATH, from the program named as the first word.
T7="$PREFIX/bin/t7"
offers() {
  (cd "$PREFIX" && PATH=/usr/bin:/bin bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _t7
    printf "%s\n" "${COMPREPLY[@]}"' _ "$COMPLETION" "$@")
}
offers "$T7" con | grep -qx connect || fail "$T7 con<TAB> without t7 on PATH"
# Each case: the words, then what must be offered (+) or must not (-).
while IFS='|' read -r words mark expected; do
  [ -n "$words" ] || continue
  # shellcheck disable=SC2086
  got=$(offers "$T7" $words "")
  case $mark in
    +) printf '%s\n' "$got" | grep -qx -- "$expected" || fail "t7 $words <TAB> lacks $expected: $got" ;;
    -) printf '%s\n' "$got" | grep -qx -- "$expected" && fail "t7 $words <TAB> offers $expected" ;;
  esac
done <<'CASES'
connect|+|tcp:
serve --service|+|echo
serve --service|+|source
serve --service|-|bin
serve --listen|+|tcp-listen:
serve --listen|+|stdio
serve --listen|-|tcp:
serve --listen|-|exec:
serve --backend|+|exec:
line --listen|-|serial:
CASES
# Options that a verb refuses, though its help mentions them, are not offered.
while IFS='|' read -r words refused; do
  [ -n "$words" ] || continue
  # shellcheck disable=SC2086
  got=$(offers "$T7" $words --)
  printf '%s\n' "$got" | grep -qx -- "$refused" && fail "t7 $words --<TAB> offers $refused"
  printf '%s\n' "$got" | grep -q -- '^--' || fail "t7 $words --<TAB> offers no option: $got"
done <<'CASES'
db init|--init-flags
decode|--capture
decode|--log
CASES
echo ok