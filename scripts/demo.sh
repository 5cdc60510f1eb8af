#!/usr/bin/env bash
# Usage: demo.sh [AGENT COMMAND ...]. Installs the package into .venv/pyX.Y as `make install` does when it is
# missing there or older than the sources, then runs examples/demo_client.py against the agent command given,
# or against the bundled demo agent (examples/demo_agent.py).
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(bash scripts/find-pythons.sh | sed -n 1p)
ver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv=.venv/py$ver
installed=$("$venv/bin/python" -c 'import velotra_sdk._velotra_sdk as m; print(m.__file__)' 2>/dev/null || true)
if [ -z "$installed" ]; then
  echo "demo: velotra-sdk is not installed in $venv yet; building and installing it first" >&2
  bash scripts/install.sh >&2
elif [ -n "$(find src python CMakeLists.txt pyproject.toml -newer "$installed" -print -quit)" ]; then
  echo "demo: the sources changed since velotra-sdk was installed in $venv; building and installing it again" >&2
  bash scripts/install.sh >&2
fi
exec "$venv/bin/python" examples/demo_client.py "$@"
