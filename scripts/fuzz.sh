#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan into build-fuzz/ and runs each
# for FUZZ_SECONDS (default 60) or FUZZ_RUNS inputs, whichever ends first. Every format read from
# outside has a target: the Ogg/Opus parser and the whole decoding, the CAF route, the ggml model
# reader and the safetensors header of hub checkpoints, the voice-bubble parser, chat names and phone digits, WhatsApp's translation files and the
# legacy transcript file; the note matcher has one too. Seeds are small files of the same kinds as
# the tests' fixtures. With target names, only those are built and run. Corpora stay in
# build-fuzz/corpus/<target>, so later runs start where earlier ones ended. A finding ends its target's
# run with the input saved beside it; the other targets still run.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_DIR:-build-fuzz}
mkdir -p "$out/seeds"
flags=(-std=c++20 -O1 -g -I. -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
limits=(-max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1)
if [ -n "${FUZZ_RUNS:-}" ]; then limits+=(-runs="$FUZZ_RUNS"); fi

read -r -a qt <<< "$(pkg-config --cflags --libs Qt6Core)"
read -r -a icu <<< "$(pkg-config --cflags --libs icu-i18n icu-uc)"
read -r -a audio <<< "$(pkg-config --cflags --libs opus soxr libavformat libavcodec libswresample libavutil)"
base=(core/base/Logger.cpp core/base/Bundle.cpp core/base/Paths.cpp)
workspace=(platform/Workspace.cpp platform/LinuxWorkspace.cpp platform/DesktopEntry.cpp)
ogg=(core/audio/OggOpusDecoder.cpp core/audio/OggOpusDecoderDirect.cpp core/audio/OggOpusDecoderCAF.cpp
  engine/AudioFileLoader.cpp engine/EngineError.cpp engine/ModelFile.cpp engine/GgmlFormat.cpp engine/MappedFile.cpp
  engine/Tokenizer.cpp engine/WeightStore.cpp core/base/ReadOnlyFile.cpp)
bubble=(core/chatwindow/VoiceBubble.cpp core/chatwindow/WALocalization.cpp core/chatwindow/CalendarWords.cpp
  core/chat/ChatName.cpp core/base/UnicodeText.cpp core/base/FileContents.cpp core/base/ReadOnlyFile.cpp)
matcher=(core/overlay/NoteMatcher.cpp core/chatwindow/CalendarWords.cpp core/chat/ChatName.cpp core/chat/CoreDataTime.cpp
  core/base/UnicodeText.cpp)

# target: sources and libraries after the fuzzer's own file.
declare -A sources=(
  [OggOpusParseFuzzer]="core/audio/OggOpusDecoder.cpp"
  [OggOpusDecodeFuzzer]="${ogg[*]} ${base[*]} ${qt[*]} ${audio[*]}"
  [CafRoundTripFuzzer]="${ogg[*]} ${base[*]} ${qt[*]} ${audio[*]}"
  [ModelFileFuzzer]="engine/ModelFile.cpp engine/GgmlFormat.cpp engine/MappedFile.cpp engine/Tokenizer.cpp engine/WeightStore.cpp core/base/ReadOnlyFile.cpp"
  [SafetensorsFuzzer]="engine/SafetensorsFile.cpp engine/MappedFile.cpp core/base/ReadOnlyFile.cpp ${qt[*]}"
  [VoiceBubbleFuzzer]="${bubble[*]} ${workspace[*]} ${base[*]} ${qt[*]} ${icu[*]}"
  [ChatNameFuzzer]="core/chat/ChatName.cpp ${icu[*]}"
  [LocalizationValuesFuzzer]="${bubble[*]} ${workspace[*]} ${base[*]} ${qt[*]} ${icu[*]}"
  [LegacyTranscriptsFuzzer]="core/speech/Transcript.cpp ${qt[*]}"
  [NoteMatcherFuzzer]="${matcher[*]} ${icu[*]} ${qt[*]}"
)
# Longest input per target: whole voice notes for the audio (a short stretch of packets for the CAF
# route, whose every file is a whole FFmpeg open and decode), a description or a file otherwise.
declare -A maxLength=(
  [OggOpusParseFuzzer]=16384 [OggOpusDecodeFuzzer]=16384 [CafRoundTripFuzzer]=2048 [ModelFileFuzzer]=256 [SafetensorsFuzzer]=4096
  [VoiceBubbleFuzzer]=1024 [ChatNameFuzzer]=256 [LocalizationValuesFuzzer]=4096 [LegacyTranscriptsFuzzer]=4096
  [NoteMatcherFuzzer]=4096
)
order=(OggOpusParseFuzzer OggOpusDecodeFuzzer CafRoundTripFuzzer ModelFileFuzzer SafetensorsFuzzer VoiceBubbleFuzzer ChatNameFuzzer
  LocalizationValuesFuzzer LegacyTranscriptsFuzzer NoteMatcherFuzzer)
targets=("${@:-${order[@]}}")

# Voice-note-like Ogg/Opus files, as the audio tests make them: mono and stereo, short.
if [ ! -e "$out/seeds/ogg/stereo.opus" ]; then
  mkdir -p "$out/seeds/ogg"
  sox -n -r 48000 -b 16 -c 1 "$out/seeds/mono.wav" synth 0.3 sine 440
  sox -n -r 48000 -b 16 -c 2 "$out/seeds/stereo.wav" synth 0.2 sine 440 sine 660
  opusenc --quiet --bitrate 16 "$out/seeds/mono.wav" "$out/seeds/ogg/mono.opus"
  opusenc --quiet --max-delay 0 "$out/seeds/stereo.wav" "$out/seeds/ogg/stereo.opus"
  rm "$out/seeds/mono.wav" "$out/seeds/stereo.wav"
fi

seedsOf() {
  case $1 in
    OggOpus*|CafRoundTrip*) echo "$out/seeds/ogg" ;;
    *) [ -d "tests/fuzz/seeds/${1%Fuzzer}" ] && echo "tests/fuzz/seeds/${1%Fuzzer}" ;;
  esac
}

for target in "${targets[@]}"; do
  [ -n "${sources[$target]:-}" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  read -r -a extra <<< "${sources[$target]}"
  clang++ "${flags[@]}" "tests/fuzz/$target.cpp" "${extra[@]}" -o "$out/$target"
done

# Every target runs even after another has found something; the run fails at the end.
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target"
  seeds=$(seedsOf "$target" || true)
  echo "== $target"
  "$out/$target" "${limits[@]}" -max_len="${maxLength[$target]}" -artifact_prefix="$out/$target-" \
    "$out/corpus/$target" ${seeds:+"$seeds"} || failed+=("$target")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]} (inputs in $out/<target>-crash-*)" >&2
  exit 1
fi
