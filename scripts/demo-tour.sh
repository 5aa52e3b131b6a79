#!/usr/bin/env bash
# The product tour, run inside a desktop session by scripts/run.sh: chat-sim on the demo home, a
# tray, and Quorvel as a user starts it. It waits for the cards, scrolls the chat with the mouse
# wheel, opens another chat, opens the tray menu and quits through it, with a screenshot at each
# step; then writes $TOUR_DIR/report.txt. Needs DEMO_HOME, QUORVEL, CHAT_SIM and TOUR_DIR; the speech
# model is chosen as scripts/speech-model.sh does, unless the caller did.
set -uo pipefail

rm -rf "$TOUR_DIR"
mkdir -p "$TOUR_DIR"
log="$TOUR_DIR/quorvel.log"
report="$TOUR_DIR/report.txt"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null' EXIT

say() { echo "$*" | tee -a "$report" >&2; }
source "$(dirname "$0")/wait-for.sh"
source "$(dirname "$0")/speech-model.sh"
[ -n "${SPEECH_MODEL_NOTE:-}" ] || choose_speech_model "$DEMO_HOME"
# Every tour transcribes afresh: what an earlier build or model wrote is not this one's to report.
rm -f "$DEMO_HOME"/.local/share/Quorvel/transcripts.sqlite* "$DEMO_HOME/Library/Application Support/Quorvel/transcripts.sqlite"*
shot() {
  import -window root "$TOUR_DIR/$1.png" && say "  screenshot: $TOUR_DIR/$1.png"
}
# The overlay's latest status line: the open chat's bubbles, how many matched a note, each card.
status_line() { grep -o 'chat=.*' "$log" | tail -n 1; }
cards_shown() { status_line | grep -o '@' | wc -l; }
has_cards() { [ "$(cards_shown)" -gt 0 ]; }

cat >"$report" <<'TEXT'
Quorvel tour on the demo home

Real: Quorvel itself, the same executable and code paths a user runs (chat database reader and
watcher, Ogg/Opus decoding, transcription service, accessibility reader over the AT-SPI bus, card
windows placed on X11, tray menu). Stand-ins: the chat window is chat-sim (WhatsApp has no Linux
build), another process read through the real accessibility bus; the chat database and voice notes
are the demo home, spoken by espeak-ng; the desktop is a private X server (Xvfb) with openbox,
xcompmgr and trayer. The speech model follows the product's path: downloaded on first use, or a
file placed in the models folder; where neither is possible, the demo model of the sources, copied
into the models folder.

TEXT
say "$SPEECH_MODEL_NOTE"
say ""

trayer --edge top --align right --widthtype request --heighttype pixel --height 24 >/dev/null 2>&1 &
pids+=($!)
coproc sim { exec "$CHAT_SIM" --home "$DEMO_HOME"; }
pids+=($sim_PID)
read -r -t 30 answer <&"${sim[0]}" || answer=""
[ "$answer" = ready ] || { say "chat-sim did not start"; exit 1; }
chat() {
  echo "$1" >&"${sim[1]}"
  read -r -t 15 answer <&"${sim[0]}" || answer="no answer"
  echo "$answer"
}

HOME="$DEMO_HOME" QT_QPA_PLATFORM=xcb "$QUORVEL" >"$log" 2>&1 &
app=$!
pids+=($app)

say "1. Quorvel started beside chat-sim's open chat."
if wait_for 200 has_cards; then
  say "  $(cards_shown) cards beside the voice bubbles: $(status_line)"
else
  say "  no card appeared within 20 s; last status: $(status_line)"
fi
sleep 2
shot 1-open-chat

say "2. The window made shorter ($(chat 'resize 1120 440')), then the chat scrolled down with the mouse"
say "   wheel (real X input events)."
sleep 1
say "  before: $(status_line)"
eval "$(xdotool search --name '^WhatsApp$' getwindowgeometry --shell | head -n 5)"
xdotool mousemove $((X + WIDTH * 3 / 4)) $((Y + HEIGHT / 2))
for _ in 1 2; do xdotool click 5; sleep 0.1; done
sleep 1.5
say "  after:  $(status_line)"
shot 2-scrolled

say "3. Another chat opened: $(chat 'open 1')"
sleep 2
say "  $(cards_shown) cards: $(status_line)"
shot 3-other-chat

# The report scores every demo note, so the tour gives the background queue time to reach them all.
transcribed() { [ "$(grep -c -E 'transcribed [^ ]+ \([0-9]+s audio\)' "$log")" -ge "$1" ]; }
say "   Waiting (at most 3 minutes) until the demo's 14 voice notes that have audio are transcribed."
wait_for 1800 transcribed 14 || say "  $(grep -c -E 'transcribed [^ ]+ \([0-9]+s audio\)' "$log") transcribed after 3 minutes"

say "4. The tray menu opened with a click on Quorvel's icon."
eval "$(xdotool search --name '^panel$' getwindowgeometry --shell | head -n 5)"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1
shot 4-tray-menu

say "5. \"Quit Quorvel\" chosen in the menu."
xdotool key Up Return
if wait_for 100 eval '! kill -0 '"$app"' 2>/dev/null'; then
  wait "$app"
  say "  Quorvel ended with status $?: $(grep -o -E 'database watcher stopped|overlay stopped|transcription service stopped' "$log" | paste -sd, -)"
else
  say "  Quorvel did not end within 10 s"
fi
chat quit >/dev/null

say ""
say "Speech model: $(grep -E 'model .* ready in|transcriber failed' "$log" | tail -n 1 | cut -c 27-)"
say "$(grep -o -E 'transcribed [^ ]+ \([0-9]+s audio\) in [0-9.]+s' "$log" | awk '{audio += substr($3, 2); took += $6; n++}
  END {if (n) printf "Transcribed %d notes: %d s of audio in %.1f s, real-time factor %.3f", n, audio, took, took / audio;
       else print "No note was transcribed"}')"
say ""
say "What each transcribed note says, what Quorvel wrote, and the word error rate:"
HOME="$DEMO_HOME" "$(dirname "$QUORVEL")/../tools/quorvel-demo-score" | tee -a "$report" >&2 || true
say "Quorvel's log: $log"
say "Report: $report"
