# Sourced by the scripts that run Quorvel on the demo home.
# choose_speech_model HOME: keeps a QUORVEL_MODEL set before; else the machine's default model when
# the model host answers; else a model of the public repository already in HOME's models folder
# (~/.cache/Quorvel/models, or the ~/Library folder of earlier versions that Quorvel moves it from);
# else the demo model that ships with the sources, which needs no network, when its file is there.
# Exports QUORVEL_MODEL for any but the default, and SPEECH_MODEL_NOTE, which says the model chosen.
choose_speech_model() {
  local models
  for models in "$1/.cache/Quorvel/models" "$1/Library/Application Support/Quorvel/models"; do
    [ -d "$models" ] && break
  done
  local endpoint=${QUORVEL_MODEL_ENDPOINT:-https://huggingface.co/ggerganov/whisper.cpp/resolve/main}
  local demo="the demo model trained for this project (tools/demo-model), which knows only synthetic (espeak-ng) voices and the demo sentences' languages: English, German, Spanish, French, Portuguese and Italian"
  if [ -n "${QUORVEL_MODEL:-}" ]; then
    SPEECH_MODEL_NOTE="Speech model: $QUORVEL_MODEL, as QUORVEL_MODEL asks"
  elif command -v curl >/dev/null && curl -s -I --max-time 5 -o /dev/null "$endpoint/"; then
    SPEECH_MODEL_NOTE="Speech model: the machine's default, from the models folder or downloaded from ${endpoint%%/resolve/*} on first use"
  else
    local found
    found=$(find "$models" -mindepth 2 -maxdepth 2 -path "$models/openai_whisper-*" \( -name '*.qvmodel' -o -name 'ggml-*.bin' \) 2>/dev/null | sort | head -n 1 || true)
    if [ -n "$found" ]; then
      found=$(basename "$(dirname "$found")")
      export QUORVEL_MODEL=${found#openai_whisper-}
      SPEECH_MODEL_NOTE="Speech model: $QUORVEL_MODEL from the models folder (the model host does not answer)"
    elif [ -f tools/demo-model/ggml-quorvel-demo.bin ]; then
      export QUORVEL_MODEL=quorvel-demo
      SPEECH_MODEL_NOTE="Speech model: quorvel-demo (the model host does not answer and the models folder holds no other model)"
    else
      SPEECH_MODEL_NOTE="Speech model: none can be had: the model host does not answer, the models folder holds no model and tools/demo-model holds no trained demo model; the cards will say the model failed to load"
    fi
  fi
  [ "${QUORVEL_MODEL:-}" = quorvel-demo ] && SPEECH_MODEL_NOTE="$SPEECH_MODEL_NOTE; $demo"
  export SPEECH_MODEL_NOTE="$SPEECH_MODEL_NOTE."
}
