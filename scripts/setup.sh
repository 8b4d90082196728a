#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; only what is missing, so a second run is quick.
set -euo pipefail
packages=(g++ cmake ninja-build python3-dev python3-numpy python3-pytest libeigen3-dev
          nlohmann-json3-dev tao-pegtl-dev libfmt-dev libgtest-dev libbenchmark-dev strace)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
