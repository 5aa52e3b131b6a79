/*
 * Measures transcription speed on real voice notes. runBench parses the arguments and drives the
 * runBenchmark coroutine to its end; that one reads recent notes, filters them, loads the model
 * and then transcribes the notes one after another, adding up audio and processing time. A failure
 * to open or read the database, or to load the model, gives exit status 1. A single note that
 * fails is printed and skipped, and the status stays 0.
 */
#include "core/modes/BenchMode.h"

#include "core/base/Paths.h"
#include "core/base/UnicodeText.h"
#include "core/chat/WADatabase.h"
#include "core/speech/ModelStatus.h"
#include "core/speech/Transcriber.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quorvel {

namespace {

constexpr int notesExamined = 400;
constexpr double shortestNote = 3.0;
constexpr int textShown = 160;
// A damaged database can hold any number as a duration; no voice note lasts longer than this.
constexpr double longestPlausibleNote = 100 * 3600.0;

// The whole text must be a number: "+12" gives 12, while "12x" leaves the end pointer before the x
// and gives nothing, as does a value too large for 64 bits. from_chars accepts a minus sign but no
// plus, so the plus is dropped first.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An empty or blank first argument names no model; the default takes its place.
bool isModelName(std::string_view text) { return text.find_first_not_of(" \t") != std::string_view::npos; }

// Notes that fail the filter do not use up the count, and the order of `recent` is kept. A count
// of 0 selects nothing. A duration that is not a number fails both comparisons and so is left out.
std::vector<VoiceNote> selectNotes(const std::vector<VoiceNote>& recent, std::int64_t count) {
    std::vector<VoiceNote> selected;
    for (const auto& note : recent) {
        if (static_cast<std::int64_t>(selected.size()) >= count) break;
        const bool plausible = note.duration >= shortestNote && note.duration <= longestPlausibleNote;
        if (note.mediaPath && note.audioFile() && plausible) selected.push_back(note);
    }
    return selected;
}

void printNoteLine(const VoiceNote& note, const Transcript& transcript) {
    // The cut is made on decoded text rather than on UTF-8 bytes, so it cannot fall inside a
    // multi-byte sequence.
    const auto text = unicode::toUtf8(unicode::firstCharacters(unicode::fromUtf8(transcript.text), textShown));
    std::printf("%5.0fs audio  %5.2fs  [%s]  %s\n", note.duration, transcript.seconds,
                transcript.language.value_or("?").c_str(), text.c_str());
    // Piped output is buffered in blocks; flushing shows each result as soon as its note is done.
    std::fflush(stdout);
}

// The mode has no menu or window; download and preparation progress goes to standard error so that
// a first run that fetches a large model does not look stuck.
void reportPhasesOnStandardError(ModelStatus& status) {
    // The callback is stored in the very object it refers to, so `status` must stay where it is
    // while the callback is set.
    status.onPhaseChange = [&status] {
        if (const auto label = status.phase().label()) std::fprintf(stderr, "%s\n", label->c_str());
    };
}

}  // namespace

// Arguments are taken by position after the first "--bench": model, then count. For example
// "--bench", "", "20" leaves the model absent and sets the count to 20. A count that is not a
// number keeps the default of 8; only a negative one sets the error.
BenchArguments BenchArguments::parse(const std::vector<std::string_view>& arguments) {
    BenchArguments parsed;
    const auto flag = std::find(arguments.begin(), arguments.end(), std::string_view("--bench"));
    if (flag == arguments.end()) return parsed;
    if (flag + 1 != arguments.end() && isModelName(*(flag + 1))) parsed.model = std::string(*(flag + 1));
    // The first test must come first: with nothing after the flag, flag + 2 would point beyond the
    // end iterator.
    if (flag + 1 != arguments.end() && flag + 2 != arguments.end()) {
        const auto count = wholeNumber(*(flag + 2));
        if (count && *count < 0) {
            parsed.error = "quorvel --bench: the note count must not be negative (got " + std::string(*(flag + 2)) + ")";
        } else if (count) {
            parsed.count = *count;
        }
    }
    return parsed;
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
QCoro::Task<int> runBenchmark(BenchArguments arguments, std::shared_ptr<SpeechEngine> engine) {
    const auto database = WADatabase::init(Paths::chatDB(), Paths::mediaRoot());
    if (!database) co_return 1;
    const auto recent = co_await database->recentNotes(std::chrono::system_clock::time_point::min(), notesExamined);
    if (!recent.hasValue()) {
        std::printf("cannot read voice notes: %s\n", recent.error().description.c_str());
        std::fflush(stdout);
        co_return 1;
    }
    // This may hold fewer notes than asked for, or none, since it draws on at most notesExamined
    // notes.
    const auto notes = selectNotes(recent.value(), arguments.count);

    // Declared before the transcriber, which receives its address, so that it is destroyed after
    // it.
    ModelStatus progress;
    reportPhasesOnStandardError(progress);
    Transcriber transcriber(arguments.model.value_or(Transcriber::defaultModel(*engine)), &progress, engine);
    const auto started = co_await transcriber.start();
    QCoreApplication::processEvents();
    if (!started.hasValue()) {
        std::printf("load failed: %s\n", started.isError() ? started.error().description.c_str() : "cancelled");
        co_return 1;
    }

    double audio = 0;
    double processing = 0;
    for (const auto& note : notes) {
        // selectNotes kept only notes whose audioFile() had a value, which this dereference relies
        // on.
        const auto transcript = co_await transcriber.transcribe(*note.audioFile(), note.duration);
        if (!transcript.hasValue()) {
            // The audio's own errors need not name the file; the note's id tells which one failed.
            std::printf("error: %s (note %s)\n", transcript.isError() ? transcript.error().description.c_str() : "cancelled",
                        note.id.substr(0, 8).c_str());
            continue;
        }
        printNoteLine(note, transcript.value());
        // Both sums grow only for notes that succeeded, so a failed note does not distort the
        // ratio.
        audio += note.duration;
        processing += transcript.value().seconds;
    }
    // 120 s of audio in 6 s prints 20x. The floor of 0.01 s avoids dividing by zero: with no notes
    // the line shows 0x.
    std::printf("total: %.0fs of audio in %.1fs (%.0fx real time)\n", audio, processing,
                audio / (processing <= 0.01 ? 0.01 : processing));
    std::fflush(stdout);
    co_return 0;
}

int runBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto arguments = BenchArguments::parse(std::vector<std::string_view>(argv, argv + argc));
    if (arguments.error) {
        std::fprintf(stderr, "%s\n", arguments.error->c_str());
        return 1;
    }
    int status = 1;
    // The capture lives in the lambda object, not in the coroutine's frame, so the lambda needs a
    // name that outlasts waitFor; a temporary would be gone while the coroutine still used
    // `status`.
    auto run = [&status](BenchArguments parsed) -> QCoro::Task<void> {
        status = co_await runBenchmark(std::move(parsed), SpeechEngine::whisper());
    };
    QCoro::waitFor(run(arguments));
    return status;
}

}  // namespace quorvel
