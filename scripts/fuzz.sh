#!/usr/bin/env bash
# Builds the Ogg/Opus parser's libFuzzer target with clang, AddressSanitizer and UBSan into
# build-fuzz/ and runs it for a bounded number of inputs (FUZZ_RUNS, default 2000000; never longer
# than FUZZ_SECONDS, default 120), starting from small voice-note-like files made with opusenc.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_DIR:-build-fuzz}
mkdir -p "$out/corpus" "$out/seeds"

clang++ -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  tests/fuzz/OggOpusParseFuzzer.cpp core/audio/OggOpusDecoder.cpp -o "$out/OggOpusParseFuzzer"

if [ ! -e "$out/seeds/stereo.opus" ]; then
  sox -n -r 48000 -b 16 -c 1 "$out/seeds/mono.wav" synth 0.3 sine 440
  sox -n -r 48000 -b 16 -c 2 "$out/seeds/stereo.wav" synth 0.2 sine 440 sine 660
  opusenc --quiet --bitrate 16 "$out/seeds/mono.wav" "$out/seeds/mono.opus"
  opusenc --quiet --max-delay 0 "$out/seeds/stereo.wav" "$out/seeds/stereo.opus"
  rm "$out/seeds/mono.wav" "$out/seeds/stereo.wav"
fi

"$out/OggOpusParseFuzzer" -runs="${FUZZ_RUNS:-2000000}" -max_total_time="${FUZZ_SECONDS:-120}" -max_len=16384 \
  -print_final_stats=1 "$out/corpus" "$out/seeds"
