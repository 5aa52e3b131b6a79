#!/usr/bin/env bash
# Installs what is missing, builds, makes the demo home (a WhatsApp-like chat container with spoken
# voice notes) and runs the benchmark mode against it. Arguments go to "quorvel --bench" (a model
# identifier or hub repository id, then a note count).
set -euo pipefail
cd "$(dirname "$0")/.."
# Quorvel's own folders follow HOME (the demo home) as the XDG base folders' defaults.
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

bash scripts/setup.sh
build_dir=$(bash scripts/build.sh | tail -n 1)

demo_home="$PWD/$build_dir/demo-home"
if [ ! -f "$demo_home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite" ]; then
  "$build_dir/tools/quorvel-demo-home" "$demo_home"
fi
# Without a model named, the model is chosen as for the main job, so that a machine without the hub
# still has one.
if [ -z "${1:-}" ]; then
  source scripts/speech-model.sh
  choose_speech_model "$demo_home"
  echo "$SPEECH_MODEL_NOTE" >&2
fi
HOME="$demo_home" exec "$build_dir/app/quorvel" --bench "$@"
