#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The uninstall target after a DESTDIR install: it refuses another DESTDIR (none included) and
# a manifest that is not the install's, and then removes the staged files and nothing else.
# The prefix stands for the real system: it holds files of the same names, which must stay.
#   uninstall_test.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
system=$scratch/system stage=$scratch/stage
status=0

DESTDIR="$stage" cmake --install "$build" --prefix "$system" >/dev/null || exit 1
mapfile -t files <"$build/install_manifest.txt"
for file in "${files[@]}"; do
  mkdir -p "$(dirname "$file")"
  echo system >"$file"
done
echo other >"$stage$system/bin/other"
cp "$build/install_manifest.txt" "$scratch/manifest"

uninstall() {
  cmake --build "$build" --target uninstall >"$scratch/log" 2>&1
}
# Every file of the system and of the stage is still there.
untouched() {
  local file
  for file in "${files[@]}"; do
    [ "$(cat "$file" 2>/dev/null)" = system ] || { echo "$1: $file of the system is gone or changed"; status=1; }
    [ -e "$stage$file" ] || { echo "$1: the staged $file is gone"; status=1; }
  done
}

for destdir in "" "$scratch/elsewhere" "$stage/usr"; do
  if DESTDIR=$destdir uninstall; then
    echo "uninstall with DESTDIR='$destdir' did not refuse"
    status=1
  fi
  untouched "DESTDIR='$destdir'"
done
# CMake wraps its messages.
[[ $(tr -s ' \n' '  ' <"$scratch/log") == *"The install was made with DESTDIR=$stage, this run has DESTDIR=$stage/usr; nothing removed"* ]] ||
  { echo "another DESTDIR, refused with:"; cat "$scratch/log"; status=1; }

echo "$system/etc/passwd" >>"$build/install_manifest.txt"
if DESTDIR=$stage uninstall; then
  echo "uninstall of a manifest that is not the install's did not refuse"
  status=1
fi
untouched "a manifest that is not the install's"
cp "$scratch/manifest" "$build/install_manifest.txt"

# The script the target runs, as root runs it after an install as root.
if ! DESTDIR=$stage/ cmake -P "$build/uninstall.cmake" >"$scratch/log" 2>&1; then
  echo "uninstall under the install's DESTDIR failed:"
  cat "$scratch/log"
  status=1
fi
left=$(cd "$stage" && find . ! -type d | sed 's|^\.||')
[ "$left" = "$system/bin/other" ] || { echo "left in the stage: $left"; status=1; }
for file in "${files[@]}"; do
  [ "$(cat "$file" 2>/dev/null)" = system ] || { echo "$file of the system is gone or changed"; status=1; }
done
if DESTDIR=$stage uninstall; then
  echo "a second uninstall did not refuse"
  status=1
fi
exit $status
