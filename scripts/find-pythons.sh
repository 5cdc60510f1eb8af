#!/usr/bin/env bash
# Prints one interpreter per Python version >= 3.12 found on this machine (newest first is not
# promised; the first line is the one used to build). Exits 1 when there is none.
set -uo pipefail

candidates=()
for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin; do
  [ -x "$d/python3" ] && candidates+=("$d/python3")
done
for v in 12 13 14 15 16; do
  p=$(command -v "python3.$v" 2>/dev/null) && candidates+=("$p")
  [ -x "/usr/bin/python3.$v" ] && candidates+=("/usr/bin/python3.$v")
  [ -x "/usr/local/bin/python3.$v" ] && candidates+=("/usr/local/bin/python3.$v")
done
p=$(command -v python3 2>/dev/null) && candidates+=("$p")

declare -A seen=()
found=0
for c in "${candidates[@]}"; do
  ver=$("$c" -c 'import sys, venv; v = sys.version_info; print(f"{v[0]}.{v[1]}" if v >= (3, 12) and not hasattr(sys, "pypy_version_info") else "")' 2>/dev/null) || continue
  [ -n "$ver" ] || continue
  [ -n "${seen[$ver]:-}" ] && continue
  seen[$ver]=1
  echo "$c"
  found=1
done
[ $found = 1 ] || { echo "find-pythons: no CPython >= 3.12 with venv found (install one, e.g. with pyenv)" >&2; exit 1; }
