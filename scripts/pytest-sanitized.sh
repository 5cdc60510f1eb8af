#!/usr/bin/env bash
# Usage: pytest-sanitized.sh VENV BUILD_DIR [PYTEST_ARGS...]. Runs pytest with VENV's Python against the module
# and the test-only extension of BUILD_DIR, a build configured with -DVELOTRA_SANITIZE=ON. Fails on a test
# failure and on any sanitizer report, also one written by a child process or while a test captured stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$1 build=$(realpath "$2")
shift 2
logs=$build/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
# The interpreter is not linked against the sanitizer run times, so they are preloaded; libstdc++ with them,
# or ASan finds no __cxa_throw to intercept when the extension throws its first exception.
# detect_leaks=0: the interpreter keeps objects alive until exit by design.
# PYTHONMALLOC=malloc: objects come from malloc rather than Python's pools, so ASan sees a use after free.
env_=(PYTHONMALLOC=malloc
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan"
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
  PYTHONPATH="$build/pkg" VELOTRA_TEST_BUILD_DIR="$build" VELOTRA_RUN_SLOW=1 VELOTRA_SANITIZED=1)
# The venv holds an installed module too: make sure the sanitized one is the one imported.
env "${env_[@]}" "$venv/bin/python" -c 'import sys, velotra_sdk._velotra_sdk as m
sys.exit(None if m.__file__.startswith(sys.argv[1] + "/") else f"pytest-sanitized: {m.__file__} imported")' "$build"
# --capture=sys: pytest leaves descriptor 2 alone, so an UndefinedBehaviorSanitizer report (which ignores
# log_path when ASan is loaded) still reaches the terminal; halt_on_error makes it end the run.
status=0
env "${env_[@]}" "$venv/bin/python" "$@" --capture=sys || status=$?
if compgen -G "$logs/*" >/dev/null; then
  cat "$logs"/* >&2
  echo "pytest-sanitized: sanitizer reports above (in $logs)" >&2
  exit 1
fi
exit $status
