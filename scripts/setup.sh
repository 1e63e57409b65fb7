#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Usage: scripts/setup.sh [--tests | --report]   (--tests adds what only the test suite uses; --report the browser
#        scripts/report_check.sh loads the HTML report in)
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libblas-dev liblapack-dev libgtest-dev libgmock-dev librsvg2-dev fonts-dejavu-core
      libbenchmark-dev libcli11-dev nlohmann-json3-dev librandom123-dev
      libfmt-dev)
if [[ "${1:-}" == "--tests" ]]; then
  pkgs+=(chromium poppler-utils libgsl-dev clang clang-format libclang-rt-14-dev libpcg-cpp-dev libmurmurhash-dev lld)
fi
if [[ "${1:-}" == "--report" ]]; then
  pkgs+=(chromium python3)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
