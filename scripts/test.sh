#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test (unit and integration).
#   scripts/test.sh            the release build, all tests
#   scripts/test.sh asan       the ASan+UBSan build, unit tests
#   scripts/test.sh tsan       the TSan build, unit tests
#   scripts/test.sh fuzz [s]   the libFuzzer targets (of the ASan build), each for s seconds
#                              (default 20), as many at once as there are cores
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
"$top/scripts/setup.sh"
log=$(mktemp)
if ! "$top/scripts/build.sh" "$flavour" >"$log" 2>&1; then
  grep -E -B2 -A8 'error|FAILED' "$log" | head -n 80 || tail -n 80 "$log"
  echo "build ($flavour) failed"
  exit 1
fi
dir=$(tail -n 1 "$log")
rm -f "$log"
# Many tests spend their time waiting on sockets, child processes and timers, so twice as many
# run at once as there are cores; the suite is kept green at that load.
jobs=$(($(nproc) * 2))
case "$flavour" in
  release)
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" ;;
  asan)
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L unit ;;
  tsan)
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L unit ;;
  fuzz)
    "$top/scripts/fuzz.sh" "$dir" "${2:-20}" ;;
esac
