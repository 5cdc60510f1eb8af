#!/usr/bin/env bash
# The whole test run: system packages, one virtual environment per Python >= 3.12, the wheel built
# and installed into each, the C++ unit tests (plain and under ASan/UBSan), then pytest on every Python.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh
echo "== format"
bash scripts/check-format.sh
mapfile -t pythons < <(bash scripts/find-pythons.sh)

venvs=()
for py in "${pythons[@]}"; do
  venvs+=("$(bash scripts/venv.sh "$py")")
done
build_venv=${venvs[0]}

echo "== building the wheel with $build_venv"
rm -rf build/dist
"$build_venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w build/dist .
for venv in "${venvs[@]}"; do
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps build/dist/*.whl
done

echo "== C++ unit tests"
cmake_=("$build_venv/bin/cmake")
"${cmake_[@]}" -S . -B build/test -G Ninja -DVELOTRA_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$root/$build_venv/bin/python" >/dev/null
"${cmake_[@]}" --build build/test -j "$jobs"
"$build_venv/bin/ctest" --test-dir build/test --output-on-failure -j "$jobs"

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
"${cmake_[@]}" -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELOTRA_SANITIZE=ON \
  -DVELOTRA_BUILD_TESTS=ON -DVELOTRA_BUILD_MODULE=OFF >/dev/null
"${cmake_[@]}" --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 "$build_venv/bin/ctest" --test-dir build/asan --output-on-failure -j "$jobs"

for venv in "${venvs[@]}"; do
  echo "== pytest with $venv"
  VELOTRA_TEST_BUILD_DIR="$root/build/test" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
done
