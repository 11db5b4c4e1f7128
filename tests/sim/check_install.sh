#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a scratch DESTDIR and checks that the executables, the manual pages
# and the completion land where a distribution expects them, and that the completion loads.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /opt/kestro >/dev/null
root="$stage/opt/kestro"
status=0
for f in bin/kestro bin/kestro-sim share/man/man1/kestro.1 share/man/man1/kestro-sim.1 \
         share/bash-completion/completions/kestro share/bash-completion/completions/kestro-sim; do
    [ -f "$root/$f" ] || { echo "missing: $f"; status=1; }
done
for f in bin/kestro bin/kestro-sim; do
    [ -x "$root/$f" ] || { echo "not executable: $f"; status=1; }
done
"$root/bin/kestro-sim" --version >/dev/null || { echo "kestro-sim does not run"; status=1; }

# Loaded by name, as bash-completion does, each file registers its own command.
for command in kestro kestro-sim; do
    registered=$(bash -c "source '$root/share/bash-completion/completions/$command' && complete -p $command") ||
        { echo "completion for $command does not load"; status=1; continue; }
    case $registered in
        *" $command") ;;
        *) echo "completion for $command registers: $registered"; status=1 ;;
    esac
done
exit $status
