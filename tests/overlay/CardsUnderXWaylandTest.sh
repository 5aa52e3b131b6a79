#!/usr/bin/env bash
# Cards beside their bubbles in a Wayland session whose chat window is an X11 client of XWayland:
# weston's headless backend with XWayland, chat-sim and the cards on its X display, the overlay's
# placement test reading the card windows back from XWayland, screenshots through weston.
# CardsUnderXWaylandTest.sh OVERLAY_TEST HOME_FOLDER; needs a desktop session (its D-Bus and
# accessibility buses).
set -uo pipefail
overlay_test=$1 home=$2

[ -n "${XDG_RUNTIME_DIR:-}" ] || { echo "no session: run inside scripts/desktop-session.sh"; exit 77; }
command -v weston >/dev/null && command -v Xwayland >/dev/null || { echo "weston or Xwayland missing (scripts/setup.sh)"; exit 77; }
source "$(dirname "$0")/../../scripts/wait-for.sh"

socket=quorvel-test-$$
log="$XDG_RUNTIME_DIR/$socket.log"
weston --backend=headless-backend.so --use-pixman --xwayland --debug --idle-time=0 --width=1280 --height=800 \
  --socket="$socket" >"$log" 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null; wait "$compositor" 2>/dev/null' EXIT
listening() {
  kill -0 "$compositor" 2>/dev/null || { echo "FAIL: weston ended: $(cat "$log")"; exit 1; }
  grep -q 'xserver listening on display' "$log"
}
wait_for 100 listening || { echo "FAIL: weston's XWayland did not start: $(cat "$log")"; exit 1; }
display=$(grep -o 'xserver listening on display :[0-9]*' "$log" | grep -o ':[0-9]*$')

mkdir -p "$home"
# GTK would be a native Wayland client without GDK_BACKEND; the test's cards go to XWayland as
# Quorvel's do in a Wayland session.
HOME="$home" DISPLAY="$display" WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland GDK_BACKEND=x11 \
  "$overlay_test" --gtest_filter='*CardsSitBesideTheirBubblesOnThisDesktop'
