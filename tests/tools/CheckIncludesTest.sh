#!/usr/bin/env bash
# scripts/check-includes.sh on small trees: the CMake lists decide what a folder may include, and
# the lists themselves must follow the layout's order.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

layout_uses() {
  cat <<'USES'
base:
platform: base
engine: base
chat: base platform
audio: base engine
speech: base chat audio engine
chatwindow: base platform chat
overlay: chat chatwindow speech
setup: base platform speech
voicenotes: chat speech overlay setup
modes: chat speech chatwindow overlay setup voicenotes
app: modes
USES
}

failures=0
# expect <case> <uses file> <include line of core/chatwindow/Reader.cpp> <wanted exit> <wanted line or "">
expect() {
  local tree=$work/$1
  mkdir -p "$tree"/core/base "$tree"/core/chat "$tree"/core/chatwindow "$tree"/platform "$tree"/engine "$tree"/app
  echo '#pragma once' >"$tree/engine/Loader.h"
  printf '#include "core/chat/Store.h"\n%s\n' "$3" >"$tree/core/chatwindow/Reader.cpp"
  local output status=0
  output=$(bash "$check" "$tree" "$2" 2>&1) || status=$?
  if [ "$status" != "$4" ] || [[ $output != *"$5"* ]]; then
    echo "$1: exit $status, wanted $4 with \"$5\"; said:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

layout_uses >"$work/uses"
layout_uses | sed 's/^chat: base platform$/chat: base platform speech/' >"$work/upward"

expect "an include its folder's uses reach" "$work/uses" '#include "core/base/Clock.h"' 0 "every include runs the allowed way"
expect "an include of a folder below that its uses leave out" "$work/uses" '#include "engine/Loader.h"' 1 \
  "core/chatwindow/Reader.cpp:2: chatwindow may not include engine/Loader.h"
expect "an include of a folder above" "$work/uses" '#include "core/overlay/Card.h"' 1 "chatwindow may not include core/overlay/Card.h"
expect "an include of test code" "$work/uses" '#include "tests/support/TempDir.h"' 1 "chatwindow may not include tests/support/TempDir.h"
expect "a CMake list that uses a folder above" "$work/upward" '' 1 "chat: its CMake list USES speech, which is not below it"

[ "$failures" = 0 ] && echo "every case behaved"
exit $((failures > 0))
