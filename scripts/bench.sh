#!/usr/bin/env bash
# Builds the benchmarks (optimised) in build/bench and runs each; every one prints its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
venv=$(bash scripts/venv.sh "$(bash scripts/find-pythons.sh | sed -n 1p)")
"$venv/bin/cmake" --preset bench -DPython_EXECUTABLE="$PWD/$venv/bin/python" >/dev/null
"$venv/bin/cmake" --build build/bench -j "$(nproc)"
# The C++ benchmarks compare with Python's json.loads in a child process of this interpreter.
export BENCH_PYTHON="$PWD/$venv/bin/python"
for b in build/bench/bench/*_bench; do [ -x "$b" ] && { echo "== $(basename "$b")"; "$b"; }; done
for b in bench/*_bench.py; do [ -f "$b" ] && { echo "== $(basename "$b")"; PYTHONPATH=build/bench/pkg "$venv/bin/python" "$b"; }; done
exit 0
