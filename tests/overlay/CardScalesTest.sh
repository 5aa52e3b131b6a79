#!/usr/bin/env bash
# Cards beside their bubbles at every scale: Qt's scale factor (the cards) with and without GTK's
# (chat-sim), each case in a desktop session of its own, large enough for chat-sim at GTK scale 2.
# Each case runs the overlay's placement test, which reads the card windows back from the X
# server against chat-sim's layout in two chats and saves a screenshot of each with its cards.
# CardScalesTest.sh OVERLAY_TEST HOME_FOLDER
set -uo pipefail
overlay_test=$1 homes=$2
session="$(dirname "$0")/../../scripts/desktop-session.sh"

failed=()
# Qt's factor, then GTK's.
for scales in "1.25 1" "1.5 1" "2 1" "1 2" "1.5 2" "2 2"; do
  read -r qt gtk <<<"$scales"
  echo "=== QT_SCALE_FACTOR=$qt GDK_SCALE=$gtk"
  home="$homes/qt-$qt-gtk-$gtk"
  mkdir -p "$home"
  if ! HOME="$home" QT_SCALE_FACTOR=$qt GDK_SCALE=$gtk SESSION_SCREEN=2560x1600x24 \
    bash "$session" "$overlay_test" --gtest_filter='*CardsSitBesideTheirBubblesOnThisDesktop'; then
    failed+=("QT_SCALE_FACTOR=$qt GDK_SCALE=$gtk")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${failed[@]}"
  exit 1
fi
