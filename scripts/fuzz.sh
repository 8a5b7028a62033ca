#!/usr/bin/env bash
# Runs each libFuzzer program of a fuzz build for a few seconds from its seed corpus.
#   scripts/fuzz.sh BUILD_DIR [seconds] [jobs]
# Each program runs on one core, so as many run at once as there are cores (or jobs): every
# program still gets its full seconds, and the stage takes the fuzzing time divided by the cores.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
secs=${2:-20}
jobs=${3:-$(nproc)}
shopt -s nullglob
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One program's run; its verdict and, on failure, the end of its log go to a file of its own so
# that runs at once never mix their lines.
fuzz_one() {
  local name=$1 exe=$2 seeds=$3 out="$work/$1"
  mkdir -p "$out.corpus"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$out.corpus"/
  if "$exe" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$out.corpus" >"$out.log" 2>&1; then
    echo "fuzz: $name ok (${secs}s)" >"$out.verdict"
  else
    { echo "fuzz: $name FAILED"; tail -n 40 "$out.log"; } >"$out.verdict"
  fi
  rm -rf "$out.corpus" "$out.log"
}

names=()
running=0
for f in "$top"/*/fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  names+=("$name")
  exe=$(find "$dir" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "fuzz: $name was not built" >"$work/$name.verdict"
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" "$exe" "$(dirname "$f")/corpus/$name" &
  running=$((running + 1))
done
wait

ran=0 failed=0
for name in "${names[@]}"; do
  # A run that died before writing its verdict (its set-up failed) counts as failed.
  [ -s "$work/$name.verdict" ] || echo "fuzz: $name FAILED (no verdict)" >"$work/$name.verdict"
  cat "$work/$name.verdict"
  if grep -q "^fuzz: $name ok" "$work/$name.verdict"; then ran=$((ran + 1)); else failed=$((failed + 1)); fi
done
if [ $((ran + failed)) -gt 0 ]; then echo "fuzz: $ran passed, $failed failed"; else echo "fuzz: no targets"; fi
[ "$failed" = 0 ]
