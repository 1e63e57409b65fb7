#!/usr/bin/env bash
# Builds kov and its module (release configuration) and runs kov on an example program: the listing on the
# standard output, the output data sets in example-output/ of the checkout (ignored by git; each run replaces them).
# The test command (scripts/test.sh) builds the rest: tests, benchmarks and the checked configurations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target kov kovdorv
build/release/cli/kov --version
out=example-output
build/release/cli/kov examples/first.kov --out-dir "$out"
echo "Output data sets written to $PWD/$out"
