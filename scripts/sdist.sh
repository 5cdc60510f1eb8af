#!/usr/bin/env bash
# Builds the source distribution dist/velotra_sdk-VERSION.tar.gz (the tree without what .gitignore and
# pyproject.toml's sdist.exclude leave out). `pip install` builds it wherever the README's build packages are.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$(bash scripts/venv.sh "$(bash scripts/find-pythons.sh | sed -n 1p)")
mkdir -p dist
rm -f dist/velotra_sdk-*.tar.gz
"$venv/bin/python" -m build --sdist --no-isolation --outdir dist .
