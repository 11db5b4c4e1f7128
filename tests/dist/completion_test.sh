#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Completes command lines with the bash completion as bash hands them over: '=' is a word of
# its own (it is in COMP_WORDBREAKS), so --baudrate=96 arrives as "--baudrate" "=" "96".
#   completion_test.sh COMPLETION_FILE with|without
# "with" loads bash-completion first, so the completion uses its _init_completion; "without"
# checks the completion's own fallback.
set -uo pipefail
file=$1 mode=$2
library=/usr/share/bash-completion/bash_completion
if [ "$mode" = with ] && [ ! -f "$library" ]; then
  echo "bash-completion is not installed ($library)"
  exit 77
fi

# Each case: the expected completions, then the words of the line; the last is completed.
cases=(
  "9600|kestro --baudrate = 96"
  "50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200|kestro --baudrate ="
  "110 115200|kestro --baud = 11"
  "even none odd|kestro -x --par ="
  "cr crlf crorlf|kestro --tx-nl = cr"
  "rtscts|kestro --flowcontrol = r"
  "9600|kestro --baudrate 96"
  "9600|kestro -b 96"
  "--parity|kestro --par"
  "random|kestro-sim --pattern = r"
  "115200|kestro-sim --baud = 11"
  "flood|kestro-sim fl"
)

failed=0
for case in "${cases[@]}"; do
  expected=${case%%|*} line=${case#*|}
  got=$(
    [ "$mode" = with ] && source "$library"
    source "$file"
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    # The line as typed: no blanks around the '='.
    COMP_LINE=${line// = /=} COMP_LINE=${COMP_LINE% =}
    [[ $line == *" =" ]] && COMP_LINE+="="
    COMP_POINT=${#COMP_LINE}
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -n | paste -sd ' '
  )
  if [ "$got" != "$(tr ' ' '\n' <<<"$expected" | sort -n | paste -sd ' ')" ]; then
    echo "'$line': expected '$expected', got '$got'"
    failed=1
  fi
done

# Where '=' is no word break the option comes back with its value.
got=$(
  [ "$mode" = with ] && source "$library"
  source "$file"
  COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
  COMP_WORDS=(kestro --parity=ev) COMP_CWORD=1 COMP_LINE="kestro --parity=ev" COMP_POINT=18
  _kestro kestro --parity=ev kestro
  echo "${COMPREPLY[*]}"
)
[ "$got" = "--parity=even" ] || { echo "'kestro --parity=ev' without '=' breaks: got '$got'"; failed=1; }
exit $failed
