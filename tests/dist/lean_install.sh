#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A board image's build: no tests and no simulator. Builds it in WORK_DIR and checks that its
# install holds kestro's own files and nothing else.
#   lean_install.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
cmake -S "$source" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKESTRO_BUILD_SIM=OFF >/dev/null
cmake --build "$work" -j 2 >/dev/null
if [ -e "$work/tools/sim" ]; then
    echo "kestro-sim was configured or built in $work/tools/sim"
    exit 1
fi
"$(dirname "$0")/check_install.sh" "$work"
