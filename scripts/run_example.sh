#!/usr/bin/env bash
# Sets up, builds, and runs the main example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/examples/main.py" "$@"
