#!/usr/bin/env bash
# Builds the checked configuration (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test; then the concurrency tests (thread pool, optimiser runs on
# several threads, refit engine, PROFILE on 1, 2 and 8 threads) under
# ThreadSanitizer; then the whole-process tests of memory, which the
# sanitizers rule out (every allocation of a small run failed in turn through
# a preloaded operator new, runs under address-space limits), in an optimised
# build of only the command, the module, the preloaded library and their test
# program; and each fuzz target for 10 seconds. The layout of the sources is
# checked first (scripts/format_check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/format_check.sh
jobs=$(nproc)
cmake --preset checked
cmake --build --preset checked -j "$jobs"
ctest --preset checked -j "$jobs"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
# Each of these tests runs its kov processes in parallel itself.
cmake --preset process
cmake --build --preset process -j "$jobs"
ctest --preset process
# Each fuzz target for a short fixed time (scripts/fuzz.sh runs them longer).
FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh 10
