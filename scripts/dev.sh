#!/usr/bin/env bash
# Incremental developer build: the module, the test-only extension and the C++ tests in build/${DEV_BUILD:-dev}.
# Afterwards: PYTHONPATH=build/dev/pkg VELOTRA_TEST_BUILD_DIR=build/dev .venv/py3.12/bin/python -m pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
venv=$(bash scripts/venv.sh "$(bash scripts/find-pythons.sh | sed -n 1p)")
dir=build/${DEV_BUILD:-dev}
[ -f "$dir/build.ninja" ] || "$venv/bin/cmake" -S . -B "$dir" -G Ninja -DVELOTRA_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" ${DEV_CMAKE_ARGS:-} >/dev/null
"$venv/bin/cmake" --build "$dir" -j "$(nproc)" ${DEV_TARGETS:+--target $DEV_TARGETS}
