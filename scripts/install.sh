#!/usr/bin/env bash
# Builds the package and installs it into .venv/pyX.Y (made with the first Python >= 3.12 found).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
py=$(bash scripts/find-pythons.sh | sed -n 1p)
ver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv=.venv/py$ver
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
# -v shows the build's progress (CMake, then one line per compiled file): the first build takes minutes.
echo "install: building velotra-sdk (C++; a few minutes the first time) and installing it into $venv"
"$venv/bin/python" -m pip install -v --disable-pip-version-check .
echo "installed into $venv: $venv/bin/python -c 'import velotra_sdk._velotra_sdk'"
