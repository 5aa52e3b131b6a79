// The "Voice Notes…" window over 100,000 cached transcripts (targets: open in 300 ms, each
// keystroke's search in 30 ms), against the size of the cache and of its search index. Opening
// counts the query of every note, the QML window and its first frame (the index itself is opened
// at launch, measured apart); a keystroke counts the search and the model's new rows.
#include "bench/support/RatioReporter.h"
#include "core/chat/SqliteConnection.h"
#include "core/speech/TranscriptStore.h"
#include "core/voicenotes/VoiceNotesController.h"

#include <QApplication>
#include <QQuickView>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorvel::VoiceNotesController;

// Both the number of rows the corpus inserts and the number BM_OpenWindow expects the model to
// list.
constexpr int noteCount = 100'000;

// Words of a few languages, so that prefixes match few notes ("stra") and many ("l").
const std::vector<std::string> vocabulary{
    "lunch", "later", "tomorrow", "call", "me", "when", "you", "are", "home", "the", "meeting", "moved", "to",
    "three", "bring", "bread", "and", "milk", "love", "you", "see", "at", "station", "Straße", "gesperrt",
    "komme", "später", "morgen", "Treffen", "café", "ça", "va", "très", "bien", "à", "demain", "niño", "llegó",
    "tarde", "reunión", "mañana", "perezvoni", "привет", "вечером", "weekend", "birthday", "party", "train",
    "delayed", "doctor", "appointment", "Friday", "garage", "keys", "kitchen", "dinner", "ready", "soon"};

// The files the benchmarks share: a transcript cache of made-up notes and the search index built
// from it, in a temporary folder removed at the end. The folder must stay declared first, since
// the two paths are initialised from it in order of declaration. The process id in its name keeps
// simultaneous runs apart.
struct Corpus {
    fs::path folder = fs::temp_directory_path() / ("quorvel-voicenotes-bench-" + std::to_string(::getpid()));
    fs::path cache = folder / "transcripts.sqlite";
    fs::path index = folder / "search.sqlite";

