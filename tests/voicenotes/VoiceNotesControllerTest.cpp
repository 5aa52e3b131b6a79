/*
 * Drives the voice notes controller against a built chat database, a running transcription service
 * and a transcriber that holds each answer until released. Notes flow from the fixture through the
 * service into stored transcripts, whose change callback makes the controller update its model;
 * the tests then read rows, selection, copied text and focus. Holding the transcriber makes the
 * states in between observable, so tests step through them with transcribed() instead of racing
 * the service. Each test first waits for the four initial notes and then releases transcriptions
 * in the order the service asks for them, newest note first.
 */
#include "core/base/Paths.h"
#include "core/speech/TranscriptionService.h"
#include "core/speech/TranscriptStore.h"
#include "core/voicenotes/VoiceNotesController.h"
#include "platform/FakePowerState.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedTranscriber.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fixtures::FixtureMessage;
using test::waitUntil;

// WhatsApp's database with two chats, the service on a scripted model that transcribes each note
// into the words below when the test lets it, and the window's controller on both, wired as the
// application wires them.
class VoiceNotesControllerTest : public ::testing::Test {
protected:
    // The tests of one program share a home folder: each starts without the others' transcripts.
    static bool withoutCachedTranscripts() {
        std::error_code ignored;
        // SQLite's write-ahead log and shared-memory files go too, since a leftover log does not
        // belong to a fresh database. The error code keeps a failed removal from throwing.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Paths::storeDB().string() + suffix, ignored);
        return true;
    }

    // The ages fix the list's order, newest first: BEN-NOFILE is row 0, ANA-NEW1 row 1, ANA-OLD2
    // row 2 and BEN-LATE row 3. The hold is set before the service starts, or a transcription
    // could finish before a test has looked at the list.
    VoiceNotesControllerTest() {
        addNote(ana, "ANA-NEW1", 1h, "Wir treffen uns an der Straße, gleich neben dem Café.");
        addNote(ana, "ANA-OLD2", 2h, "On se voit au café à trois heures ?");
        addNote(ben, "BEN-LATE", 10 * 24h, "Die STRASSE ist gesperrt, ich komme später.");
        addNote(ben, "BEN-NOFILE", 30min, "");
        transcriber->holdTranscriptions = true;
        transcriber->answer = [this](const std::filesystem::path& file) {
            // The file's stem is the note's id because addNote() names the file so; at() throws
            // for an id without words, so such a note cannot get a transcript.
            return Outcome<Transcript>(Transcript{words.at(file.stem().string()), "de", 1.0, std::chrono::system_clock::now(), "base"});
        };
        controller.attach(service, db);
        service->setOnChange([this] { controller.onTranscriptionChange(); });
        service->start();
    }

    // Stops the service while all members still exist: its callbacks reach `controller` and
    // `words` through `this`.
    ~VoiceNotesControllerTest() override { service->stop(); }

    void addNote(std::int64_t chat, const std::string& id, std::chrono::minutes age, const std::string& transcript) {
        FixtureMessage message;
        message.stanzaId = id;
        message.date = std::chrono::system_clock::now() - age;
        message.duration = 14;
        message.fromMe = id == "ANA-OLD2";
        // A note with an empty transcript gets neither a media file nor an entry in `words`, which
        // is what makes BEN-NOFILE "Not downloaded".
        if (!transcript.empty()) {
            message.mediaPath = "Media/" + id + ".opus";
            chats.writeMediaFile(*message.mediaPath, "opus bytes");
            words[id] = transcript;
        }
        chats.addMessages(chat, {message});
    }

    VoiceNotesController::Environment environment() {
        VoiceNotesController::Environment environment;
        environment.indexURL = dir / "search.sqlite";
        environment.cacheURL = Paths::storeDB();
        environment.copy = [this](const QString& text) { copied.push_back(text.toStdString()); };
        environment.openWhatsApp = [this] { ++whatsAppOpened; };
        return environment;
    }

    QString role(int row, VoiceNotesModel::Role role) {
        auto& model = controller.model();
        return model.data(model.index(row), role).toString();
    }

