#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks (all, or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
names=("$@")
if ((${#names[@]} == 0)); then
  for b in build/release/bench/bench_*; do names+=("$(basename "$b" | sed 's/^bench_//')"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "build/release/bench/bench_$n"
done
