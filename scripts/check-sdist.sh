#!/usr/bin/env bash
# Installs the source distribution the way a user's pip does, then runs the demo with it: a fresh virtual
# environment, the build in pip's isolated environment (build tools from the package index, the system packages
# that the README names), VELOTRA_WERROR at its default. Fails when the build treated warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
py=$(bash scripts/find-pythons.sh | sed -n 1p)
bash scripts/sdist.sh
sdist=$(ls dist/velotra_sdk-*.tar.gz)
out=build/sdist-check
rm -rf "$out"
"$py" -m venv "$out/venv"

echo "check-sdist: pip install $sdist into a fresh venv ($out/venv; a whole build, its log in $out/pip.log)"
# The build folder is placed where it outlives pip, to be read below; that changes nothing in the build.
# --no-cache-dir: pip keeps a wheel built from a named sdist and would install it again instead of building.
if ! "$out/venv/bin/python" -m pip install -v --no-cache-dir --disable-pip-version-check \
  -C build-dir="$root/$out/build" "$sdist" >"$out/pip.log" 2>&1; then
  tail -n 60 "$out/pip.log" >&2
  echo "check-sdist: pip install failed" >&2
  exit 1
fi
if ! grep -qx 'VELOTRA_WERROR:BOOL=OFF' "$out/build/CMakeCache.txt" || grep -q -e '-Werror\b' "$out/build/build.ninja"; then
  echo "check-sdist: the user's build treated warnings as errors" >&2
  exit 1
fi
version=$("$out/venv/bin/python" -c 'import velotra_sdk, importlib.metadata as md
assert velotra_sdk.__version__ == md.version("velotra-sdk"), velotra_sdk.__version__
print(velotra_sdk.__version__)')
# The demo drives the bundled agent through a whole session; run from elsewhere, it imports the installed package.
if ! (cd "$out" && venv/bin/python "$root/examples/demo_client.py" >demo.log 2>&1); then
  cat "$out/demo.log" >&2
  echo "check-sdist: the demo failed with the installed package" >&2
  exit 1
fi
echo "check-sdist: velotra-sdk $version built from $sdist with warnings allowed; the demo ran with it"
