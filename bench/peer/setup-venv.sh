#!/usr/bin/env bash
# Makes the virtual environment that PeerSpeedBench runs faster-whisper in, and converts a hub
# checkpoint for it with CTranslate2's own converter: setup-venv.sh VENV MODEL OUTPUT.
# The converter needs PyTorch, which this system's python3-torch gives (the venv sees the system's
# packages); the pins are the newest that convert with PyTorch 1.13.
set -euo pipefail
venv=$1 model=$2 output=$3
python=/usr/bin/python3
# Not in scripts/setup.sh: only this benchmark needs them, and PyTorch is large.
for package in python3-venv python3-torch; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    [ "$(id -u)" -eq 0 ] || { echo "setup-venv: $package is missing and installing it needs root" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null
  fi
done
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv --system-site-packages "$venv"
fi
if ! "$venv/bin/python" -c "import faster_whisper, ctranslate2, transformers, torch" 2>/dev/null; then
  "$venv/bin/pip" install --quiet "faster-whisper==1.2.1" "ctranslate2==4.5.0" "transformers==4.45.2" "numpy<2"
fi
if [ ! -f "$output/model.bin" ]; then
  "$venv/bin/ct2-transformers-converter" --model "openai/whisper-$model" --output_dir "$output.partial" --force \
    --copy_files tokenizer.json preprocessor_config.json --quantization float32 >/dev/null
  rm -rf "$output"
  mv "$output.partial" "$output"
fi
