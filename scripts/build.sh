#!/usr/bin/env bash
# Configures and builds into build/ (or $1), against Debian's Python, which has NumPy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
# The sanitizer builds make no module, so they name no Python.
python=(-DPython3_EXECUTABLE=/usr/bin/python3)
case " $* " in *" -DTARNWICK_SANITIZE=ON "* | *" -DTARNWICK_TSAN=ON "*) python=() ;; esac
cmake -S "$root" -B "$dir" -G Ninja "${python[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
