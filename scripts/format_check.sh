#!/usr/bin/env bash
# Checks that every C++ source of the tree is laid out as .clang-format says
# (clang-format from Debian 12, version 14). With --fix it rewrites the files
# that differ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# The reference generators of scripts/rng_reference are kept as they were published, and the small
# trees of tests/layout only show includes.
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' ':!:scripts/rng_reference/*' ':!:tests/layout/*')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/kov-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/kov-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f /tmp/kov-format.$$
  echo "Run scripts/format_check.sh --fix to lay them out." >&2
  exit 1
fi
rm -f /tmp/kov-format.$$
echo "format check: ${#files[@]} files laid out as .clang-format says"
