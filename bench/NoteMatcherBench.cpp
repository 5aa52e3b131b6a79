// Matching the 20 bubbles of a screen against the 2,000 notes of one chat (target: 1 ms for all
// 20), with the notes' calendar facts prepared once per note list, and without that preparation.
#include "bench/support/RatioReporter.h"
#include "core/overlay/NoteMatcher.h"

#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using quorvel::VoiceBubble;
using quorvel::VoiceNote;

// Read once, so note dates and the reference moment passed to matchNote stay fixed however long
// the run takes.
const system_clock::time_point now = system_clock::now();

std::vector<VoiceNote> chatNotes() {
    std::vector<VoiceNote> notes;
    for (int i = 0; i < 2000; ++i) {
        VoiceNote note;
        note.id = "note-" + std::to_string(i);
        note.chat = "Ana";
        note.fromMe = i % 3 == 0;
        // Dates strictly descend with the index: neighbours lie 38 minutes apart, or 27 where i %
        // 11 wraps (380 minutes back for note 10, 407 for note 11). screenBubbles relies on this
        // order when it takes the first 20 as the newest.
        note.date = now - minutes(37 * i + i % 11);
        note.duration = 2.5 + (i * 7) % 170;
        notes.push_back(note);
    }
    return notes;
}

// The newest 20 notes, described as WhatsApp describes their rows.
std::vector<VoiceBubble> screenBubbles(const std::vector<VoiceNote>& notes) {
    std::vector<VoiceBubble> bubbles;
    for (int i = 0; i < 20; ++i) {
        const auto& note = notes[static_cast<size_t>(i)];
        const auto local = system_clock::to_time_t(note.date);
        std::tm parts{};
        localtime_r(&local, &parts);
        // Drops the half second that the durations carry: note 9 lasts 65.5 s, becomes 65 and
        // reads "1 minutes, 5 seconds, ".
        const auto seconds = static_cast<long>(note.duration);
        static const char* const months[] = {"January", "February", "March", "April", "May", "June", "July",
                                             "August", "September", "October", "November", "December"};
        std::string duration;
        if (seconds >= 60) duration += std::to_string(seconds / 60) + " minutes, ";
        if (seconds % 60 > 0) duration += std::to_string(seconds % 60) + " seconds, ";
        char text[200];
        std::snprintf(text, sizeof text, "Voice message, Duration: %s%d %s at %d:%02d", duration.c_str(), parts.tm_mday,
                      months[parts.tm_mon], parts.tm_hour, parts.tm_min);
        // The text doesn't say who sent the note, so only the position differs: a sent bubble ends
        // 20 short of the area's right edge at 1200, a received one starts 16 in from its left
        // edge at 600.
        bubbles.push_back(*quorvel::parseBubble(text, QRectF(note.fromMe ? 880 : 616, 100, 300, 71), QRectF(600, 0, 600, 800)));
    }
    return bubbles;
}

// Preparation happens before the timed loop, so the figure covers matching alone.
void BM_Match20BubblesPrepared(benchmark::State& state) {
    const quorvel::MatchableNotes notes(chatNotes());
    const auto bubbles = screenBubbles(notes.notes());
    int matched = 0;
    // An untimed pass with nothing taken, so here two bubbles could count the same note.
    for (const auto& bubble : bubbles) matched += quorvel::matchNote(bubble, notes, {}, now).has_value();
    state.counters["matched_of_20"] = matched;
    for (auto _ : state) {
        // Starts empty in each iteration so that every pass repeats the same work; filling and
        // freeing the set is part of the measured time.
        std::unordered_set<std::string> taken;
        for (const auto& bubble : bubbles) {
            if (auto match = quorvel::matchNote(bubble, notes, taken, now)) taken.insert(match->id);
        }
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(BM_Match20BubblesPrepared)->Unit(benchmark::kMicrosecond);

// Same loop as the prepared benchmark, but matchNote gets the plain vector.
void BM_Match20BubblesUnprepared(benchmark::State& state) {
    const auto notes = chatNotes();
    const auto bubbles = screenBubbles(notes);
    for (auto _ : state) {
        std::unordered_set<std::string> taken;
        for (const auto& bubble : bubbles) {
            if (auto match = quorvel::matchNote(bubble, notes, taken, now)) taken.insert(match->id);
        }
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(BM_Match20BubblesUnprepared)->Unit(benchmark::kMicrosecond);

// The one-off cost to weigh against what preparation saves per screen.
void BM_PrepareNotes(benchmark::State& state) {
    const auto notes = chatNotes();
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::MatchableNotes(notes));
}
BENCHMARK(BM_PrepareNotes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Benchmarks are registered under their function names, so renaming either function means
    // changing its string here.
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_Match20BubblesUnprepared", "BM_Match20BubblesPrepared"}});
}
