#!/usr/bin/env bash
# Fails when a C++ source under src/ is in no source list of the CMakeLists.txt files under src/. The libraries
# name their sources (relative to the CMakeLists.txt that names them); a file left out of every list would show
# only where its symbols are first needed (for the module, at import).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A listed=()
while IFS= read -r cmake; do
  d=$(dirname "$cmake")
  while IFS= read -r name; do
    listed[$(realpath -m --relative-to=. "$d/$name")]=1
  done < <(grep -oE '[^[:space:]()"]+\.cpp' "$cmake" || true)
done < <(git ls-files -co --exclude-standard 'src/*CMakeLists.txt')
mapfile -t files < <(git ls-files -co --exclude-standard 'src/*.cpp')
unlisted=0
for f in "${files[@]}"; do
  if [ -z "${listed[$f]:-}" ]; then
    echo "check-sources: $f is in no source list of the CMakeLists.txt files under src/" >&2
    unlisted=1
  fi
done
[ $unlisted = 0 ] || exit 1
echo "check-sources: ${#files[@]} sources listed"
