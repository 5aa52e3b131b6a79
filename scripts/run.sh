#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes the demo home (a WhatsApp-like chat
# container with spoken voice notes), chooses the speech model (scripts/speech-model.sh: base from
# the model hub where it answers, else a model already there, else the demo model of the sources), and runs the whole
# product against chat-sim, the stand-in for WhatsApp's window. On the user's display both windows
# simply open, until Quorvel is quit from its tray menu. Without a display, a private desktop
# session (Xvfb, window manager, compositor, tray) runs a short tour, saves screenshots and writes a
# report into build/demo-tour.
set -euo pipefail
cd "$(dirname "$0")/.."
# Quorvel's own folders follow HOME (the demo home) as the XDG base folders' defaults.
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

bash scripts/setup.sh
build_dir=$(bash scripts/build.sh quorvel chat-sim quorvel-demo-home quorvel-demo-score | tail -n 1)
demo_home="$PWD/$build_dir/demo-home"
if [ ! -f "$demo_home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite" ] ||
  [ ! -e "$demo_home/.local/share/applications/net.whatsapp.WhatsApp.desktop" ]; then
  "$build_dir/tools/quorvel-demo-home" "$demo_home" >&2
fi
export DEMO_HOME="$demo_home" QUORVEL="$PWD/$build_dir/app/quorvel" CHAT_SIM="$PWD/$build_dir/tools/chat-sim/chat-sim"
source scripts/speech-model.sh
choose_speech_model "$DEMO_HOME"
echo "$SPEECH_MODEL_NOTE" >&2

if [ -n "${DISPLAY:-}" ]; then
  "$CHAT_SIM" --home "$DEMO_HOME" </dev/null >/dev/null &
  sim=$!
  trap 'kill "$sim" 2>/dev/null' EXIT
  echo "chat-sim (the stand-in for WhatsApp) and Quorvel are running; quit Quorvel from its tray icon." >&2
  HOME="$DEMO_HOME" "$QUORVEL"
  exit
fi
export TOUR_DIR="$PWD/$build_dir/demo-tour"
exec bash scripts/desktop-session.sh bash "$PWD/scripts/demo-tour.sh"
