#!/usr/bin/env bash
# A long run of the whole application against chat-sim, in a private desktop session: the demo home
# plus a chat of NOTES generated notes (every 10th damaged, every 17th file gone, every 23rd never
# downloaded), the speech model (chosen as scripts/speech-model.sh does), and for MINUTES minutes
# random scrolls, chat changes, resizes, hidden or shown chat windows and Low Power Mode switched
# on and off. Quorvel's resident memory and processor time are sampled every 10 s. At the end every
# queued note (the 300 most recent) must be transcribed or have failed its last retry, memory must
# not grow once all are done, and Quorvel must use no processor time while nothing happens.
# Results, the samples and Quorvel's log go to build/app-soak/; with QUORVEL_SANITIZE=1 the soak
# runs the AddressSanitizer build (in build-asan/) and its leak report at the exit counts.
#
#   bash scripts/app-soak.sh [MINUTES=10] [NOTES=500]
set -uo pipefail
cd "$(dirname "$0")/.."
# Quorvel's own folders follow HOME (the demo home) as the XDG base folders' defaults.
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

if [ "${1:-}" != --inside ]; then
  set -e
  bash scripts/setup.sh
  build_dir=$(bash scripts/build.sh quorvel chat-sim quorvel-demo-home | tail -n 1)
  export SOAK_DIR="$PWD/$build_dir/app-soak" SOAK_MINUTES=${1:-10} SOAK_NOTES=${2:-500}
  export QUORVEL="$PWD/$build_dir/app/quorvel" CHAT_SIM="$PWD/$build_dir/tools/chat-sim/chat-sim"
  source scripts/sanitizer-env.sh
  # Freed memory waits in AddressSanitizer's quarantine (up to 256 MB) and would read as growth; a
  # small one keeps resident memory a measure of what Quorvel holds.
  [[ $ASAN_OPTIONS == *quarantine_size_mb* ]] || export ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=8"
  rm -rf "$SOAK_DIR"
  mkdir -p "$SOAK_DIR"
  "$build_dir/tools/quorvel-demo-home" "$SOAK_DIR/home" --soak-notes "$SOAK_NOTES" >&2
  # The machine's default model where its host answers, else one that can be had without it.
  source scripts/speech-model.sh
  choose_speech_model "$SOAK_DIR/home"
  exec bash scripts/desktop-session.sh bash "$PWD/scripts/app-soak.sh" --inside
fi

source "$(dirname "$0")/wait-for.sh"
home="$SOAK_DIR/home"
log="$SOAK_DIR/quorvel.log"
samples="$SOAK_DIR/samples.csv"
report="$SOAK_DIR/report.txt"
cache="$home/.local/share/Quorvel/transcripts.sqlite"
pids=()
# Low Power Mode is flipped for real: power-profiles-daemon's state file, which Quorvel reads. The
# machine's own file is put back at the end.
profile_state=/var/lib/power-profiles-daemon/state.ini
profile_saved="$SOAK_DIR/power-profile.saved"
profile_folder_made=""
restore_power_profile() {
  if [ -e "$profile_saved" ]; then mv -f "$profile_saved" "$profile_state"; elif [ -n "${power_flips_possible:-}" ]; then rm -f "$profile_state"; fi
  if [ -n "$profile_folder_made" ]; then rmdir "$(dirname "$profile_state")" 2>/dev/null; fi
}
power_flips_possible=""
[ -d "$(dirname "$profile_state")" ] || profile_folder_made=yes
if mkdir -p "$(dirname "$profile_state")" 2>/dev/null && [ -w "$(dirname "$profile_state")" ]; then
  power_flips_possible=yes
  if [ -e "$profile_state" ]; then cp -p "$profile_state" "$profile_saved"; fi
fi
set_power_profile() { printf '[State]\nProfile=%s\n' "$1" >"$profile_state"; }
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; restore_power_profile' EXIT
say() { echo "$*" | tee -a "$report" >&2; }
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else say "FAILED: $what"; failures=$((failures + 1)); fi
}