    Corpus() {
        fs::create_directories(folder);
        { quorvel::TranscriptStore store(cache, folder / "transcripts.json"); }
        // Opened without the create flag: the file and its transcripts table must already exist
        // from the store above, which its own block has closed by now.
        auto db = quorvel::SqliteConnection::open(cache, SQLITE_OPEN_READWRITE);
        // One transaction for all the rows; otherwise SQLite would commit each of the 100,000
        // inserts by itself, which is far slower.
        db->execute("BEGIN;");
        auto insert = db->prepare(
            "INSERT INTO transcripts (id, text, language, seconds, created_at, model) VALUES (?, ?, 'en', 1.0, ?, 'base')");
        // The fixed seed gives the same texts on every run, so results can be compared. Each note
        // has 8 to 47 words.
        std::mt19937 random(7);
        for (int i = 0; i < noteCount; ++i) {
            std::string text;
            const int words = 8 + static_cast<int>(random() % 40);
            for (int w = 0; w < words; ++w) text += (w ? " " : "") + vocabulary[random() % vocabulary.size()];
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes first in each turn.
            insert->reset();
            insert->bind(1, std::string_view("note-" + std::to_string(i)));
            insert->bind(2, std::string_view(text));
            // Dates lie one minute apart, so the notes differ in age and span about 69 days.
            insert->bind(3, 820'000'000.0 + i * 60.0);
            insert->step();
        }
        db->execute("COMMIT;");
        // The chats WhatsApp's database would have told.
        quorvel::NoteIndex made(index, cache);
        // The index must have been built from the cache before this update has rows to change. Row
        // 61 becomes a sent note in "Chat 1" of 64 seconds; over all rows there are 60 chats and
        // lengths from 3 to 172 seconds.
        auto indexDb = quorvel::SqliteConnection::open(index, SQLITE_OPEN_READWRITE);
        indexDb->execute("UPDATE notes SET chat = 'Chat ' || (rowid % 60), from_me = rowid % 2, duration = 3 + rowid % 170;");
    }
    ~Corpus() {
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    VoiceNotesController::Environment environment() const {
        VoiceNotesController::Environment environment;
        environment.indexURL = index;
        environment.cacheURL = cache;
        return environment;
    }

    // Adds the write-ahead log to the database file, as recent pages may still be there. A file
    // that does not exist adds nothing; 5,000,000 and 1,000,000 bytes give 6.
    static double megabytes(const fs::path& file) {
        double bytes = 0;
        for (const char* suffix : {"", "-wal"}) {
            std::error_code error;
            const auto size = fs::file_size(file.string() + suffix, error);
            if (!error) bytes += static_cast<double>(size);
        }
        return bytes / 1e6;
    }

    void count(benchmark::State& state) const {
        state.counters["notes"] = noteCount;
        state.counters["cache_MB"] = megabytes(cache);
        state.counters["index_MB"] = megabytes(index);
    }
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// timing loops, so the cost of filling the tables is not in any figure.
const Corpus& corpus() {
    static const Corpus made;
    return made;
}

void BM_OpenIndexAtLaunch(benchmark::State& state) {
    const auto& notes = corpus();
    for (auto _ : state) {
        quorvel::NoteIndex index(notes.index, notes.cache);
        // A rebuild would read every transcript again and time something other than a normal
        // launch, so it fails the benchmark.
        if (index.rebuiltFromCache()) state.SkipWithError("a sound index was made anew");
    }
    notes.count(state);
}
BENCHMARK(BM_OpenIndexAtLaunch)->Unit(benchmark::kMillisecond);

void BM_OpenWindow(benchmark::State& state) {
    const auto& notes = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that it can be made and destroyed while the clock is paused; only
        // showing the window, its first frame and the count check are timed.
        auto controller = std::make_unique<VoiceNotesController>(notes.environment());
        state.ResumeTiming();
        controller->show();
        // The first frame, with the rows on screen.
        benchmark::DoNotOptimize(controller->window()->grabWindow());
        if (controller->model().count() != noteCount) state.SkipWithError("not every note listed");
        state.PauseTiming();
        controller.reset();
        state.ResumeTiming();
    }
    notes.count(state);
}
BENCHMARK(BM_OpenWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

// Searching for "x" puts another query between two empty ones, so the full list follows a
// different result each time. The figure holds both searches, and main uses it as the base for the
// window's ratio.
void BM_ListEveryNote(benchmark::State& state) {
    const auto& notes = corpus();
    VoiceNotesController controller(notes.environment());
    for (auto _ : state) {
        controller.search("x");
        controller.search("");
    }
    notes.count(state);
}
BENCHMARK(BM_ListEveryNote)->Unit(benchmark::kMillisecond);

// One keystroke: the query typed so far, from its first letter.
void typing(benchmark::State& state, const std::string& word) {
    const auto& notes = corpus();
    VoiceNotesController controller(notes.environment());
    // The argument is the number of letters typed: 3 of "strasse" searches for "str". It cuts by
    // bytes, which fits the plain ASCII words passed in.
    const auto typed = word.substr(0, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        controller.search(QString::fromStdString(typed));
        benchmark::DoNotOptimize(controller.model().count());
    }
    state.counters["found"] = controller.model().count();
    notes.count(state);
}

void BM_KeystrokeStrasse(benchmark::State& state) { typing(state, "strasse"); }
BENCHMARK(BM_KeystrokeStrasse)->DenseRange(1, 7)->Unit(benchmark::kMillisecond);

void BM_KeystrokeLunchLater(benchmark::State& state) { typing(state, "lunch later"); }
// Lengths 1, 3, 5, 7, 9 and 11: 5 is "lunch", 7 is "lunch l", where the second word begins, and 11
// is the whole query.
BENCHMARK(BM_KeystrokeLunchLater)->DenseRange(1, 11, 2)->Unit(benchmark::kMillisecond);

// The same in the open window, to the frame that shows the new rows.
void BM_KeystrokeInOpenWindow(benchmark::State& state) {
    const auto& notes = corpus();
    VoiceNotesController controller(notes.environment());
    controller.show();
    const std::string word = "strasse";
    int typed = 0;
    for (auto _ : state) {
        // Runs from 1 to 7 and back to 1, so each turn searches for something other than the last
        // and the figure averages over all the prefixes.
        typed = typed % static_cast<int>(word.size()) + 1;
        controller.search(QString::fromStdString(word.substr(0, static_cast<size_t>(typed))));
        benchmark::DoNotOptimize(controller.window()->grabWindow());
    }
    notes.count(state);
}
BENCHMARK(BM_KeystrokeInOpenWindow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is made, which picks the platform plugin. Offscreen needs no
    // display; a value set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Google Benchmark adds "/iterations:5" to the name because the count is fixed at
    // registration, so a change there must be made here too.
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_OpenWindow/iterations:5", "BM_ListEveryNote"}});
}
