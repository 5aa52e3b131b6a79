/*
 * Runs WADatabase against real SQLite files made by ChatStoreBuilder and checks what it reads,
 * what it reports when it cannot read, and what it leaves on disk. Notes come either by time
 * through recentNotes or by chat title through notes; a title is first matched to sessions, whose
 * table is kept in memory until the database changes. The builder stays open as the writing side
 * while the reader works, so many tests change data, layout or locks under an open reader. The
 * last test does this with a second process and adds a DBWatcher.
 */
#include "core/chat/DBWatcher.h"
#include "core/chat/WADatabase.h"
#include "tests/support/Await.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fixtures::ChatStoreBuilder;
using fixtures::FixtureChat;
using fixtures::FixtureMessage;
using test::TempDir;
namespace fs = std::filesystem;

// 2026-12-01 12:00:00 UTC.
const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'126'400));

// A voice note dated the given age before base, so a larger age means an older note: 60s sorts
// after 10s. Tests change single fields of the result to make the special cases.
FixtureMessage voice(std::string stanzaId, std::chrono::seconds age, double duration = 5) {
    FixtureMessage message;
    message.stanzaId = std::move(stanzaId);
    message.date = base - age;
    message.duration = duration;
    message.mediaPath = "Media/" + *message.stanzaId + ".opus";
    return message;
}

// The notes of a read that has to succeed.
std::vector<VoiceNote> readNotes(WADatabase::Notes notes) {
    // A failed read is recorded and gives an empty list, so the calling test goes on to its own
    // comparison.
    if (notes.hasValue()) return std::move(notes).value();
    ADD_FAILURE() << "the notes could not be read: " << notes.error().description;
    return {};
}

// Keeps the order of the notes, so comparing ids also checks the sorting.
std::vector<std::string> idsOf(const std::vector<VoiceNote>& notes) {
    std::vector<std::string> ids;
    for (const auto& note : notes) ids.push_back(note.id);
    return ids;
}

class WADatabaseTest : public ::testing::Test {
protected:
    // Makes a new reader on each call; tests that set up a special layout or journal mode do that
    // first.
    std::shared_ptr<WADatabase> open() { return WADatabase::init(store.databasePath(), store.mediaRoot()); }

    static std::vector<VoiceNote> recent(WADatabase& db, std::chrono::system_clock::time_point since, int limit = 300) {
        return readNotes(test::await(db.recentNotes(since, limit)));
    }
    static std::vector<VoiceNote> forChat(WADatabase& db, const std::string& chat, int limit = 2000) {
        return readNotes(test::await(db.notes(chat, limit)));
    }

    TempDir dir;
    // Lives in the temporary folder, so it is declared after it and closed before the folder is
    // removed.
    ChatStoreBuilder store{dir / "container"};
};

