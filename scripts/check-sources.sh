#!/usr/bin/env bash
# Fails when a C++ source under src/ is in no source list of the CMakeLists.txt nearest to it. The libraries
# name their sources; a file left out of a list would show only where its symbols are first needed (for the
# module, at import).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard 'src/*.cpp')
unlisted=0
for f in "${files[@]}"; do
  d=$(dirname "$f")
  while [ ! -f "$d/CMakeLists.txt" ]; do d=$(dirname "$d"); done
  rel=${f#"$d"/}
  if ! grep -qE "(^|[[:space:](])${rel//./\\.}([[:space:])]|$)" "$d/CMakeLists.txt"; then
    echo "check-sources: $f is not listed in $d/CMakeLists.txt" >&2
    unlisted=1
  fi
done
[ $unlisted = 0 ] || exit 1
echo "check-sources: ${#files[@]} sources listed"
