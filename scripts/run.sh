#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs Kelvo for PC on its default data folder.
#
# On a desktop the tray program starts in the desktop's tray. With no display it runs inside a
# virtual display (Xvfb) with trayer as its tray, so indexing, announcing and serving run as on a
# desktop; it then opens the tray icon's menu, writes a screenshot of it to
# $KELVO_SCREENSHOT (default build-release/kelvo-tray-menu.png), says where, and keeps running
# until Ctrl-C. Further switches go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" release >/dev/null
program="$top/build-release/app/kelvo"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$program" "$@"
fi

shot=${KELVO_SCREENSHOT:-$top/build-release/kelvo-tray-menu.png}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display number itself and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s $tmp/display ]] && break; sleep 0.05; done
if [[ ! -s $tmp/display ]]; then
  echo "run: the virtual display did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

# The tray sits in the top-left corner, so the icon is the first thing there.
trayer --edge top --align left --widthtype request --height 24 --SetDockType true --transparent false \
  >"$tmp/trayer.log" 2>&1 &
pids+=($!)
sleep 1
"$program" "$@" &
kelvo=$!
pids+=($kelvo)
echo "Kelvo for PC runs on the virtual display $DISPLAY (Ctrl-C ends it)."

# Once the icon is in the tray, a click on it opens the menu (after the double-click time).
sleep 4
if kill -0 "$kelvo" 2>/dev/null; then
  xdotool mousemove 12 12 click 1
  sleep 2
  mkdir -p "$(dirname "$shot")"
  if import -window root -crop 420x260+0+0 "$shot"; then
    echo "Screenshot of the tray icon with its menu open: $shot"
  else
    echo "run: the screenshot could not be taken" >&2
  fi
  xdotool key Escape
fi
wait "$kelvo"
