#!/usr/bin/env bash
# Shows where a build's time went, from ninja's log of its last build in a folder: the sum of
# every step's time, the sum per kind of step, and the costliest steps.
#   scripts/build-cost.sh BUILD_DIR [how many]   (default 20)
# Times are wall-clock per step: on a busy machine they grow with the load, so compare builds made
# under the same load. For the CPU cost of a whole build, run it under `/usr/bin/time`; for what a
# translation unit spends its time on, build with clang and -ftime-trace (see the README).
set -euo pipefail
dir=${1:?usage: build-cost.sh BUILD_DIR [how many]}
top=${2:-20}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "build-cost: no $log" >&2; exit 1; }
# A step built again appears again: the newest line of each output counts.
awk -F'\t' '!/^#/ { took[$4] = $2 - $1 } END { for (o in took) printf "%.1f\t%s\n", took[o] / 1000, o }' "$log" |
  sort -rn >"$dir/.build-cost"
awk -F'\t' '{
    kind = "other"
    if ($2 ~ /_i?tests\.dir\//) kind = "test programs"
    else if ($2 ~ /_testing\.dir\//) kind = "test helpers"
    else if ($2 ~ /^bench\//) kind = "benchmarks"
    else if ($2 ~ /_fuzz\.dir\//) kind = "fuzz targets"
    else if ($2 ~ /\.o$/) kind = "libraries and programs"
    else kind = "links and archives"
    sum[kind] += $1; n[kind]++; all += $1
  } END {
    printf "%8.1f s  all %d steps\n", all, NR
    for (k in sum) printf "%8.1f s  %s (%d steps)\n", sum[k], k, n[k]
  }' "$dir/.build-cost"
echo "costliest steps (s):"
head -n "$top" "$dir/.build-cost"
rm -f "$dir/.build-cost"
