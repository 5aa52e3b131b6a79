#!/usr/bin/env bash
# Shows chat-sim, the stand-in WhatsApp window, on the demo home (built first when missing), inside a
# private desktop session when there is no display. Its arguments go to chat-sim (--language xx);
# commands can be typed on standard input (see tools/chat-sim/CommandHandler.h).
# chat-sim.sh --screenshot FILE [ARGS...] saves a screenshot of the screen once the window is
# ready, and ends.
set -euo pipefail
cd "$(dirname "$0")/.."

screenshot=""
if [ "${1:-}" = --screenshot ]; then
  [ $# -ge 2 ] || { echo "usage: chat-sim.sh [--screenshot FILE] [chat-sim arguments]" >&2; exit 2; }
  screenshot=$(realpath -m "$2")
  shift 2
fi

if [ -z "${CHAT_SIM_BUILT:-}" ]; then
  bash scripts/setup.sh
  build_dir=$(bash scripts/build.sh chat-sim quorvel-demo-home | tail -n 1)
  demo_home="$PWD/$build_dir/demo-home"
  if [ ! -f "$demo_home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite" ] ||
    [ ! -e "$demo_home/.local/share/applications/net.whatsapp.WhatsApp.desktop" ]; then
    "$build_dir/tools/quorvel-demo-home" "$demo_home" >&2
  fi
  export CHAT_SIM_BUILT="$PWD/$build_dir/tools/chat-sim/chat-sim" CHAT_SIM_HOME="$demo_home"
fi

if [ -z "${DISPLAY:-}" ]; then
  exec bash scripts/desktop-session.sh bash "$PWD/scripts/chat-sim.sh" ${screenshot:+--screenshot "$screenshot"} "$@"
fi
if [ -z "$screenshot" ]; then
  exec "$CHAT_SIM_BUILT" --home "$CHAT_SIM_HOME" "$@"
fi

coproc sim { exec "$CHAT_SIM_BUILT" --home "$CHAT_SIM_HOME" "$@"; }
sim_pid=$sim_PID
read -r -t 30 answer <&"${sim[0]}" || answer=""
[ "$answer" = ready ] || { kill "$sim_pid"; echo "chat-sim.sh: chat-sim did not get ready" >&2; exit 1; }
import -window root "$screenshot"
echo quit >&"${sim[1]}"
read -r -t 10 answer <&"${sim[0]}" || kill "$sim_pid"
wait "$sim_pid" || true
echo "screenshot saved to $screenshot" >&2
