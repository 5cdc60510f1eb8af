#!/usr/bin/env bash
# Fails when any C++ file of the tree differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-16 || command -v clang-format) || { echo "check-format: clang-format not found" >&2; exit 1; }
mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.hpp' '*.h')
"$fmt" --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted"