trayer --edge top --align right --widthtype request --heighttype pixel --height 24 >/dev/null 2>&1 &
pids+=($!)
coproc sim { exec "$CHAT_SIM" --home "$home"; }
pids+=($sim_PID)
read -r -t 30 answer <&"${sim[0]}" || answer=""
[ "$answer" = ready ] || { say "chat-sim did not start"; exit 1; }
chat() {
  echo "$1" >&"${sim[1]}"
  read -r -t 15 answer <&"${sim[0]}" || answer="no answer"
}

HOME="$home" QT_QPA_PLATFORM=xcb "$QUORVEL" >"$log" 2>&1 &
app=$!
pids+=($app)

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
resident_kib() { awk '/^VmRSS/ {print $2}' "/proc/$app/status"; }
sample() { echo "$(date +%s),$(resident_kib),$(cpu_ticks)" >>"$samples"; }
# The service's background queue holds the 300 most recent notes: the demo home's own notes, which
# are newer, and the soak chat's newest. Older soak notes are transcribed only when they are shown.
chats="$home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite"
other_notes=$(sqlite3 "file:$chats?mode=ro" "SELECT count(*) FROM ZWAMESSAGE WHERE ZMESSAGETYPE = 3 AND ZSTANZAID NOT LIKE 'SOAK-%'")
first_queued=$((SOAK_NOTES - (300 - other_notes)))
((first_queued < 0)) && first_queued=0
transcribed() {
  sqlite3 "file:$cache?mode=ro" "SELECT count(*) FROM transcripts WHERE id LIKE 'SOAK-%' AND
    CAST(substr(id, 6) AS INTEGER) >= $first_queued" 2>/dev/null || echo 0
}
# Queued notes whose last attempt failed for good (three retries after the first failure).
failed_for_good() {
  grep -o -E 'failed SOAK-[0-9]+ \(attempt 4\)' "$log" | awk -v first="$first_queued" '{sub("SOAK-", "", $2); if ($2 + 0 >= first) n++} END {print n + 0}'
}
echo "seconds,resident_kib,cpu_ticks" >"$samples"

# The notes that can be transcribed, and those that must fail: damaged audio or a file gone.
expected_done=0
expected_failed=0
for ((i = first_queued; i < SOAK_NOTES; i++)); do
  if ((i % 23 == 22)); then continue; fi
  if ((i % 17 == 16 || i % 10 == 9)); then expected_failed=$((expected_failed + 1)); else expected_done=$((expected_done + 1)); fi
done
say "$SPEECH_MODEL_NOTE"
say "Soak of the whole application: $SOAK_NOTES notes, of which SOAK-$first_queued and newer are queued ($expected_done to transcribe, $expected_failed to fail, the rest never downloaded), $SOAK_MINUTES minutes"

window=$(xdotool search --sync --name '^WhatsApp$' | head -n 1)
[ -n "$power_flips_possible" ] && set_power_profile balanced
power_saver=no
power_flips=0
last_flip=0
saver_seconds=0
saver_transcribed=0
# Quorvel looks at the power state every 10 s, so each state is held for at least 30 s.
power_flip_due() { [ -n "$power_flips_possible" ] && (($(date +%s) - last_flip >= 30)); }
flip_power() {
  local count
  last_flip=$(date +%s)
  count=$(transcribed)
  if [ "$power_saver" = yes ]; then
    saver_seconds=$((saver_seconds + $(date +%s) - saver_since))
    saver_transcribed=$((saver_transcribed + count - saver_from))
    set_power_profile balanced
    power_saver=no
  else
    saver_since=$(date +%s)
    saver_from=$count
    set_power_profile power-saver
    power_saver=yes
  fi
  power_flips=$((power_flips + 1))
}
end=$(($(date +%s) + SOAK_MINUTES * 60))
next_sample=0
actions=0
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$app" 2>/dev/null || { say "Quorvel ended during the soak"; break; }
  case $((RANDOM % 7)) in
    0 | 1) chat "scroll $((RANDOM % 1200 - 600))" ;;
    2) chat "open $((RANDOM % 6))" ;;
    3) chat "resize $((900 + RANDOM % 400)) $((420 + RANDOM % 300))" ;;
    4) xdotool windowminimize "$window"; sleep 1; xdotool windowactivate "$window" 2>/dev/null ;;
    5) chat "open-name Soak" ;;
    6) power_flip_due && flip_power ;;
  esac
  actions=$((actions + 1))
  if [ "$(date +%s)" -ge "$next_sample" ]; then
    sample
    next_sample=$(($(date +%s) + 10))
  fi
  sleep "$((1 + RANDOM % 3))"
