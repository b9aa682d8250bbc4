#!/usr/bin/env bash
# The options a program's --help names and those its manual page names are the same: for each
# PROGRAM=PAGE pair, every --option of one is in the other. Usage:
#   check_man_options.sh PROGRAM=PAGE...
set -euo pipefail

options_of_help() { # PROGRAM
  QT_QPA_PLATFORM=offscreen "$1" --help 2>&1 | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}
options_of_page() { # PAGE: roff's \- is a hyphen, \fB ... \fR a change of font
  sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f(..//g' "$1" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

status=0
for pair in "$@"; do
  program=${pair%%=*}
  page=${pair#*=}
  help=$(options_of_help "$program")
  [ -n "$help" ] || { echo "$program --help names no option" >&2; status=1; continue; }
  man=$(options_of_page "$page")
  only_help=$(comm -23 <(echo "$help") <(echo "$man") | tr '\n' ' ')
  only_man=$(comm -13 <(echo "$help") <(echo "$man") | tr '\n' ' ')
  if [ -n "$only_help" ]; then
    echo "$(basename "$program"): in --help but not in $(basename "$page"): $only_help" >&2
    status=1
  fi
  if [ -n "$only_man" ]; then
    echo "$(basename "$program"): in $(basename "$page") but not in --help: $only_man" >&2
    status=1
  fi
  [ -n "$only_help$only_man" ] ||
    echo "$(basename "$program"): $(echo "$help" | wc -l) options, the same in --help and $(basename "$page")"
done
exit "$status"