// WhatsApp's database deleted and made again, or a new one renamed over it, while the reader has
// the old one open with its log (as while WhatsApp runs).
TEST_F(WADatabaseTest, ADatabaseDeletedAndMadeAgainOrReplacedByARenameIsReadAgain) {
    store.addChat({"Ana Lima", "5511987654321@s.whatsapp.net", {voice("OLD", 60s)}});
    const auto db = open();
    // Makes the reader open the old file, without which the replacement would not be tested.
    ASSERT_EQ(idsOf(recent(*db, base - 1h)), std::vector<std::string>{"OLD"});
    const auto path = store.databasePath();
    // The builder is a temporary that closes its connection at the end of the statement. That
    // folds the log into the main file, which can then be copied or renamed on its own.
    const auto madeElsewhere = [&](const std::string& id) {
        const auto folder = dir / ("next-" + id);
        ChatStoreBuilder(folder).addChat({"Ana Lima", "5511987654321@s.whatsapp.net", {voice(id, 30s)}});
        return folder / "ChatStorage.sqlite";
    };
    const struct {
        const char* name;
        std::function<void(const fs::path& made)> replace;
    } cases[] = {
        {"deleted and made again",
         [&](const fs::path& made) {
             // The log and its index belong to the deleted database, so they go with it; an old
             // log must not be applied to the new file.
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
             fs::copy_file(made, path);
         }},
        {"replaced by a rename", [&](const fs::path& made) { fs::rename(made, path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id is picked by the first letter of the case name: "deleted" gives NEW-MADE and
        // "replaced" gives NEW-RENAMED. Finding exactly this id proves that the same reader moved
        // on to the new file.
        const std::string id = std::string("NEW-") + (c.name[0] == 'd' ? "MADE" : "RENAMED");
        c.replace(madeElsewhere(id));
        EXPECT_EQ(idsOf(recent(*db, base - 1h)), std::vector<std::string>{id});
        // Reading by title also needs the session table of the new file, not the one kept from the
        // old.
        EXPECT_EQ(idsOf(forChat(*db, "Ana Lima")), std::vector<std::string>{id});
    }
}

TEST_F(WADatabaseTest, ADatabaseThatCannotBeOpenedGivesNoReaderAndSaysWhy) {
    // The reader logs to standard output, so the message is captured. The comparison starts at the
    // closing bracket and leaves whatever precedes it open.
    testing::internal::CaptureStdout();
    const auto db = WADatabase::init(dir / "missing/ChatStorage.sqlite", dir / "missing/Message");
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(output.find("] cannot open ChatStorage.sqlite (Full Disk Access?)\n"), std::string::npos) << output;
}

TEST_F(WADatabaseTest, RecentNotesReadsEveryFieldNewestFirstAndOnlyVoiceNotesWithMediaItems) {
    // Each message departs from a plain voice note in one respect, apart from noDuration, which is
    // also sent by the user. The text and the one without a media item are the two newest, so they
    // would head the list if they were not filtered out.
    FixtureMessage noStanza = voice("x", 10s);
    noStanza.stanzaId.reset();
    FixtureMessage notDownloaded = voice("not-downloaded", 20s);
    notDownloaded.mediaPath.reset();
    FixtureMessage noDuration = voice("no-duration", 30s);
    noDuration.duration.reset();
    noDuration.fromMe = true;
    FixtureMessage text = voice("text", 5s);
    text.type = 0;
    FixtureMessage noMediaItem = voice("no-media-item", 6s);
    noMediaItem.hasMediaItem = false;
    store.addChat({"Anna", "491511111111@s.whatsapp.net", {voice("fractional", 40s, 12.5), noDuration}});
    store.addChat({std::nullopt, std::nullopt, {noStanza, notDownloaded, text, noMediaItem}});
    // Without a stanza id the note's id is made from the row key, so the key is set to a known
    // value and gives "pk812".
    store.execute("update ZWAMESSAGE set Z_PK = 812 where ZSTANZAID is null");
    // Core Data keeps fractions of a second.
    store.execute("update ZWAMESSAGE set ZMESSAGEDATE = ZMESSAGEDATE + 0.25 where ZSTANZAID = 'fractional'");

    const auto db = open();
    ASSERT_NE(db, nullptr);
    const auto root = store.mediaRoot();
    // The order runs across both chats by date. Missing values turn into an empty chat name, a
    // duration of 0 and no media path; the quarter second added to the 40-second-old note makes it
    // base - 40s + 250ms.
    const std::vector<VoiceNote> expected = {
        {"pk812", "", false, base - 10s, 5, "Media/x.opus", root},
        {"not-downloaded", "", false, base - 20s, 5, std::nullopt, root},
        {"no-duration", "Anna", true, base - 30s, 0, "Media/no-duration.opus", root},
        {"fractional", "Anna", false, base - 40s + 250ms, 12.5, "Media/fractional.opus", root},
    };
    const auto notes = recent(*db, base - 1h);
    EXPECT_EQ(notes, expected);
    // The limit counts from the newest note.
    EXPECT_EQ(idsOf(recent(*db, base - 1h, 2)), (std::vector<std::string>{"pk812", "not-downloaded"}));
    const auto file = store.writeMediaFile("Media/x.opus", "OggS");
    // front() on an empty list is undefined, so the test stops here if nothing was read.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().audioFile(), file);
    EXPECT_EQ(db->schemaError(), std::nullopt);
}

TEST_F(WADatabaseTest, RecentNotesExcludesTheNoteExactlyAtTheTimePoint) {
    // Note b lies exactly on base - 20s. The bound is exclusive, so b is left out there and comes
    // in when the bound moves back by one millisecond.
    store.addChat({"Anna", std::nullopt, {voice("a", 10s), voice("b", 20s)}});
    const auto db = open();
    EXPECT_EQ(idsOf(recent(*db, base - 20s)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(idsOf(recent(*db, base - 20s - 1ms)), (std::vector<std::string>{"a", "b"}));
    // The benchmark and parse-test modes ask for everything since the most distant past.
    EXPECT_EQ(recent(*db, std::chrono::system_clock::time_point::min()).size(), 2u);
}

TEST_F(WADatabaseTest, ChatTitlesFindTheirSessionsByNameOrPhoneDigits) {
    // A person and a group with the same name both belong to the title.
    store.addChat({"Anna Berg", "491511111111@s.whatsapp.net", {voice("anna-1", 10s), voice("anna-3", 30s)}});
    // The stored name carries direction marks, which have to be removed for it to match the plain
    // "Anna Berg".
    store.addChat({"\u2068Anna Berg\u2069", "120363@g.us", {voice("anna-group-2", 20s)}});
    // Unsaved numbers: the digits come from the contact identifier or from the stored name.
    store.addChat({std::nullopt, "4915123456789@s.whatsapp.net", {voice("unsaved-contact", 40s)}});
    // The empty contact forces the digits to come from the name: "+1 (415) 555-0100" and the title
    // "+1 415-555-0100" both reduce to 14155550100.
    store.addChat({"+1 (415) 555-0100", "", {voice("unsaved-name", 50s)}});
    // A short code has too few digits to be a phone number.
    store.addChat({"123456", "123456@s.whatsapp.net", {voice("short-code", 60s)}});
    store.addChat({"Ben", std::nullopt, {voice("ben", 70s)}});

    const auto db = open();
    // A cleaned title is compared with its case, so "anna berg" finds nothing. "123456" is found
    // as a name, while "12 34 56" matches no name and its six digits are too few to be tried as a
    // number.
    const struct {
        std::string title;
        std::vector<std::string> ids;
    } cases[] = {
        {"Anna Berg", {"anna-1", "anna-group-2", "anna-3"}},
        {"\u200EAnna Berg\u00A0", {"anna-1", "anna-group-2", "anna-3"}},
        {"\u202A+49 151 23456789\u202C", {"unsaved-contact"}},
        {"+1 415-555-0100", {"unsaved-name"}},
        {"123456", {"short-code"}},
        {"12 34 56", {}},
        {"anna berg", {}},
        {"Carla", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(idsOf(forChat(*db, c.title)), c.ids) << "title: " << c.title;
    // The limit applies to the notes of both sessions together: the newest is from the person, the
    // second from the group.
    EXPECT_EQ(idsOf(forChat(*db, "Anna Berg", 2)), (std::vector<std::string>{"anna-1", "anna-group-2"}));
}

TEST_F(WADatabaseTest, ChatWithMoreSessionsThanOneStatementTakesStillGetsItsNewestNotes) {
    // More sessions of one name than SQLite's 32,766 parameters; notes in the first and last slices.
    store.execute("with recursive n(i) as (select 1 union all select i + 1 from n where i < 40000) "
                  "insert into ZWACHATSESSION (ZPARTNERNAME) select 'Big Family' from n;");
    // The bulk insert took keys 1 to 40000, so this session comes after them and belongs to a
    // later slice than session 1.
    const auto first = store.addChat({"Big Family", std::nullopt, {voice("first-old", 40s)}});
    store.addMessages(1, {voice("slice-1-newest", 5s), voice("slice-1-oldest", 50s)});
    // With at most 32,766 parameters in a statement, session 39999 cannot share one with session
    // 1.
    store.addMessages(39999, {voice("slice-2-middle", 20s)});
    const auto db = open();
    // The ages are 5, 20, 40 and 50 seconds, and the newest and oldest come from the same session.
    // Results of the slices must therefore be merged by date; appending one slice to another would
    // give the wrong order.
    EXPECT_EQ(idsOf(forChat(*db, "Big Family")),
              (std::vector<std::string>{"slice-1-newest", "slice-2-middle", "first-old", "slice-1-oldest"}));
    // A limit applied to the first slice alone would return both notes of session 1, although the
    // one aged 50 seconds is the oldest of all.
    EXPECT_EQ(idsOf(forChat(*db, "Big Family", 2)), (std::vector<std::string>{"slice-1-newest", "slice-2-middle"}));
    // Confirms the assumption about keys on which the slices of this test rest.
    EXPECT_GT(first, 40000);
}

TEST_F(WADatabaseTest, UnmatchedTitleFallsBackToThePartnerNameAsGiven) {
    // A name that cleans to nothing is in neither map, yet the title WhatsApp shows is exactly it.
    store.addChat({"\u200E", std::nullopt, {voice("marks-only", 10s)}});
    // The left-to-right mark is removed by cleaning, which leaves no name and no digits to look
    // up, so the raw title is compared with the stored partner name.
    const auto db = open();
    EXPECT_EQ(idsOf(forChat(*db, "\u200E")), (std::vector<std::string>{"marks-only"}));
}

TEST(WADatabaseLayoutTest, SessionsWithoutAContactColumnAreFoundByName) {
    TempDir dir;
    // This layout has no contact column, so the session query must do without it and not report
    // the layout as changed.
    ChatStoreBuilder store(dir / "container", ChatStoreBuilder::Layout::withoutContactJID);
    store.addChat({"Anna", std::nullopt, {voice("anna", 10s)}});
    store.addChat({"+49 151 23456789", std::nullopt, {voice("number", 20s)}});
    const auto db = WADatabase::init(store.databasePath(), store.mediaRoot());
    EXPECT_EQ(idsOf(readNotes(test::await(db->notes("Anna", 10)))), (std::vector<std::string>{"anna"}));
    // The title is spaced differently from the stored "+49 151 23456789", so the names do not
    // match and the digits 4915123456789, taken from the name, have to.
    EXPECT_EQ(idsOf(readNotes(test::await(db->notes("+49 15123456789", 10)))), (std::vector<std::string>{"number"}));
    EXPECT_EQ(db->schemaError(), std::nullopt);
}

TEST_F(WADatabaseTest, SessionTableIsReadAgainOnlyAfterTheDatabaseChanged) {
    store.addChat({"Anna", std::nullopt, {voice("anna", 10s)}});
    const auto db = open();
    EXPECT_EQ(idsOf(forChat(*db, "Anna")), (std::vector<std::string>{"anna"}));
    EXPECT_EQ(idsOf(forChat(*db, "Carla")), (std::vector<std::string>{}));
    // The second lookup finds no chat, yet it does not read the table again: a miss in an
    // unchanged database is a final answer.
    EXPECT_EQ(db->sessionQueryCount(), 1);

    // The same reader stays open while the new chat is written, so it has to notice the change by
    // itself.
    store.addChat({"Carla", "4915199999999@s.whatsapp.net", {voice("carla", 5s)}});
    EXPECT_EQ(idsOf(forChat(*db, "+49 151 99999999")), (std::vector<std::string>{"carla"}));
    EXPECT_EQ(idsOf(forChat(*db, "Carla")), (std::vector<std::string>{"carla"}));
    // One more read serves both lookups after the change, by number and by name.
    EXPECT_EQ(db->sessionQueryCount(), 2);
}

TEST_F(WADatabaseTest, MissingTableOrColumnIsReportedUntilTheLayoutIsUsableAgain) {
    // The error has two wordings because opening checks the columns by their plain names, while
    // the note query uses the alias mi, giving "mi.ZMEDIALOCALPATH". A missing table reads the
    // same in both.
    const struct {
        std::string breakIt;
        std::string repairIt;
        std::string atOpening;
        std::string onQuery;
    } cases[] = {
        {"alter table ZWAMEDIAITEM rename column ZMEDIALOCALPATH to ZLOCALPATH",
         "alter table ZWAMEDIAITEM rename column ZLOCALPATH to ZMEDIALOCALPATH", "no such column: ZMEDIALOCALPATH",
         "no such column: mi.ZMEDIALOCALPATH"},
        {"alter table ZWACHATSESSION rename to ZWACHAT", "alter table ZWACHAT rename to ZWACHATSESSION",
         "no such table: ZWACHATSESSION", "no such table: ZWACHATSESSION"},
    };
    store.addChat({"Anna", std::nullopt, {voice("anna", 10s)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.breakIt);
        // The layout is broken before the reader is made, so the check at opening meets it.
        store.execute(c.breakIt);
        testing::internal::CaptureStdout();
        const auto db = open();
        // A changed layout does not prevent a reader, unlike a file that cannot be opened; the
        // reader has to exist to recover later.
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->schemaError(), c.atOpening);
        // Both ways of reading must return the error and not an empty list, which would look like
        // a chat without voice notes.
        for (const auto& failed : {test::await(db->recentNotes(base - 1h, 300)), test::await(db->notes("Anna", 2000))}) {
            ASSERT_TRUE(failed.isError());
            EXPECT_EQ(failed.error().description, c.onQuery);
        }
        // The error of the latest failed query takes the place of the one found at opening.
        EXPECT_EQ(db->schemaError(), c.onQuery);
        const auto output = testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find("] WhatsApp database schema changed: " + c.atOpening + "\n"), std::string::npos) << output;
        EXPECT_NE(output.find("] sqlite prepare failed: " + c.onQuery + "\n"), std::string::npos) << output;

        // The same reader is used after the repair: a successful read clears the schema error. The
        // repair also gives the next case a usable layout to break.
        store.execute(c.repairIt);
        EXPECT_EQ(idsOf(recent(*db, base - 1h)), (std::vector<std::string>{"anna"}));
        EXPECT_EQ(db->schemaError(), std::nullopt);
    }
}

TEST_F(WADatabaseTest, ALockedDatabaseIsAReadFailureNotAnEmptyChat) {
    store.addChat({"Anna", "4915123456789@s.whatsapp.net", {voice("anna", 10s)}});
    // Without the write-ahead log a writer's lock keeps readers out, as WhatsApp's can for a moment.
    store.execute("pragma journal_mode = delete");
    const auto db = open();
    // The builder's connection holds the lock until the commit below, so both reads run against a
    // locked file.
    store.execute("begin exclusive");
    for (const auto& failed : {test::await(db->recentNotes(base - 1h, 300)), test::await(db->notes("+49 151 23456789", 2000))}) {
        ASSERT_TRUE(failed.isError());
        EXPECT_EQ(failed.error().description, "database is locked");
    }
    // A lock passes by itself and says nothing about the layout, so it must not be shown as a
    // schema change.
    EXPECT_EQ(db->schemaError(), std::nullopt);
    store.execute("commit");
    // The failed read left no empty chat map behind: the number is found through its contact again.
    EXPECT_EQ(idsOf(forChat(*db, "+49 151 23456789")), (std::vector<std::string>{"anna"}));
}

TEST(WADatabaseQuietTest, ReadingWhileWhatsAppIsClosedLeavesItsFolderAsItWas) {
    TempDir dir;
    fs::path database;
    {
        // The scope closes the builder's connection, after which the reader is the only one to
        // open the file.
        ChatStoreBuilder store(dir / "container");
        store.addChat({"Anna", std::nullopt, {voice("anna", 10s)}});
        database = store.databasePath();
    }  // WhatsApp quits: its last connection removes the log
    const auto filesNow = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(database.parent_path())) names.insert(entry.path().filename().string());
        return names;
    };
    const auto before = filesNow();
    // If a log were still there, the comparison below could not show whether reading creates one.
    ASSERT_FALSE(before.contains("ChatStorage.sqlite-wal"));
    const auto db = WADatabase::init(database, dir / "container/Message");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(idsOf(readNotes(test::await(db->recentNotes(base - 1h, 300)))), (std::vector<std::string>{"anna"}));
    // Reading a write-ahead-log database normally creates the log and its index beside it; here
    // the set of file names must be the same after opening and reading.
    EXPECT_EQ(filesNow(), before);

    // WhatsApp writes again, keeping its log open, and the reader sees it.
    auto whatsApp = SqliteConnection::open(database, SQLITE_OPEN_READWRITE);
    // This connection stays open to the end of the test, so the update is still in the log when
    // the reader looks for it.
    ASSERT_TRUE(whatsApp && whatsApp->execute("update ZWAMEDIAITEM set ZMOVIEDURATION = 42"));
    const auto notes = readNotes(test::await(db->recentNotes(base - 1h, 300)));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().duration, 42);
}

TEST_F(WADatabaseTest, DatabaseVersionChangesWithEveryWriteAndReadsMissingFilesAsDash) {
    // The version has two parts split by a bar, one for the database and one for its log, and a
    // missing file gives a dash for its part.
    EXPECT_EQ(databaseVersion(dir / "nothing.sqlite"), "-|-");
    const auto before = databaseVersion(store.databasePath());
    EXPECT_TRUE(std::regex_match(before, std::regex(R"(\d+:\d+\.\d+\|\d+:\d+\.\d+)"))) << before;
    // Asking twice without a write gives the same text, so a difference can be taken as a change.
    // That holds for any write, here a chat without messages.
    EXPECT_EQ(databaseVersion(store.databasePath()), before);
    store.addChat({"Anna", std::nullopt, {}});
    EXPECT_NE(databaseVersion(store.databasePath()), before);
}

// Runs only as the child of ReadsAndNotificationsHoldWhileWhatsAppWritesContinuously: WhatsApp
// adding a voice note every 10 ms for QUORVEL_WRITER_SECONDS, each in its own commit.
TEST(WhatsAppWriterChild, CommitsEveryTenMilliseconds) {
    // In an ordinary run the variable is unset and the test skips itself; the parent sets both
    // variables before it starts the child.
    const char* container = std::getenv("QUORVEL_WRITER_CONTAINER");
    if (container == nullptr) GTEST_SKIP() << "only run by the continuous-writer test";
    auto store = ChatStoreBuilder::reopen(container);
    const auto chat = store.addChat({"Writer", std::nullopt, {}});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(std::getenv("QUORVEL_WRITER_SECONDS")));
    int commits = 0;
    const auto commit = [&] {
        auto note = voice("w" + std::to_string(commits), 0s);
        // Each note is one millisecond newer than the one before, so the dates are distinct and
        // follow the order of the commits.
        note.date = base + std::chrono::milliseconds(commits);
        store.addMessages(chat, {note});
        ++commits;
    };
    while (std::chrono::steady_clock::now() < end) {
        commit();
        std::this_thread::sleep_for(10ms);
    }
    // Said before it happens, so that a notification that follows the line follows the commit.
    std::printf("last commit\n");
    // Output to a pipe is buffered, so without the flush the line could reach the parent long
    // after the commit it announces.
    std::fflush(stdout);
    commit();
    // The count includes the commit made after the loop; the parent reads this number and compares
    // it with the notes it finds.
    std::printf("committed %d\n", commits);
}

// Reads meet only a locked database, never another error; the watcher coalesces the commits
// instead of passing each on; once WhatsApp stops, the last read and a notification see it all.
// QUORVEL_WRITER_SECONDS (default 3) sets how long WhatsApp writes.
TEST_F(WADatabaseTest, ReadsAndNotificationsHoldWhileWhatsAppWritesContinuously) {
    store.addChat({"Anna", "4915123456789@s.whatsapp.net", {voice("anna", 10s)}});
    const auto db = open();
    ASSERT_NE(db, nullptr);
    // Built without a timer factory, so the real debounce runs against real writes.
    DBWatcher watcher(store.container(), store.databasePath());
    QProcess whatsApp;
    std::string output;
    int notifications = 0, afterTheLastCommit = 0;
    watcher.addObserver([&] {
        ++notifications;
        // Takes what the child has written so far without waiting. The text is added to output
        // because reading removes it from the process, and the line may have arrived with an
        // earlier notification.
        whatsApp.waitForReadyRead(0);
        output += whatsApp.readAllStandardOutput().toStdString();
        if (output.find("last commit\n") != std::string::npos) ++afterTheLastCommit;
    });
    watcher.start();

    const char* seconds = std::getenv("QUORVEL_WRITER_SECONDS");
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_WRITER_CONTAINER", QString::fromStdString(store.container().string()));
    environment.insert("QUORVEL_WRITER_SECONDS", seconds ? seconds : "3");
    whatsApp.setProcessEnvironment(environment);
    // The child is this same test program, limited by the filter to the writer test.
    whatsApp.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=WhatsAppWriterChild.*"});
    ASSERT_TRUE(whatsApp.waitForStarted());

    int reads = 0, locked = 0;
    std::chrono::steady_clock::duration longest{};
    while (whatsApp.state() != QProcess::NotRunning) {
        const auto start = std::chrono::steady_clock::now();
        // Alternates between the two ways of reading, so that both the time query and the session
        // lookup meet the writer.
        auto notes = reads % 2 ? test::await(db->notes("Writer", 50)) : test::await(db->recentNotes(base - 1h, 300));
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        ++reads;
        if (notes.isError()) {
            // The lock is the one error accepted during writing; another one ends the test and
            // tells which read it was.
            ASSERT_EQ(notes.error().description, "database is locked") << "read " << reads;
            ++locked;
        }
        // Lets the process object notice that the child has ended, without waiting for it;
        // otherwise the loop condition could stay true.
        whatsApp.waitForFinished(0);
    }
    output += whatsApp.readAllStandardOutput().toStdString();
    int commits = 0;
    // If the line is missing, find gives npos, which min turns into the length of the text. sscanf
    // then sees an empty string and the assertion fails with the output shown, instead of reading
    // beyond the end.
    ASSERT_EQ(std::sscanf(output.c_str() + std::min(output.find("committed "), output.size()), "committed %d", &commits), 1) << output;
    // Figures for the long run; how long reads take is not asserted.
    std::cout << commits << " commits, " << reads << " reads (" << locked << " locked), longest read "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms, " << notifications
              << " notifications while writing\n";

    // The bound grows with the number of commits: 250 commits allow 26 notifications.
    EXPECT_LE(notifications, 1 + commits / 10) << "one notification per quiet spell, not one per commit";
    // The debounce may still be running when the child exits, so the last notification is given up
    // to ten seconds of event processing, and the loop ends as soon as it comes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (afterTheLastCommit == 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_GE(afterTheLastCommit, 1) << "the last commit is told";
    // The one extra note is Anna's, stored before the writer began. The limit is raised well above
    // the default 300, which a few seconds of writing could exceed.
    EXPECT_EQ(recent(*db, base - 1h, 100000).size(), static_cast<std::size_t>(commits) + 1);
    // The observer uses locals declared after the watcher, which are destroyed before it, so the
    // watcher is stopped while they still exist.
    watcher.stop();
}

}  // namespace
}  // namespace quorvel
