#!/usr/bin/env bash
# Builds the benchmarks (optimised) in build/bench and runs each; every one prints its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
py=$(bash scripts/find-pythons.sh | sed -n 1p)
ver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv=.venv/py$ver
[ -x "$venv/bin/python" ] || { "$py" -m venv "$venv"; "$venv/bin/python" -m pip install -q -r scripts/requirements-test.txt; }
"$venv/bin/cmake" -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTRA_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" >/dev/null
"$venv/bin/cmake" --build build/bench -j "$(nproc)"
for b in build/bench/bench/*_bench; do [ -x "$b" ] && { echo "== $(basename "$b")"; "$b"; }; done
for b in bench/*_bench.py; do [ -f "$b" ] && { echo "== $(basename "$b")"; PYTHONPATH=build/bench/pkg "$venv/bin/python" "$b"; }; done
exit 0
