#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project's version is the one the programs print and the manual pages carry.
#   version_test.sh VERSION SOURCE_DIR KESTRO [KESTRO_SIM]
set -uo pipefail
version=$1 source=$2 kestro=$3 sim=${4:-}
status=0
got=$("$kestro" -v 2>&1 >/dev/null | head -1)
[ "$got" = "kestro version $version - 02/04/2011" ] ||
    { echo "kestro -v: '$got', the project is $version"; status=1; }
if [ -n "$sim" ]; then
    got=$("$sim" --version)
    [ "$got" = "kestro-sim $version" ] || { echo "kestro-sim --version: '$got'"; status=1; }
fi
for page in "$source"/dist/*.1; do
    grep -q "^\.TH .* \"kestro $version\" " "$page" ||
        { echo "${page##*/}: $(head -1 "$page"), the project is $version"; status=1; }
done
exit $status
