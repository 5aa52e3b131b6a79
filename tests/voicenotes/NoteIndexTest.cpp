/*
 * Checks the search index of voice notes against the transcript cache it is built from. Most tests
 * write transcripts through a real TranscriptStore, close it, open a NoteIndex on the same cache
 * file and compare what find returns with the expected ids. Others feed the index directly through
 * remember and setTranscript, or damage its file between two openings to see it rebuilt. Both
 * databases live in a temporary folder made anew for each test, so no state passes from one test
 * to another.
 */
#include "core/chat/SqliteConnection.h"
#include "core/speech/TranscriptStore.h"
#include "core/voicenotes/NoteIndex.h"
#include "core/voicenotes/SearchText.h"
#include "tests/support/Await.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed midnight in UTC, so that dates and their order do not depend on when the tests run.
const std::chrono::system_clock::time_point someDay = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20};

// A transcript cache written by the store itself, in its own format.
class NoteIndexTest : public ::testing::Test {
protected:
    // Each transcript is dated a minute after the one before it, starting again at someDay on
    // every call. The store is local, so it is gone before a test opens the index or compares the
    // cache's bytes.
    void cache(const std::vector<std::pair<std::string, std::string>>& transcripts) {
        TranscriptStore store(cacheURL, dir / "transcripts.json");
        auto at = someDay;
        for (const auto& [id, text] : transcripts) {
            test::await(store.save(id, Transcript{text, "en", 1.0, at, "base"}));
            at += 1min;
        }
    }

    // The notes of the rows, in their order.
    static std::vector<IndexedNote> notes(NoteIndex& index, const std::vector<std::int64_t>& rows) {
        // Each row must come from a find on the same index, since the result of note is
        // dereferenced unchecked.
        std::vector<IndexedNote> found;
        for (const auto row : rows) found.push_back(*index.note(row));
        return found;
    }

    // Their ids, sorted.
    static std::vector<std::string> ids(NoteIndex& index, const NoteFilter& filter) {
        // Sorting keeps these comparisons free of the result order; tests that care about the
        // order use notes instead.
        std::vector<std::string> found;
        for (const auto& note : notes(index, index.find(filter))) found.push_back(note.id);
        std::sort(found.begin(), found.end());
        return found;
    }

    test::LogCapture log;
    test::TempDir dir;
    // Both paths are built from `dir`, which therefore has to be declared before them.
    fs::path cacheURL = dir / "transcripts.sqlite";
    fs::path indexURL = dir / "search.sqlite";
};

TEST_F(NoteIndexTest, FindsWordsWhateverTheirCaseAccentsAndLanguage) {
    cache({{"fr", "Ça va très bien, on se voit au café"},
           {"de", "Wir treffen uns in der Lindenstraße um acht"},
           {"es", "El niño llegó tarde a la reunión"},
           {"ru", "Привет, перезвони мне вечером"},
           {"el", "Καλημέρα, τα λέμε αύριο"},
           {"en", "See you at the cafe on Main Street"}});
    NoteIndex index(indexURL, cacheURL);
    ASSERT_TRUE(index.usable());

    // Accents and case are ignored, ß equals ss, and the start of a word is enough ("lindenstr").
    // All words of a query must be in the same note: "bien cafe" finds the French one though the
    // words stand apart, while "bien street" finds none. A lone quotation mark holds no word and
    // so lists everything, as the empty query does.
    const struct {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"ca va", {"fr"}},
        {"ÇA VA", {"fr"}},
        {"cafe", {"en", "fr"}},
        {"Café", {"en", "fr"}},
        {"lindenstrasse", {"de"}},
        {"Lindenstraße", {"de"}},
        {"LINDENSTRASSE", {"de"}},
        {"lindenstr", {"de"}},
        {"nino llego", {"es"}},
        {"REUNIÓN", {"es"}},
        {"привет", {"ru"}},
        {"ПЕРЕЗВОНИ", {"ru"}},
        {"καλημερα", {"el"}},
        {"bien cafe", {"fr"}},
        {"bien street", {}},
        {"near", {}},
        {"\"", {"de", "el", "en", "es", "fr", "ru"}},
        {"", {"de", "el", "en", "es", "fr", "ru"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(index, NoteFilter{c.query, {}, {}}), c.found) << c.query;
    }
}