    // Looks only at the rows that the filters and the search leave, so a hidden note gives -1.
    // Rows shift when these change, so a result must not be kept across such a change.
    int rowOf(const std::string& id) {
        for (int row = 0; row < controller.model().count(); ++row) {
            if (controller.model().note(row)->id == id) return row;
        }
        return -1;
    }

    // Asks the index, not the model, whose rows depend on the filters: a test can wait for
    // ANA-OLD2 while a search for "strasse" hides it.
    bool hasTranscript(const std::string& id) {
        for (const auto row : controller.index().find({})) {
            const auto note = controller.index().note(row);
            if (note->id == id) return note->hasTranscript;
        }
        return false;
    }

    // Lets the model transcribe `id` once the service asks for it; true when its transcript is
    // stored. Transcriptions run one at a time, so the one held is the note's.
    bool transcribed(const std::string& id) {
        // The last condition matters for a note transcribed again: with its old transcript still
        // stored, the wait after the release would end at once. Ids must come in the order the
        // service asks, or this times out and gives false.
        if (!waitUntil([&] { return !transcriber->calls.empty() && transcriber->calls.back() == id && !hasTranscript(id); })) {
            return false;
        }
        transcriber->releaseTranscription();
        return waitUntil([&] { return hasTranscript(id); });
    }

    // The named control that holds the keyboard focus: in the list, the focus is on a row.
    static std::string focusedControl(QQuickView& window) {
        auto* item = window.activeFocusItem();
        while (item && item->objectName().isEmpty()) item = item->parentItem();
        return item ? item->objectName().toStdString() : "";
    }

    bool everyNoteShown() {
        return waitUntil([this] { return controller.model().count() == 4; });
    }

    // Members are initialised in declaration order, so this stays first: the old files must be
    // gone before the store and the controller are given their path.
    bool cacheCleared = withoutCachedTranscripts();
    test::LogCapture log;
    test::TempDir dir;
    fixtures::ChatStoreBuilder chats{dir / "container"};
    std::int64_t ana = chats.addChat({"Ana", "491701234567@s.whatsapp.net", {}});
    std::int64_t ben = chats.addChat({"Ben", "491709876543@s.whatsapp.net", {}});
    std::map<std::string, std::string> words;
    std::shared_ptr<WADatabase> db = WADatabase::init(chats.databasePath(), chats.mediaRoot());
    std::shared_ptr<test::ScriptedTranscriber> transcriber = std::make_shared<test::ScriptedTranscriber>();
    std::shared_ptr<TranscriptionService> service =
        std::make_shared<TranscriptionService>(db, std::make_shared<TranscriptStore>(Paths::storeDB(), Paths::store()),
                                               transcriber, std::make_shared<platform::FakePowerState>());
    std::vector<std::string> copied;
    int whatsAppOpened = 0;
    // Declared last because environment() reads `dir` at once and its callbacks write to `copied`
    // and `whatsAppOpened`; the controller is therefore also destroyed before them.
    VoiceNotesController controller{environment()};
};

