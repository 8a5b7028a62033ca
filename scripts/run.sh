#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the photo server without a user interface on the
# default data folder, with the user's Pictures folder as its source, until Ctrl-C. Further
# switches go to the runner (e.g. --confirm-pairing=passcode:1234, --no-announce).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" release >/dev/null
exec "$top/build-release/tools/kelvo_runner" --pictures "$@"
