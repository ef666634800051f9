#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter: PATH first, then pyenv's
# versions (newest patch release first), then the usual system locations.
set -euo pipefail

is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }

candidates=()
if command -v python3.13 >/dev/null 2>&1; then candidates+=("$(command -v python3.13)"); fi
pyenv_root="${PYENV_ROOT:-}"
if [ -z "$pyenv_root" ] && command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
[ -n "$pyenv_root" ] || pyenv_root="$HOME/.pyenv"
if [ -d "$pyenv_root/versions" ]; then
    while IFS= read -r v; do candidates+=("$pyenv_root/versions/$v/bin/python3.13"); done \
        < <(ls "$pyenv_root/versions" | grep -E '^3\.13\.[0-9]+$' | sort -t. -k3,3nr)
fi
candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)

for c in "${candidates[@]}"; do
    if [ -x "$c" ] && is_313 "$c"; then echo "$c"; exit 0; fi
done
echo "error: no CPython 3.13 interpreter found (looked on PATH, in pyenv's versions and in /usr)" >&2
exit 1