// The rows stay where they are while their states change: the list keeps its place and the note the
// user is on; a transcript becomes searchable the moment it is stored, and a note transcribed
// again leaves the search until its new transcript comes.
TEST_F(VoiceNotesControllerTest, NotesChangeStateInPlaceWhileShown) {
    controller.show();
    ASSERT_TRUE(everyNoteShown());
    EXPECT_EQ(role(0, VoiceNotesModel::chatRole), "Ben");
    EXPECT_EQ(role(0, VoiceNotesModel::stateRole), "Not downloaded");
    EXPECT_EQ(role(1, VoiceNotesModel::stateRole), "Transcribing");
    EXPECT_EQ(role(1, VoiceNotesModel::sideRole), "Received");
    EXPECT_EQ(role(2, VoiceNotesModel::sideRole), "Sent");
    EXPECT_EQ(role(2, VoiceNotesModel::lengthRole), "0:14");
    // The spies start after the list has filled, so that the first load does not count as a reset.
    QSignalSpy resets(&controller.model(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(&controller.model(), &QAbstractItemModel::dataChanged);

    ASSERT_TRUE(transcribed("ANA-NEW1"));
    EXPECT_EQ(rowOf("ANA-NEW1"), 1);
    EXPECT_TRUE(role(1, VoiceNotesModel::transcriptRole).contains("Straße"));
    // A model reset makes a view lose its current row and scroll position, while dataChanged
    // leaves both alone.
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GT(changes.count(), 0);

    // Matching ignores case and treats ß as ss, yet the highlighted text keeps the note's own
    // spelling.
    controller.search("strasse");
    ASSERT_EQ(controller.model().count(), 1) << "BEN-LATE says STRASSE but is not transcribed yet";
    EXPECT_EQ(controller.model().note(0)->id, "ANA-NEW1");
    EXPECT_TRUE(role(0, VoiceNotesModel::transcriptRole).contains(">Straße</span>"));
    // ANA-OLD2 lacks the word but is next in the service's order, so it is released before
    // BEN-LATE. The count rises from 1 to 2 through BEN-LATE alone, without another search() call.
    ASSERT_TRUE(transcribed("ANA-OLD2"));
    ASSERT_TRUE(transcribed("BEN-LATE"));
    EXPECT_EQ(controller.model().count(), 2) << "a note that now matches joins the search";

    // Accents are ignored as well: "cafe" finds "Café" in ANA-NEW1 and "café" in ANA-OLD2.
    controller.search("cafe");
    ASSERT_EQ(controller.model().count(), 2);
    const int old = rowOf("ANA-OLD2");
    controller.retranscribe(old);
    EXPECT_EQ(controller.model().count(), 1) << "the dropped transcript is no longer found";
    // The search is cleared first, because a note without a transcript has no row in it and
    // rowOf() would give -1.
    controller.search("");
    EXPECT_EQ(role(rowOf("ANA-OLD2"), VoiceNotesModel::stateRole), "Transcribing");
    ASSERT_TRUE(transcribed("ANA-OLD2"));
    controller.search("cafe");
    EXPECT_EQ(controller.model().count(), 2);
}

TEST_F(VoiceNotesControllerTest, FiltersNarrowAndCopyTakesOneOrTheSelection) {
    controller.show();
    ASSERT_TRUE(everyNoteShown());
    for (const auto* id : {"ANA-NEW1", "ANA-OLD2", "BEN-LATE"}) ASSERT_TRUE(transcribed(id)) << id;
    ASSERT_EQ(controller.chats(), (QStringList{"Ana", "Ben"}));

    // Choice 0 means all chats, so 2 is Ben, the second name.
    controller.setChat(2);
    EXPECT_EQ(controller.model().count(), 2);
    controller.setPeriod(2);
    ASSERT_EQ(controller.model().count(), 1) << "BEN-LATE is ten days old";
    EXPECT_EQ(controller.model().note(0)->id, "BEN-NOFILE");
    // A chat that sorts before the chosen one arrives: the filter and its menu stay on Ben.
    addNote(chats.addChat({"Aaron", "491705555555@s.whatsapp.net", {}}), "AARON-01", 3h, "");
    controller.onDatabaseChanged();
    ASSERT_TRUE(waitUntil([this] { return controller.chats().size() == 3; }));
    // The choice is a position, so with Aaron, Ana and Ben it must move from 2 to 3 to keep
    // meaning Ben; left at 2 it would mean Ana.
    EXPECT_EQ(controller.chatChoice(), 3);
    auto* chatFilter = controller.window()->rootObject()->findChild<QObject*>("chatFilter");
    ASSERT_TRUE(waitUntil([&] { return chatFilter->property("currentText").toString() == "Ben"; }))
        << chatFilter->property("currentText").toString().toStdString();
    EXPECT_EQ(controller.model().count(), 1);

    // The period still applies: both of Ana's notes, BEN-NOFILE and AARON-01 make four, and
    // BEN-LATE is the fifth once the period is lifted.
    controller.setChat(0);
    EXPECT_EQ(controller.model().count(), 4);
    controller.setPeriod(0);
    ASSERT_EQ(controller.model().count(), 5);

    controller.copy(rowOf("ANA-OLD2"));
    controller.copy(rowOf("BEN-NOFILE"));
    ASSERT_EQ(copied, std::vector<std::string>{"On se voit au café à trois heures ?"}) << "no transcript, nothing copied";

    // Selected against the list's order, so that the copied order can only come from the rows.
    controller.model().toggleSelected(rowOf("BEN-LATE"));
    controller.model().toggleSelected(rowOf("ANA-NEW1"));
    // Row -1 means the selection. Here each note gets a heading that starts with its chat's name,
    // while a single note above was copied as bare text.
    controller.copy(-1);
    ASSERT_EQ(copied.size(), 2u);
    const auto& both = copied.back();
    const auto ana = both.find("Ana \u00B7 ");
    const auto ben = both.find("Ben \u00B7 ");
    ASSERT_NE(ana, std::string::npos) << both;
    ASSERT_NE(ben, std::string::npos) << both;
    EXPECT_LT(ana, ben) << "in the list's order";
    EXPECT_NE(both.find("neben dem Café.\n\nBen"), std::string::npos) << both;

    controller.search("strasse");
    EXPECT_EQ(controller.model().selectionCount(), 2) << "both selected notes still match";
    // BEN-LATE does not contain this word, so it leaves the selection along with the list;
    // ANA-NEW1 contains both words and stays.
    controller.search("cafe");
    EXPECT_EQ(controller.model().selectionCount(), 1);
}

// Keyboard only: typing searches, Tab walks the controls in reading order, Down enters the list,
// Ctrl+C copies, Enter opens WhatsApp, Escape closes. The window is drawn to PNG files for a person
// to look at.
TEST_F(VoiceNotesControllerTest, KeyboardOnlyAndWhatTheWindowLooksLike) {
    controller.show();
    ASSERT_TRUE(everyNoteShown());
    // BEN-LATE stays held, so the search for "strasse" below has one match.
    for (const auto* id : {"ANA-NEW1", "ANA-OLD2"}) ASSERT_TRUE(transcribed(id)) << id;
    auto* window = controller.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto folder = std::filesystem::path(QUORVEL_BINARY_DIR) / "voice-notes-window";
    std::filesystem::create_directories(folder);
    test::processEventsFor(100ms);
    EXPECT_TRUE(window->grabWindow().save(QString::fromStdString((folder / "all-notes.png").string())));

    // Nothing clicks into the search field first: typed keys must reach it from wherever the focus
    // starts.
    for (const char key : std::string("strasse")) QTest::keyClick(window, key);
    ASSERT_EQ(controller.model().count(), 1);
    test::processEventsFor(100ms);
    EXPECT_TRUE(window->grabWindow().save(QString::fromStdString((folder / "search.png").string())));

    QTest::keyClick(window, Qt::Key_Down);
    test::processEventsFor(100ms);
    EXPECT_TRUE(window->grabWindow().save(QString::fromStdString((folder / "search-list-focused.png").string())));
    // The starting control is recorded too, so six presses give seven names, and the seventh press
    // below must lead back to the list.
    std::vector<std::string> visited{focusedControl(*window)};
    for (int press = 0; press < 6; ++press) {
        QTest::keyClick(window, Qt::Key_Tab);
        visited.push_back(focusedControl(*window));
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"noteList", "copyButton", "retranscribeButton", "openChatButton",
                                                 "searchField", "chatFilter", "periodFilter"}));
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(focusedControl(*window), "noteList");

    QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied, std::vector<std::string>{"Wir treffen uns an der Straße, gleich neben dem Café."});
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(whatsAppOpened, 1);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());

    // The same window pointer is used after Escape, so closing has to hide the window rather than
    // destroy it.
    controller.show();
    EXPECT_TRUE(window->isVisible()) << "the menu entry opens it again";
}

}  // namespace
}  // namespace quorvel
