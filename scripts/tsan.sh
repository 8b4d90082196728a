#!/usr/bin/env bash
# Runs the C++ tests under ThreadSanitizer. Slow: a developer tool, not part of CI.
#
#   bash scripts/tsan.sh [WORK_DIR] [test-binary arguments...]
#
# WORK_DIR (default build-tsan/) holds the project's TSan build. Exits non-zero on any TSan report.
# TSAN_OPTIONS from the environment is appended to the defaults, so it can override them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-tsan}
shift || true
mkdir -p "$work"
work=$(cd "$work" && pwd)

bash "$root/scripts/setup.sh"
build=$work/build-$(printf '%s' "$root" | md5sum | cut -c1-8)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_TSAN=ON >/dev/null
nice cmake --build "$build" -j"$(nproc)"

cd "$root"
start=$SECONDS
status=0
# die_after_fork=0: the tests fork after parallel work on purpose, and their children start threads.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 die_after_fork=0 ${TSAN_OPTIONS:-}" \
    "$build/tarnwick_tests" "$@" || status=$?
echo "Tests under ThreadSanitizer ran in $((SECONDS - start)) s; exit status $status"
exit "$status"
