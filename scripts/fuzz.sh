#!/usr/bin/env bash
# Runs each libFuzzer program of a fuzz build for a few seconds from its seed corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
secs=${2:-20}
shopt -s nullglob
ran=0 failed=0
for f in "$top"/*/fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  exe=$(find "$dir" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "fuzz: $name was not built"; failed=$((failed + 1)); continue; }
  seeds="$(dirname "$f")/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  if "$exe" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name ok (${secs}s)"
    ran=$((ran + 1))
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"
    failed=$((failed + 1))
  fi
  rm -rf "$work" "$work.log"
done
if [ $((ran + failed)) -gt 0 ]; then echo "fuzz: $ran passed, $failed failed"; else echo "fuzz: no targets"; fi
[ "$failed" = 0 ]
