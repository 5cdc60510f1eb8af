#!/usr/bin/env bash
# Usage: venv.sh PYTHON. Makes .venv/pyX.Y for PYTHON when it is missing, installs the build and test tools
# (scripts/requirements-test.txt) into it when any is missing, and prints the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$1
ver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv=.venv/py$ver
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv" >&2
# A venv made by an earlier `make install` holds the package only; a stamp records that the tools went in
# from this very list, so an edited list is installed again.
stamp=$venv/.requirements-test.txt
if ! cmp -s scripts/requirements-test.txt "$stamp" || [ ! -x "$venv/bin/cmake" ] || [ ! -x "$venv/bin/ninja" ]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r scripts/requirements-test.txt >&2
  cp scripts/requirements-test.txt "$stamp"
fi
echo "$venv"
