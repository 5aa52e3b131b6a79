#!/usr/bin/env bash
# An installed copy (cmake --install), started by its command bin/quorvel, as two real processes: the first runs and adds itself to the session's
# autostart; a second copy of the same bundle from another folder ends at once with one log line
# and leaves the first running. The log of an earlier version, in ~/Library/Logs, becomes the start
# of the log in the XDG state folder.
# InstalledBundleTest.sh BUILD_DIR DEMO_HOME_TOOL; needs a desktop session (DISPLAY).
set -uo pipefail
# Quorvel's own folders follow HOME.
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
# No model host: the model's download fails at once instead of being in flight over TLS when the
# copy is asked to stop, since a download thread still running at exit can crash in OpenSSL's
# clean-up.
export QUORVEL_MODEL_ENDPOINT=http://127.0.0.1:9
build=$1 make_home=$2

[ -n "${DISPLAY:-}" ] || { echo "no display: run inside scripts/desktop-session.sh"; exit 77; }
work=$(mktemp -d)
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null && wait "$first" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/home/.local/state/Quorvel/Quorvel.log" 2>/dev/null
  exit 1
}
source "$(dirname "$0")/../../scripts/wait-for.sh"
log_has() { grep -q "$1" "$work/home/.local/state/Quorvel/Quorvel.log" 2>/dev/null; }

cmake --install "$build" --prefix "$work/one" >/dev/null || fail "install failed"
cmake --install "$build" --prefix "$work/two" >/dev/null || fail "second install failed"
for file in bin/quorvel share/applications/com.quorvel.Quorvel.desktop share/metainfo/com.quorvel.Quorvel.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.quorvel.Quorvel.svg share/icons/hicolor/256x256/apps/com.quorvel.Quorvel.png; do
  [ -e "$work/one/$file" ] || fail "the install lacks $file"
done
grep -qx "Exec=$work/one/bin/quorvel" "$work/one/share/applications/com.quorvel.Quorvel.desktop" ||
  fail "the desktop entry does not start the installed command"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/one/share/applications/com.quorvel.Quorvel.desktop" || fail "the desktop entry is not valid"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$work/one/share/metainfo/com.quorvel.Quorvel.metainfo.xml" >/dev/null ||
    fail "the AppStream file is not valid"
fi
"$make_home" "$work/home" >/dev/null || fail "the demo home could not be made"
mkdir -p "$work/home/Library/Logs"
echo "[2026-01-01 00:00:00.000] a line of an earlier version" >"$work/home/Library/Logs/Quorvel.log"

HOME="$work/home" QT_QPA_PLATFORM=xcb "$work/one/bin/quorvel" >/dev/null 2>&1 &
first=$!
wait_for 200 log_has "loaded [0-9]* cached transcripts" || fail "the first copy did not start its pipeline"
[ "$(head -n 1 "$work/home/.local/state/Quorvel/Quorvel.log")" = "[2026-01-01 00:00:00.000] a line of an earlier version" ] ||
  fail "the earlier log was not moved before the first line"
log_has "moved the log from $work/home/Library/Logs/Quorvel.log" || fail "the log's move was not logged"
[ ! -e "$work/home/Library/Logs" ] || fail "the emptied ~/Library/Logs was left behind"
grep -q "^Exec=.*one/lib/quorvel/Quorvel.app/Contents/MacOS/quorvel" "$work/home/.config/autostart/"*.desktop ||
  fail "the first launch did not add the installed copy to autostart"

HOME="$work/home" QT_QPA_PLATFORM=xcb timeout 30 "$work/two/bin/quorvel" >/dev/null 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second copy ended with status $status"
log_has "another instance of Quorvel is already running; exiting" || fail "the second copy did not say why it ended"
kill -0 "$first" 2>/dev/null || fail "the first copy did not keep running"
echo "one copy per bundle; the first copy runs on"
