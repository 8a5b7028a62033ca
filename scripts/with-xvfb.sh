#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb), which ends with the command. The user
# interface's integration tests run through it, so they never need or touch a real display.
# Listing a test program's cases needs no display and runs directly.
set -euo pipefail
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done
if ! command -v Xvfb >/dev/null; then
  echo "with-xvfb: Xvfb is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
tmp=$(mktemp -d)
xpid=
# The X server looks for a pending end just before it sleeps: a SIGTERM that lands between that
# look and the sleep is seen only when something wakes it, and an idle server has nothing to. So
# the end is said again until the server is gone, and forced after a while.
server_running() { [[ -e /proc/$xpid ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$xpid/status" 2>/dev/null; }
end_server() {
  local tries=0
  while server_running && ((tries++ < 100)); do
    kill "$xpid" 2>/dev/null || true
    sleep 0.1
  done
  kill -KILL "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
}
cleanup() {
  if [[ -n $xpid ]]; then end_server; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# Xvfb picks a free display number itself and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/log" &
xpid=$!
# About a second on a quiet machine; a busy one may take ten times that and more.
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)); do
  [[ -s $tmp/display ]] && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n1 "$tmp/display" 2>/dev/null || true)
if [[ -z $display ]]; then
  echo "with-xvfb: Xvfb did not start" >&2
  cat "$tmp/log" >&2
  exit 1
fi
export DISPLAY=":$display"
export GDK_BACKEND=x11
export GTK_THEME=Adwaita
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
# Core X events, so that input the tests send through the X server reaches GTK as a user's would.
export GDK_CORE_DEVICE_EVENTS=1
unset WAYLAND_DISPLAY
"$@"
