#!/usr/bin/env bash
# The application's tray icon on a real XEmbed tray (trayer): the icon appears, a click opens its
# menu, and choosing "Quit Quorvel" ends the process cleanly, stopping its parts in order.
# TrayMenuTest.sh QUORVEL DEMO_HOME_TOOL SCREENSHOT_FOLDER; needs a desktop session (DISPLAY).
set -uo pipefail
quorvel=$1 make_home=$2 shots=$3

[ -n "${DISPLAY:-}" ] || { echo "no display: run inside scripts/desktop-session.sh"; exit 77; }
fail() {
  echo "FAIL: $*"
  echo "--- quorvel's output"
  cat "$work/quorvel.log" 2>/dev/null
  exit 1
}
source "$(dirname "$0")/../../scripts/wait-for.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$make_home" "$work/home" >/dev/null || fail "the demo home could not be made"
trayer --edge top --align right --widthtype request --heighttype pixel --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)

HOME="$work/home" QT_QPA_PLATFORM=xcb "$quorvel" >"$work/quorvel.log" 2>&1 &
app=$!
pids+=($app)

# The icon: a window of quorvel's inside trayer's panel.
panel_geometry() { xdotool search --name '^panel$' getwindowgeometry --shell 2>/dev/null | head -n 5; }
icon_embedded() { xwininfo -root -tree 2>/dev/null | grep -A6 '"panel": ("panel" "trayer")' | grep -q '"Quorvel": ("quorvel"'; }
wait_for 200 icon_embedded || fail "no Quorvel icon in the tray"
pipeline_started() { grep -q "loaded [0-9]* cached transcripts" "$work/quorvel.log"; }
wait_for 200 pipeline_started || fail "the pipeline did not start"

eval "$(panel_geometry)"
menu_count() { xdotool search --onlyvisible --classname quorvel 2>/dev/null | wc -l; }
before=$(menu_count)
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
menu_open() { [ "$(menu_count)" -gt "$before" ]; }
wait_for 50 menu_open || fail "the tray menu did not open on a click"

sleep 0.5
mkdir -p "$shots"
import -window root "$shots/tray-menu.png" || fail "no screenshot"

# The last item is "Quit Quorvel".
xdotool key Up Return
exited() { ! kill -0 "$app" 2>/dev/null; }
wait_for 150 exited || fail "Quit did not end the process"
wait "$app"
status=$?
[ "$status" -eq 0 ] || fail "quorvel ended with status $status"

order=$(grep -o -E "database watcher stopped|overlay stopped|transcription service stopped" "$work/quorvel.log" | tr '\n' '|')
[ "$order" = "database watcher stopped|overlay stopped|transcription service stopped|" ] ||
  fail "the parts stopped as '$order'"
echo "tray icon, menu and Quit work; screenshot in $shots/tray-menu.png"
