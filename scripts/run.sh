#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs Kelvo for PC on its default data folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" release >/dev/null
exec "$top/build-release/app/kelvo" "$@"
