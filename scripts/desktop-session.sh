#!/usr/bin/env bash
# desktop-session.sh CMD ARGS...: runs CMD inside a private desktop session and ends the session
# afterwards, whatever happens, with CMD's exit status. The session: Xvfb on a free display, a
# private XDG_RUNTIME_DIR, a D-Bus session bus with the accessibility bus switched on before
# anything starts, openbox as window manager and xcompmgr for translucency.
# SESSION_SCREEN sets Xvfb's screen (default 1280x800x24).
set -uo pipefail

fail() {
  echo "desktop-session: $*" >&2
  exit 1
}

source "$(dirname "$0")/wait-for.sh"

window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# Inside the D-Bus session: the accessibility bus, the window manager, then the command.
inside() {
  gdbus call --session --timeout 10 --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null ||
    fail "cannot switch the accessibility bus on"
  openbox --sm-disable >"$XDG_RUNTIME_DIR/openbox.log" 2>&1 &
  local wm=$!
  xcompmgr >"$XDG_RUNTIME_DIR/xcompmgr.log" 2>&1 &
  local compositor=$!
  wait_for 100 window_manager_running || fail "openbox did not start: $(cat "$XDG_RUNTIME_DIR/openbox.log")"

  local status=0
  "$@" || status=$?
  kill "$compositor" "$wm" 2>/dev/null
  wait "$compositor" "$wm" 2>/dev/null
  return "$status"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi
[ $# -ge 1 ] || { echo "usage: desktop-session.sh CMD ARGS..." >&2; exit 2; }

runtime=$(mktemp -d "${TMPDIR:-/tmp}/desktop-session.XXXXXX") || fail "cannot make a runtime folder"
chmod 700 "$runtime"
xvfb=""
group=""
group_ended() { ! kill -0 -- "-$group" 2>/dev/null; }
xvfb_ended() { ! kill -0 "$xvfb" 2>/dev/null; }
end_session() {
  # The session runs in a process group of its own, so it ends with everything started in it,
  # including the buses' helpers; the X server goes last, so that its clients end cleanly.
  if [ -n "$group" ]; then
    kill -- "-$group" 2>/dev/null
    wait_for 50 group_ended || kill -KILL -- "-$group" 2>/dev/null
  fi
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait_for 50 xvfb_ended || kill -KILL "$xvfb" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap end_session EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Xvfb writes the display number it chose to descriptor 3 once it accepts connections.
Xvfb -displayfd 3 -screen 0 "${SESSION_SCREEN:-1280x800x24}" -nolisten tcp 3>"$runtime/display" \
  >"$runtime/xvfb.log" 2>&1 &
xvfb=$!
display_ready() {
  kill -0 "$xvfb" 2>/dev/null || fail "Xvfb ended: $(cat "$runtime/xvfb.log")"
  # The file appears only once the background shell has opened it.
  grep -qs '^[0-9][0-9]*$' "$runtime/display"
}
wait_for 100 display_ready || fail "Xvfb did not start within 10 s: $(cat "$runtime/xvfb.log")"
export DISPLAY=":$(head -n 1 "$runtime/display")"
export XDG_RUNTIME_DIR="$runtime"
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY

# Started in the background so that a signal reaches the traps at once; the command keeps this
# script's standard input.
setsid dbus-run-session -- bash "$0" --inside "$@" <&0 &
group=$!
wait "$group"
status=$?
exit "$status"
