#!/usr/bin/env bash
# Builds the release configuration and runs kov on an example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
build/release/cli/kov --version
out="$(mktemp -d)"
build/release/cli/kov examples/misra1a.kov --out-dir "$out"
echo "OUTEST= data set written to $out"