done
[ "$power_saver" = yes ] && flip_power
if [ -n "$power_flips_possible" ]; then
  say "Low Power Mode switched $power_flips times; on for $saver_seconds s, in which $saver_transcribed notes were transcribed (Quorvel sees a change within 10 s; from then on only shown notes)"
else
  say "Low Power Mode not switched: $profile_state is not writable"
fi
say "$actions random actions; $(transcribed) queued soak notes transcribed, $(failed_for_good) failed for good so far"

# The retries of the last failures take up to 155 s.
settled() { [ "$(transcribed)" -ge "$expected_done" ] && [ "$(failed_for_good)" -ge "$expected_failed" ]; }
wait_for 3000 settled
sample
done_resident=$(resident_kib)
idle_from=$(cpu_ticks)
sleep 30
idle_ticks=$(($(cpu_ticks) - idle_from))
sample
# Quit as a user does, from the tray menu, so that a sanitizer build reports leaks at the exit.
eval "$(xdotool search --name '^panel$' getwindowgeometry --shell | head -n 5)"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1
xdotool key Up Return
ended() { ! kill -0 "$app" 2>/dev/null; }
check "Quorvel quit from its tray menu" wait_for 300 ended
wait "$app" 2>/dev/null
exit_status=$?
chat quit

check "every queued transcribable note transcribed ($(transcribed) of $expected_done)" [ "$(transcribed)" -eq "$expected_done" ]
check "every queued damaged or missing note failed its last retry ($(failed_for_good) of $expected_failed)" \
  [ "$(failed_for_good)" -eq "$expected_failed" ]
check "no note tried a fifth time" [ "$(grep -c -E 'failed SOAK-[0-9]+ \(attempt 5\)' "$log")" -eq 0 ]
first_resident=$(awk -F, 'NR == 2 {print $2}' "$samples")
peak_resident=$(awk -F, 'NR > 1 && $2 > m {m = $2} END {print m}' "$samples")
say "resident memory: first sample $first_resident KiB, peak $peak_resident KiB, once all were done $done_resident KiB"
# Once warm, memory stays flat: the last third of the soak stays within a tenth of the middle third.
read -r middle_peak last_peak < <(awk -F, 'NR > 1 {v[++n] = $2} END {
  for (i = int(n / 3) + 1; i <= int(2 * n / 3); i++) if (v[i] > a) a = v[i]
  for (i = int(2 * n / 3) + 1; i <= n; i++) if (v[i] > b) b = v[i]
  print a, b }' "$samples")
check "memory flat once warm: last third's peak $last_peak KiB against the middle third's $middle_peak KiB" \
  [ "$last_peak" -le $((middle_peak * 11 / 10)) ]
check "Quorvel ended with status 0 and no sanitizer report (status $exit_status)" \
  bash -c "[ $exit_status -eq 0 ] && ! grep -q -E 'LeakSanitizer|AddressSanitizer' '$log'"
check "idle for 30 s: $idle_ticks processor ticks of $((30 * clock_ticks))" [ "$idle_ticks" -le "$clock_ticks" ]
say "samples: $samples; log: $log"
exit $((failures > 0))
