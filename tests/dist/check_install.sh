#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a scratch DESTDIR and checks that it lays out exactly the executables,
# the manual pages and the completion a distribution expects, and that the completion loads.
# A build without kestro-sim (KESTRO_BUILD_SIM=OFF) may install only kestro's own files.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /opt/kestro >/dev/null
root="$stage/opt/kestro"
commands=(kestro)
[ ! -e "$build/tools/sim/kestro-sim" ] || commands+=(kestro-sim)
expected=()
for command in "${commands[@]}"; do
    expected+=("bin/$command" "share/man/man1/$command.1" "share/bash-completion/completions/$command")
done
status=0
installed=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
if [ "$installed" != "$(printf '%s\n' "${expected[@]}" | sort)" ]; then
    echo "installed:"
    echo "$installed" | sed 's/^/  /'
    echo "expected:"
    printf '  %s\n' "${expected[@]}"
    status=1
fi
for command in "${commands[@]}"; do
    [ -x "$root/bin/$command" ] || { echo "not executable: bin/$command"; status=1; }
done
"$root/bin/kestro" -v 2>/dev/null || { echo "kestro does not run"; status=1; }
if [ -x "$root/bin/kestro-sim" ]; then
    "$root/bin/kestro-sim" --version >/dev/null || { echo "kestro-sim does not run"; status=1; }
fi

# Loaded by name, as bash-completion does, each file registers its own command.
for command in "${commands[@]}"; do
    registered=$(bash -c "source '$root/share/bash-completion/completions/$command' && complete -p $command") ||
        { echo "completion for $command does not load"; status=1; continue; }
    case $registered in
        *" $command") ;;
        *) echo "completion for $command registers: $registered"; status=1 ;;
    esac
done
exit $status
