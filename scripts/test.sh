#!/usr/bin/env bash
# Sets up, builds, and runs every test: C++ tests (plain and under ASan/UBSan), a benchmark smoke run, pytest last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/build.sh" "$root/build-asan" -DTARNWICK_SANITIZE=ON
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)")
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$(nproc)")
bench_log=$(mktemp)
"$root/build/tarnwick_bench" --benchmark_min_time=0.001 >"$bench_log" 2>&1 || { cat "$bench_log"; exit 1; }
rm -f "$bench_log"
cd "$root" && /usr/bin/python3 -m pytest -q tests
