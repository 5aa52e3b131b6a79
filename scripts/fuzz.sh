#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan into build-fuzz/ and runs each
# for a bounded number of inputs (FUZZ_RUNS, default 2000000; never longer than FUZZ_SECONDS,
# default 120): the Ogg/Opus parser, starting from small voice-note-like files made with opusenc,
# and the note matcher, starting from nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_DIR:-build-fuzz}
mkdir -p "$out/corpus" "$out/seeds" "$out/matcher-corpus"
flags=(-std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
limits=(-runs="${FUZZ_RUNS:-2000000}" -max_total_time="${FUZZ_SECONDS:-120}" -print_final_stats=1)

clang++ "${flags[@]}" tests/fuzz/OggOpusParseFuzzer.cpp core/audio/OggOpusDecoder.cpp -o "$out/OggOpusParseFuzzer"

# The matcher's calendar words come from ICU and Qt's locale; Qt wants position-independent code.
read -r -a icuAndQt <<< "$(pkg-config --cflags --libs icu-i18n icu-uc Qt6Core)"
clang++ "${flags[@]}" -fPIC tests/fuzz/NoteMatcherFuzzer.cpp core/overlay/NoteMatcher.cpp \
  core/chatwindow/CalendarWords.cpp core/chat/ChatName.cpp core/chat/CoreDataTime.cpp core/base/UnicodeText.cpp \
  "${icuAndQt[@]}" -o "$out/NoteMatcherFuzzer"

if [ ! -e "$out/seeds/stereo.opus" ]; then
  sox -n -r 48000 -b 16 -c 1 "$out/seeds/mono.wav" synth 0.3 sine 440
  sox -n -r 48000 -b 16 -c 2 "$out/seeds/stereo.wav" synth 0.2 sine 440 sine 660
  opusenc --quiet --bitrate 16 "$out/seeds/mono.wav" "$out/seeds/mono.opus"
  opusenc --quiet --max-delay 0 "$out/seeds/stereo.wav" "$out/seeds/stereo.opus"
  rm "$out/seeds/mono.wav" "$out/seeds/stereo.wav"
fi

"$out/OggOpusParseFuzzer" "${limits[@]}" -max_len=16384 "$out/corpus" "$out/seeds"
"$out/NoteMatcherFuzzer" "${limits[@]}" -max_len=4096 "$out/matcher-corpus"
