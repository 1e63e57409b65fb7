#!/usr/bin/env bash
# Builds the checked configuration (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test, then each fuzz target for 10 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)
cmake --preset checked
cmake --build --preset checked -j "$jobs"
ctest --preset checked -j "$jobs"
# Each fuzz target for a short fixed time (scripts/fuzz.sh runs them longer).
FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh 10
