#!/usr/bin/env bash
# The whole test run: system packages, one virtual environment per Python >= 3.12, the manylinux wheel built
# (as `make wheel`) and installed into each, the C++ unit tests (plain and under ASan/UBSan), pytest on every
# Python, the source distribution built and installed into a fresh virtual environment as a user's pip does it,
# then pytest once more on one Python against the module and the test-only extension built under ASan/UBSan,
# and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh
echo "== format and source lists"
bash scripts/check-format.sh
bash scripts/check-sources.sh
mapfile -t pythons < <(bash scripts/find-pythons.sh)
[ ${#pythons[@]} -gt 0 ] || exit 1  # find-pythons said why
echo "== Pythons: ${pythons[*]}"
# A matrix of one would pass unnoticed where a second version is at hand (CI machines carry pyenv's 3.12 and 3.13).
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions
if [ ${#pythons[@]} -lt 2 ] && compgen -G "$pyenv_versions/3.12*/bin/python3" >/dev/null &&
  compgen -G "$pyenv_versions/3.13*/bin/python3" >/dev/null; then
  echo "test: pyenv has Python 3.12 and 3.13 but only ${#pythons[@]} Python was found" >&2
  exit 1
fi

venvs=()
for py in "${pythons[@]}"; do
  venvs+=("$(bash scripts/venv.sh "$py")")
done
build_venv=${venvs[0]}

echo "== the wheel for users: built with $build_venv, repaired into a manylinux wheel"
# Warnings are errors here too: this build optimises further than the test builds, and GCC warns differently
# there. Its own build folder, so that this and `make install` (warnings allowed) do not reconfigure each other's.
bash scripts/wheel.sh -C cmake.define.VELOTRA_WERROR=ON -C build-dir=build/wheel-werror
wheel=$(ls dist/velotra_sdk-*-manylinux_*.whl)
for venv in "${venvs[@]}"; do
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
done

echo "== C++ unit tests"
cmake_=("$build_venv/bin/cmake")
"${cmake_[@]}" --preset dev -B build/test -DPython_EXECUTABLE="$root/$build_venv/bin/python" >/dev/null
"${cmake_[@]}" --build build/test -j "$jobs"
"$build_venv/bin/ctest" --test-dir build/test --output-on-failure -j "$jobs"

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
# One sanitized build serves both runs: the C++ tests, and the module with the test-only extension for pytest.
"${cmake_[@]}" --preset asan -DPython_EXECUTABLE="$root/$build_venv/bin/python" >/dev/null
"${cmake_[@]}" --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 "$build_venv/bin/ctest" --test-dir build/asan --output-on-failure -j "$jobs"

# -rs prints why each skipped test was skipped; the 30-second tests run once, in the sanitized run.
pytest_=(-m pytest -q -rs -p no:cacheprovider tests/python)
# VELOTRA_TEST_MANYLINUX=1: the module under test must be the repaired wheel's, or test_wheel.py fails.
for venv in "${venvs[@]}"; do
  echo "== pytest with $venv, module from $(basename "$wheel")"
  VELOTRA_TEST_MANYLINUX=1 VELOTRA_TEST_BUILD_DIR="$root/build/test" "$venv/bin/python" "${pytest_[@]}"
done

echo "== the source distribution, installed as a user's pip installs it"
bash scripts/check-sdist.sh

echo "== pytest with $build_venv, module under AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/pytest-sanitized.sh "$build_venv" build/asan "${pytest_[@]}"

# ---- fuzzing (kept last and apart) ----
echo "== fuzz targets, 60 seconds each, under AddressSanitizer + UndefinedBehaviorSanitizer"
FUZZ_SECONDS=60 CMAKE="$root/$build_venv/bin/cmake" bash scripts/fuzz.sh
