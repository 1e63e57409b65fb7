#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, ASan+UBSan) and runs
# each for a fixed time.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   targets: csv statement program
#                                                (default: 60 seconds each, all)
# Environment: FUZZ_JOBS (parallel jobs per target, default 1), FUZZ_FORK=1
# to keep going after a finding (long unattended runs).
# Inputs that add coverage stay in build/fuzz/corpus/TARGET; findings are
# written to build/fuzz/findings/TARGET/ (crash-*, timeout-*, oom-*). Copy each
# finding into fuzz/findings/TARGET/ once fixed: the test suite replays them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(csv statement program)
scripts/setup.sh --tests
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/#/fuzz_}"
status=0
for t in "${targets[@]}"; do
  seeds=build/fuzz/seeds/$t corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  rm -rf "$seeds"
  mkdir -p "$seeds" "$corpus" "$findings"
  cp fuzz/corpus/"$t"/* "$seeds"/
  cp fuzz/findings/"$t"/* "$seeds"/ 2> /dev/null || true
  case $t in
    csv) cp examples/*.csv module/e2e/*/*.csv "$seeds"/ ;;
    *) cp examples/*.kov "$seeds"/ ;;
  esac
  extra=()
  [[ "${FUZZ_FORK:-0}" == 1 ]] && extra=(-fork="${FUZZ_JOBS:-1}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  [[ "${FUZZ_FORK:-0}" != 1 && "${FUZZ_JOBS:-1}" != 1 ]] && extra=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
  echo "== fuzz_$t: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings"/ "${extra[@]}" "$corpus" "$seeds"; then
    echo "fuzz_$t: finding in $findings" >&2
    status=1
  fi
done
exit $status
