#!/usr/bin/env bash
# SIGTERM (logout, shutdown) and SIGINT (Ctrl+C) end the application as Quit does: status 0, and the
# watcher, the overlay and the service stopped in that order.
# StopSignalTest.sh QUORVEL DEMO_HOME_TOOL; needs a desktop session (DISPLAY).
set -uo pipefail
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
# No model host: the model's download fails at once instead of being in flight over TLS when the
# copy is asked to stop, since a download thread still running at exit can crash in OpenSSL's
# clean-up.
export QUORVEL_MODEL_ENDPOINT=http://127.0.0.1:9
quorvel=$1 make_home=$2

[ -n "${DISPLAY:-}" ] || { echo "no display: run inside scripts/desktop-session.sh"; exit 77; }
source "$(dirname "$0")/../../scripts/wait-for.sh"
work=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/quorvel.log" 2>/dev/null
  exit 1
}
"$make_home" "$work/home" >/dev/null || fail "the demo home could not be made"

for signal in TERM INT; do
  HOME="$work/home" QT_QPA_PLATFORM=xcb "$quorvel" >"$work/quorvel.log" 2>&1 &
  app=$!
  pipeline_started() { grep -q "loaded [0-9]* cached transcripts" "$work/quorvel.log"; }
  wait_for 200 pipeline_started || fail "the pipeline did not start"
  kill -s "$signal" "$app"
  wait "$app"
  status=$?
  app=""
  [ "$status" -eq 0 ] || fail "SIG$signal ended quorvel with status $status"
  order=$(grep -o -E "database watcher stopped|overlay stopped|transcription service stopped" "$work/quorvel.log" | tr '\n' '|')
  [ "$order" = "database watcher stopped|overlay stopped|transcription service stopped|" ] ||
    fail "after SIG$signal the parts stopped as '$order'"
done
echo "SIGTERM and SIGINT run the stop steps of Quit"