TEST_F(NoteIndexTest, MarksTheWordsThatMatchAndEscapesTheRest) {
    const struct {
        const char* text;
        const char* query;
        const char* marked;
    } cases[] = {
        {"Wir treffen uns in der Lindenstraße", "lindenstrasse", "Wir treffen uns in der [Lindenstraße]"},
        {"Die STRASSE ist lang", "straße", "Die [STRASSE] ist lang"},
        {"Ça va <b>bien</b>", "ca bi", "[Ça] va &lt;b&gt;[bien]&lt;/b&gt;"},
        {"café au lait\nà demain", "caf a", "[café] [au] lait<br>[à] demain"},
        {"nothing here", "else", "nothing here"},
    };
    for (const auto& c : cases) {
        auto marked = markedText(c.text, searchTerms(c.query));
        // The highlight's opening and closing tags become brackets, so the expected texts do not
        // depend on its styling. Escaped markup from the note itself has no real tags left and
        // passes through unchanged.
        marked.replace(QRegularExpression("<span[^>]*>"), "[").replace("</span>", "]");
        EXPECT_EQ(marked.toStdString(), c.marked) << c.text;
    }
}

// The cache is only read, byte for byte the same afterwards; what WhatsApp told of a note stays
// where the index could keep it.
TEST_F(NoteIndexTest, AMissingOrDamagedIndexIsMadeAnewFromTheCache) {
    cache({{"one", "Wir sehen uns an der Straße"}, {"two", "On se voit au café"}});
    const auto cacheBytes = test::readFile(cacheURL);
    const struct {
        const char* damage;
        void (*apply)(const fs::path&);
    } cases[] = {
        {"missing", [](const fs::path& file) { fs::remove(file); }},
        {"overwritten", [](const fs::path& file) { test::writeFile(file, std::string(8192, 'x')); }},
        {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"words table gone",
         [](const fs::path& file) { SqliteConnection::open(file, SQLITE_OPEN_READWRITE)->execute("DROP TABLE words;"); }},
        // Sound to SQLite's own checks: shows only when a search reads the words.
        {"words scrambled",
         [](const fs::path& file) {
             // Each block keeps its length and only its content changes, which leaves the database
             // file itself well formed.
             SqliteConnection::open(file, SQLITE_OPEN_READWRITE)->execute("UPDATE words_data SET block = randomblob(length(block)) WHERE id > 1;");
         }},
        {"older layout",
         [](const fs::path& file) { SqliteConnection::open(file, SQLITE_OPEN_READWRITE)->execute("PRAGMA user_version = 0;"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        fs::remove(indexURL);
        {
            // Closed again before the damage is done, so that the file is changed while no index
            // has it open.
            NoteIndex first(indexURL, cacheURL);
            first.remember({VoiceNote{"one", "Ana", true, someDay, 12, "Media/one.opus", {}}});
            ASSERT_EQ(ids(first, NoteFilter{"strasse", {}, {}}), std::vector<std::string>{"one"});
        }
        c.apply(indexURL);
        const auto logBefore = log.text().size();

        NoteIndex index(indexURL, cacheURL);
        ASSERT_TRUE(index.usable());
        EXPECT_EQ(ids(index, NoteFilter{"strasse", {}, {}}), std::vector<std::string>{"one"});
        EXPECT_EQ(ids(index, NoteFilter{"cafe", {}, {}}), std::vector<std::string>{"two"});
        // Asked only after the searches, because scrambled words come to light during a search and
        // the index is rebuilt then.
        EXPECT_TRUE(index.rebuiltFromCache());
        const auto said = log.text().substr(logBefore);
        // A missing index is the normal first start and is made quietly; every other case must
        // leave a line in the log.
        EXPECT_EQ(said.find("making it anew") != std::string::npos, std::string(c.damage) != "missing") << said;
        EXPECT_EQ(ids(index, {}), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(test::readFile(cacheURL), cacheBytes);
    }
    // A sound index opens as it is, also beside a cache row that the store does not read as a
    // transcript (no id).
    SqliteConnection::open(cacheURL, SQLITE_OPEN_READWRITE)
        ->execute("INSERT INTO transcripts (id, text, seconds, created_at) VALUES (NULL, 'by hand', 1, 0);");
    // The last round of the loop left a rebuilt, sound index. The extra row without an id must not
    // make it look behind the cache, or it would be rebuilt at every launch.
    NoteIndex again(indexURL, cacheURL);
    EXPECT_FALSE(again.rebuiltFromCache());
}

// A transcript the cache kept while the index missed it (a crash between the two writes) is found
// after the next launch, and the chat the index knew stays.
TEST_F(NoteIndexTest, AnIndexBehindTheCacheCatchesUpAndKeepsWhatItKnewOfEachNote) {
    cache({{"kept", "Bis morgen an der Straße"}});
    {
        NoteIndex index(indexURL, cacheURL);
        index.remember({VoiceNote{"kept", "Ana", false, someDay - 24h, 30, "Media/kept.opus", {}}});
    }
    // Written while no index is open, so the index file knows nothing of this transcript.
    cache({{"late", "Die Straße ist gesperrt"}});

    NoteIndex index(indexURL, cacheURL);
    EXPECT_TRUE(index.rebuiltFromCache());
    // Both transcripts were saved with the date someDay. "kept" comes second because its
    // remembered date, 24 hours earlier, survived the rebuild.
    const auto found = notes(index, index.find({"strasse", {}, {}}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "late") << "newest first";
    EXPECT_EQ(found[1].chat, "Ana");
    // The 30 seconds come from the remembered note; its transcript was saved with 1.0.
    EXPECT_EQ(found[1].duration, 30);
    EXPECT_TRUE(found[1].hasTranscript);
    EXPECT_EQ(index.transcript(found[1].row), "Bis morgen an der Straße");
    EXPECT_EQ(index.chats(), std::vector<std::string>{"Ana"});
}

TEST_F(NoteIndexTest, FiltersByChatAndTimeAndFollowsTranscriptChanges) {
    NoteIndex index(indexURL, cacheURL);
    // The dates of the notes differ while all transcripts below carry someDay, so the time filter
    // can only pass by using the note's own date. With a limit of 24 hours, "ana-old" at 72 hours
    // drops out.
    index.remember({VoiceNote{"ana-old", "Ana", false, someDay - 72h, 5, "Media/a.opus", {}},
                    VoiceNote{"ana-new", "Ana", true, someDay - 1h, 5, "Media/b.opus", {}},
                    VoiceNote{"ben-new", "Ben", false, someDay - 2h, 5, std::nullopt, {}}});
    index.setTranscript("ana-old", Transcript{"Lunch at noon?", "en", 1, someDay, "base"});
    index.setTranscript("ana-new", Transcript{"Lunch moved to one", "en", 1, someDay, "base"});
    index.setTranscript("ben-new", Transcript{"Lunch is on me", "en", 1, someDay, "base"});

    EXPECT_EQ(ids(index, NoteFilter{"lunch", "Ana", {}}), (std::vector<std::string>{"ana-new", "ana-old"}));
    EXPECT_EQ(ids(index, NoteFilter{"lunch", {}, someDay - 24h}), (std::vector<std::string>{"ana-new", "ben-new"}));
    EXPECT_EQ(ids(index, {"", "Ben", someDay - 24h}), std::vector<std::string>{"ben-new"});

    // Replacing a transcript must also take its old words out of the search: "ana-new" may no
    // longer be found by "lunch".
    index.setTranscript("ana-new", Transcript{"Dinner instead", "en", 1, someDay, "base"});
    index.removeTranscript("ben-new");
    EXPECT_EQ(ids(index, NoteFilter{"lunch", {}, {}}), std::vector<std::string>{"ana-old"});
    EXPECT_EQ(ids(index, NoteFilter{"dinner", {}, {}}), std::vector<std::string>{"ana-new"});
    // Newest first, this gives "ana-new" (1 hour back), "ben-new" (2 hours) and "ana-old" (72
    // hours), so all[1] is the note whose transcript was removed and which never had a media path.
    const auto all = notes(index, index.find({}));
    ASSERT_EQ(all.size(), 3u) << "a note without a transcript is still a note";
    EXPECT_EQ(all[0].id, "ana-new");
    EXPECT_FALSE(all[1].hasTranscript);
    EXPECT_FALSE(all[1].mediaPath.has_value());
}

// 100,000 transcripts written straight into the cache: the index is made from them, lists them
// newest first and finds the rare and the common word.
TEST_F(NoteIndexTest, HundredThousandNotes) {
    // Saves nothing, but lets the store create its table for the bulk insert below.
    cache({});
    {
        auto db = SqliteConnection::open(cacheURL, SQLITE_OPEN_READWRITE);
        // i runs from 0 to 99999. Its multiples of 1000, from 0 to 99000, make the 100 street
        // notes, which leaves 99,900 about lunch. created_at grows with i, so note99999 is the
        // newest.
        ASSERT_TRUE(db->execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
            "INSERT INTO transcripts (id, text, language, seconds, created_at, model) "
            "SELECT 'note' || i, CASE WHEN i % 1000 = 0 THEN 'Treffen an der Straße Nummer ' || i "
            "ELSE 'Message ' || i || ' about lunch and the weekend' END, 'en', 1.0, 820000000 + i, 'base' FROM n;"));
    }
    NoteIndex index(indexURL, cacheURL);
    EXPECT_TRUE(index.rebuiltFromCache());
    const auto all = index.find({});
    ASSERT_EQ(all.size(), 100'000u);
    EXPECT_EQ(index.note(all.front())->id, "note99999");
    EXPECT_EQ(index.note(all.back())->id, "note0");
    EXPECT_EQ(index.find({"strasse", {}, {}}).size(), 100u);
    EXPECT_EQ(index.find({"lunch weekend", {}, {}}).size(), 99'900u);
    // 50000 is a multiple of 1000 and so has the street text; no other number in the range begins
    // with these five digits.
    EXPECT_EQ(ids(index, NoteFilter{"nummer 50000", {}, {}}), std::vector<std::string>{"note50000"});
}

}  // namespace
}  // namespace quorvel
