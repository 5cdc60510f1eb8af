#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang 16, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for FUZZ_SECONDS seconds (default 60), FUZZ_JOBS targets at a time (default 3), on a corpus in
# build/fuzz/corpus seeded from tests/fixtures. An input that breaks a target is kept in
# build/fuzz/findings/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-3}
cmake_=${CMAKE:-cmake}
targets=(fuzz_json_reader fuzz_envelope fuzz_session_update fuzz_permission_request fuzz_control_line
  fuzz_line_splitter)

compiler=()
command -v clang++-16 >/dev/null || compiler=(-DCMAKE_CXX_COMPILER=clang++)
"$cmake_" --preset fuzz "${compiler[@]}" >/dev/null
"$cmake_" --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

out=build/fuzz
python3 tests/fuzz/seeds.py tests/fixtures "$out/corpus"

run_one() {
  local t=$1 dict=() status=0
  [ "$t" = fuzz_line_splitter ] || dict=(-dict="$root/tests/fuzz/json.dict")
  mkdir -p "$out/findings/$t"
  (cd "$out/findings/$t" &&
    "$root/$out/tests/fuzz/$t" "$root/$out/corpus/$t" "${dict[@]}" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 >"$root/$out/$t.log" 2>&1) || status=$?
  echo "$status" >"$out/$t.status"
}

running=0
for t in "${targets[@]}"; do
  rm -f "$out/$t.status"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$out/$t.status" 2>/dev/null)" = 0 ]; then status=ok; else status="FAILED (see $out/$t.log)"; failed+=("$t"); fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  printf '%-26s %12s runs in %ss  %s\n' "$t" "${runs:-?}" "$seconds" "$status"
done
[ ${#failed[@]} -eq 0 ]
