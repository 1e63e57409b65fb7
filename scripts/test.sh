#!/usr/bin/env bash
# Builds the checked configuration (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)
cmake --preset checked
cmake --build --preset checked -j "$jobs"
ctest --preset checked -j "$jobs"
