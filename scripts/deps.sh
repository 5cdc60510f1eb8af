#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

boost_ok() {
  local h=/usr/include/boost/version.hpp
  [ -f "$h" ] && [ "$(sed -n 's/^#define BOOST_VERSION \([0-9]*\).*/\1/p' "$h")" -ge 108100 ]
}

wanted=(g++ make pkg-config nlohmann-json3-dev libsimdjson-dev libgtest-dev python3-venv python3-dev)
missing=()
for p in "${wanted[@]}"; do have "$p" || missing+=("$p"); done
boost_ok || missing+=(BOOST)
# The format check wants the clang-format that the tree was formatted with (16, Debian 12's), else the default.
command -v clang-format-16 >/dev/null || command -v clang-format >/dev/null || missing+=(FORMAT)
# The fuzz run builds with clang and links its libFuzzer (clang 16 on Debian 12; the default clang elsewhere).
{ have clang-16 && have libclang-rt-16-dev; } || { have clang && have libclang-rt-dev; } || missing+=(FUZZ)

[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
sudo_ apt-get update -qq
if printf '%s\n' "${missing[@]}" | grep -qx BOOST; then
  # Debian 12 ships 1.74 as its default; 1.81 is packaged beside it. Newer releases default to >= 1.81.
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then boost=libboost1.81-dev; else boost=libboost-dev; fi
  missing=("${missing[@]/BOOST/$boost}")
fi
if printf '%s\n' "${missing[@]}" | grep -qx FORMAT; then
  if apt-cache show clang-format-16 >/dev/null 2>&1; then fmt=clang-format-16; else fmt=clang-format; fi
  missing=("${missing[@]/FORMAT/$fmt}")
fi
if printf '%s\n' "${missing[@]}" | grep -qx FUZZ; then
  if apt-cache show clang-16 libclang-rt-16-dev >/dev/null 2>&1; then
    fuzz=(clang-16 libclang-rt-16-dev)
  else
    fuzz=(clang libclang-rt-dev)
  fi
  rest=()
  for p in "${missing[@]}"; do [ "$p" = FUZZ ] || rest+=("$p"); done
  missing=("${rest[@]}" "${fuzz[@]}")
fi
sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}"
boost_ok || { echo "deps: Boost >= 1.81 is required" >&2; exit 1; }
