// libFuzzer target for the note matcher: any bubble against notes whose dates and durations are any
// doubles (a damaged chat database can hold infinities and values past 2^63) must end in a note of
// the list that is not excluded, or in nothing. Built and run by scripts/fuzz.sh.
#include "core/chat/CoreDataTime.h"
#include "core/overlay/NoteMatcher.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

using namespace quorvel;

namespace {

// Every bit pattern, NaNs and infinities included, as SQLite's column reader might hand it over.
double anyDouble(FuzzedDataProvider& input) { return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>()); }

VoiceBubble bubbleFrom(FuzzedDataProvider& input) {
    VoiceBubble bubble;
    bubble.fromMe = input.ConsumeBool();
    bubble.hour = input.ConsumeIntegral<int>();
    bubble.minute = input.ConsumeIntegralInRange(-1, 60);
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: bubble.meridiem = VoiceBubble::Meridiem::am; break;
        case 1: bubble.meridiem = VoiceBubble::Meridiem::pm; break;
        default: break;
    }
    const auto count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) bubble.numbers.push_back(input.ConsumeIntegral<std::int64_t>());
    bubble.restBeforeTime = input.ConsumeRandomLengthString(48);
    return bubble;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto bubble = bubbleFrom(input);
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>()));
    std::vector<VoiceNote> notes;
    std::unordered_set<std::string> excluded;
    while (input.remaining_bytes() > 0 && notes.size() < 64) {
        VoiceNote note;
        note.id = std::to_string(notes.size());
        note.fromMe = input.ConsumeBool();
        note.date = timeFromCoreDataSeconds(anyDouble(input));
        note.duration = anyDouble(input);
        if (input.ConsumeBool()) excluded.insert(note.id);
        if (const auto score = noteScore(bubble, note, now); score && *score < 0) std::abort();
        notes.push_back(std::move(note));
    }

    const auto match = matchNote(bubble, notes, excluded, now);
    if (!match) return 0;
    if (excluded.count(match->id) > 0) std::abort();
    const auto index = std::stoul(match->id);
    if (index >= notes.size() || !(notes[index] == *match) || !noteScore(bubble, *match, now)) std::abort();
    return 0;
}
