#!/usr/bin/env bash
# The HTML report in a real browser. Runs kov on examples/puromycin_graphs.kov (PLOTS=ALL, PROFILE and BOOTSTRAP on
# two BY groups), writes the HTML report and the JSON results, loads the report in headless Chromium and fails on any
# console message, on a graph missing from the page or out of the documented order; writes a full-page screenshot.
# Usage: scripts/report_check.sh [SCREENSHOT.png]   (default: docs/images/report-with-graphs.png)
#        KOV_REPORT_TILES=DIR also writes the page in pieces, for looking at it closely.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --report
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kov kovdorv
shot="$(realpath -m "${1:-docs/images/report-with-graphs.png}")"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
rc=0
build/release/cli/kov examples/puromycin_graphs.kov --out-dir "$out" --html "$out/report.html" \
  --json "$out/report.json" --listing "$out/listing.txt" --log "$out/log.txt" || rc=$?
if [[ $rc -ne 0 ]]; then
  cat "$out/log.txt" >&2
  echo "report_check: kov ended with exit status $rc" >&2
  exit 1
fi
tiles=()
[[ -n "${KOV_REPORT_TILES:-}" ]] && tiles=(--tiles "$KOV_REPORT_TILES")
python3 scripts/report_check.py "$out/report.html" "$out/report.json" "$shot" "${tiles[@]}"
