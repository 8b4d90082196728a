#!/usr/bin/env bash
# Sets up, builds quietly (the build log is shown only when the build fails), and runs the main example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
echo "Building tarnwick in $root/build ..."
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
bash "$root/scripts/build.sh" "$root/build" >"$build_log" 2>&1 || { cat "$build_log" >&2; exit 1; }
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/examples/main.py" "$@"
