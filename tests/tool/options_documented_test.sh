#!/usr/bin/env bash
# Usage: options_documented_test.sh TOOLS_SOURCE_DIR COMMAND MANUAL_PAGE
#
# Every long option that the command's getopt_long tables declare (in any
# source file under TOOLS_SOURCE_DIR) must have an entry in --help, the
# command's own, merge's or compare's, and be described in the manual page: named
# somewhere but its synopsis, which lists every option without saying what
# any does, and its examples.
set -euo pipefail

tools=$1
command=$2
manual=$3

mapfile -t options < <(grep -rhoE --include='*.cpp' --include='*.h' \
  '\{"[a-z][a-z0-9-]*", *(no|required|optional)_argument' "$tools" |
  sed -E 's/^\{"([^"]*)".*/\1/' | sort -u)
# A table written another way must not make this test pass by finding
# nothing to check.
[ "${#options[@]}" -gt 0 ] || { echo "no getopt_long option table found under $tools" >&2; exit 1; }

help=$("$command" --help && "$command" merge --help && "$command" compare --help) || { echo "$command --help failed" >&2; exit 1; }
# The manual without its synopsis and examples, with groff's \- read as -.
described=$(awk '/^\.SH / { skip = ($0 ~ /^\.SH (SYNOPSIS|EXAMPLES)/) } !skip' "$manual" | sed 's/\\-/-/g')

missing=0
for option in "${options[@]}"; do
  # A help entry starts its line: "  -n, --runs=N ..." or "      --keep-all ...".
  if ! grep -qE -- "^ +(-[[:alnum:]], )?--$option([= ]|$)" <<<"$help"; then
    echo "--$option is not listed in --help" >&2
    missing=1
  fi
  # Not the start of a longer option: --keep is not found in --keep-all.
  if ! grep -qE -- "--$option([^[:alnum:]-]|$)" <<<"$described"; then
    echo "--$option is not described in $manual" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo "${#options[@]} long options, each in --help and in the manual page"
