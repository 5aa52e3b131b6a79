# Sourced by the scripts that run Quorvel on the demo home.
# choose_speech_model HOME: keeps a QUORVEL_MODEL set before; else, when the model hub answers, base
# (openai/whisper-base, downloaded on first use: the model a quick demo can run on any machine);
# else a public model already in HOME's models folder (~/.cache/Quorvel/models, or the ~/Library
# folder of earlier versions that Quorvel moves it from); else the demo model that ships with the
# sources, which needs no network, when its file is there. Exports QUORVEL_MODEL and
# SPEECH_MODEL_NOTE, which says the model chosen and why.
choose_speech_model() {
  local models
  for models in "$1/.cache/Quorvel/models" "$1/Library/Application Support/Quorvel/models"; do
    [ -d "$models" ] && break
  done
  local hub=${QUORVEL_HUB_ENDPOINT:-https://huggingface.co}
  local demo="the demo model trained for this project (tools/demo-model), which knows only synthetic (espeak-ng) voices and the demo sentences' languages: English, German, Spanish, French, Portuguese and Italian"
  if [ -n "${QUORVEL_MODEL:-}" ]; then
    SPEECH_MODEL_NOTE="Speech model: $QUORVEL_MODEL, as QUORVEL_MODEL asks"
  elif command -v curl >/dev/null && curl -s -f --max-time 5 -o /dev/null "$hub/api/models/openai/whisper-base"; then
    export QUORVEL_MODEL=base
    SPEECH_MODEL_NOTE="Speech model: base (openai/whisper-base from the model hub at $hub, downloaded on first use into the models folder)"
  else
    local found
    found=$(find "$models" -mindepth 2 -maxdepth 2 -path "$models/openai_whisper-*" \( -name '*.qvmodel' -o -name 'ggml-*.bin' -o -name config.json \) 2>/dev/null | sort | head -n 1 || true)
    if [ -n "$found" ]; then
      found=$(basename "$(dirname "$found")")
      export QUORVEL_MODEL=${found#openai_whisper-}
      SPEECH_MODEL_NOTE="Speech model: $QUORVEL_MODEL from the models folder (the model hub does not answer)"
    elif [ -f tools/demo-model/ggml-quorvel-demo.bin ]; then
      export QUORVEL_MODEL=quorvel-demo
      SPEECH_MODEL_NOTE="Speech model: quorvel-demo (the model hub does not answer and the models folder holds no other model)"
    else
      SPEECH_MODEL_NOTE="Speech model: none can be had: the model hub does not answer, the models folder holds no model and tools/demo-model holds no trained demo model; the cards will say the model failed to load"
    fi
  fi
  [ "${QUORVEL_MODEL:-}" = quorvel-demo ] && SPEECH_MODEL_NOTE="$SPEECH_MODEL_NOTE; $demo"
  export SPEECH_MODEL_NOTE="$SPEECH_MODEL_NOTE."
}
