#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Completes command lines with the bash completion as bash hands them over: '=' is a word of
# its own (it is in COMP_WORDBREAKS), so --baudrate=96 arrives as "--baudrate" "=" "96".
#   completion_test.sh COMPLETION_FILE with|without
# "with" loads bash-completion first, so the completion uses its _init_completion; "without"
# checks the completion's own fallback. The device argument is completed against a /dev of
# its own, a tmpfs in a private mount namespace; where none can be made, those cases are
# skipped and so is the test (status 77) once the others pass.
set -uo pipefail
file=$(realpath "$1") mode=$2
library=/usr/share/bash-completion/bash_completion
if [ "$mode" = with ] && [ ! -f "$library" ]; then
  echo "bash-completion is not installed ($library)"
  exit 77
fi
if [ -z "${KESTRO_COMPLETION_OWN_DEV:-}" ] && unshare -rm true 2>/dev/null; then
  exec unshare -rm env KESTRO_COMPLETION_OWN_DEV=1 "$0" "$file" "$mode"
fi

# The completions of the line, sorted on one line. Its words are separated by blanks; the
# last is the one completed.
complete_line() {
  local line=$1 function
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
}

failed=0
# Each case: the expected completions, then the words of the line.
check() {
  local case expected line got
  for case in "$@"; do
    expected=${case%%|*} line=${case#*|}
    got=$(complete_line "$line")
    if [ "$got" != "$(tr ' ' '\n' <<<"$expected" | sort -n | paste -sd ' ')" ]; then
      echo "'$line': expected '$expected', got '$got'"
      failed=1
    fi
  done
}

check \
  "9600|kestro --baudrate = 96" \
  "50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200|kestro --baudrate =" \
  "110 115200|kestro --baud = 11" \
  "even none odd|kestro -x --par =" \
  "cr crlf crorlf|kestro --tx-nl = cr" \
  "rtscts|kestro --flowcontrol = r" \
  "9600|kestro --baudrate 96" \
  "9600|kestro -b 96" \
  "--parity|kestro --par" \
  "random|kestro-sim --pattern = r" \
  "115200|kestro-sim --baud = 11" \
  "flood|kestro-sim fl"

# Raw receive newlines only for line mode, however -s is written; an option's argument that
# reads like -s is not it.
check \
  "raw none cr lf crlf crorlf|kestro --tx-nl =" \
  "none cr lf crlf crorlf|kestro --rx-nl =" \
  "none cr lf crlf crorlf|kestro -x --rx-nl " \
  "raw none cr lf crlf crorlf|kestro -s --rx-nl =" \
  "raw|kestro --stdin --rx-nl = r" \
  "raw|kestro /dev/ttyS0 --std --rx-nl r" \
  "raw|kestro -xs --rx-nl = r" \
  "|kestro -b -s --rx-nl r" \
  "|kestro --parity = -s --rx-nl r" \
  "|kestro -p-s --rx-nl r"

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

if [ -z "${KESTRO_COMPLETION_OWN_DEV:-}" ]; then
  echo "no private mount namespace here (unshare -rm): the device cases are skipped"
  ((failed)) && exit 1
  exit 77
fi
mount -t tmpfs tmpfs /dev || exit 1
mkdir -p /dev/serial/by-id /dev/pts
touch /dev/{tty,tty0,tty1,tty63,ttyS0,ttyS1,ttyUSB0,ttyACM0,ttymxc1,ttyAMA0,ttyO2,null,console}
ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0
# The files to complete in the current directory; TMPDIR is left as it was found.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch ttySIM0 notes.txt
mkdir boards
serial="/dev/ttyS0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyACM0 /dev/ttyAMA0 /dev/ttymxc1 /dev/ttyO2"
check \
  "$serial /dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0|kestro " \
  "$serial /dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0|kestro -b 115200 -s " \
  "$serial|kestro /dev/tty" \
  "/dev/ttyUSB0|kestro -x /dev/ttyU" \
  "/dev/tty63|kestro /dev/tty6" \
  "/dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0|kestro /dev/serial/by-id/" \
  "ttySIM0|kestro tty" \
  "boards|kestro bo" \
  "rfc2217://|kestro -s rf" \
  "rfc2217://|kestro rfc2217"
rm /dev/tty[A-Za-z]* /dev/serial/by-id/*
# Without a serial device, the current directory's files.
check "boards notes.txt ttySIM0|kestro "
exit $failed
