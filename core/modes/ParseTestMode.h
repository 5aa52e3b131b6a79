#pragma once

#include "core/chat/VoiceNote.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {

// The "--parsetest" mode: describes every voice note of WhatsApp's database the way WhatsApp's chat
// window would in seven wordings, parses and matches each description, and prints how often the
// note finds itself. Returns the process's exit status: 1 when the database cannot be opened or read.
int runParseTest(int argc, char** argv);

// One of the seven wordings.
struct ParseSample {
    std::string locale;
    std::string prefixes;  // "sent prefix|received prefix"
    std::string durationLabel;
    std::string dateTimeFormat;  // two "%@": the day, then the time
};

const std::vector<ParseSample>& parseSamples();

struct ParseTestTotals {
    int ok = 0;
    int wrongOrUnmatched = 0;
    int unparsed = 0;
};

// Describes, parses and matches every note in every wording, printing one line per wording and the
// first problems of each.
ParseTestTotals runParseSamples(const std::vector<VoiceNote>& notes, std::chrono::system_clock::time_point now);

// The row description WhatsApp would give `note` in the wording of `sample`.
std::string describeNote(const ParseSample& sample, const VoiceNote& note);

}  // namespace quorvel
