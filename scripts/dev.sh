#!/usr/bin/env bash
# Incremental developer build of a CMake preset in build/<preset>: DEV_PRESET=dev (the default: the module, the
# test-only extension and the C++ tests), asan (the same under AddressSanitizer + UndefinedBehaviorSanitizer) or
# bench. DEV_BUILD=name builds in build/name instead; DEV_TARGETS=... limits the targets.
# Afterwards: PYTHONPATH=build/dev/pkg VELOTRA_TEST_BUILD_DIR=build/dev .venv/py3.12/bin/python -m pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
venv=$(bash scripts/venv.sh "$(bash scripts/find-pythons.sh | sed -n 1p)")
preset=${DEV_PRESET:-dev}
dir=build/${DEV_BUILD:-$preset}
# Configured once, and again when the presets changed since (a build folder keeps its cache otherwise).
if [ ! -f "$dir/build.ninja" ] || [ CMakePresets.json -nt "$dir/CMakeCache.txt" ]; then
  "$venv/bin/cmake" --preset "$preset" -B "$dir" -DPython_EXECUTABLE="$PWD/$venv/bin/python" >/dev/null
fi
"$venv/bin/cmake" --build "$dir" -j "$(nproc)" ${DEV_TARGETS:+--target $DEV_TARGETS}
