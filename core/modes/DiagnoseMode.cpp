/*
 * Prints a report on the chat that is open on screen. runDiagnose wires the real accessibility
 * reader and database into diagnose(), which waits for a readable chat, loads that chat's notes
 * and then walks the rows of the same reading. Each row is printed raw first and, if it parses as
 * a voice bubble, a second time with its parsed values and the matching note. Without a chat or a
 * usable database the report is one line and the status is 1.
 */
#include "core/modes/DiagnoseMode.h"

#include "core/base/DecimalText.h"
#include "core/base/Paths.h"
#include "core/base/UnicodeText.h"
#include "core/chat/ChatName.h"
#include "core/overlay/NoteMatcher.h"
#include "platform/AtspiAccessibility.h"

#include <QCoreApplication>

#include <QCoroTimer>

#include <ctime>
#include <iostream>

namespace quorvel {

namespace {

// With the default delay of 600 ms, ten failed reads take about 6 seconds before the report gives
// up.
constexpr int chatReads = 10;
constexpr int notesLimit = 2000;
constexpr int descriptionLimit = 400;
const char* const noChat = "no WhatsApp chat found";

void printLine(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

// Keeps a row's description on one output line by showing line breaks as a visible sign. Going
// byte by byte works because in UTF-8 a newline byte is never part of a longer character. The
// length limit applies after the replacement.
std::string rowText(const std::string& description) {
    std::string oneLine;
    for (const char c : cleanChatName(description)) {
        if (c == '\n') {
            oneLine += "\u23CE";
        } else {
            oneLine += c;
        }
    }
    return unicode::toUtf8(unicode::firstCharacters(unicode::fromUtf8(oneLine), descriptionLimit));
}

std::string numbersText(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
    return text + "]";
}

// gmtime_r breaks the time down in UTC, which is what makes the fixed "+0000" correct. The text
// takes 25 characters, so it fits the buffer.
std::string utcText(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

// Fractions are cut off, not rounded: 65.9 seconds prints as "65s". A duration that wholeSeconds
// gives no value for prints as "?".
std::string matchText(const std::optional<VoiceNote>& note) {
    if (!note) return "NO MATCH";
    const auto seconds = wholeSeconds(std::trunc(note->duration));
    return note->id + " " + (seconds ? std::to_string(*seconds) : "?") + "s " + utcText(note->date);
}

// Returns the first snapshot that succeeds. The wait suspends the coroutine instead of blocking
// the thread, so the event loop keeps running between reads.
QCoro::Task<std::optional<ChatSnapshot>> readChat(WhatsAppAX& reader, std::chrono::milliseconds retryDelay) {
    for (int read = 0; read < chatReads; ++read) {
        if (auto snapshot = reader.snapshot()) co_return snapshot;
        co_await QCoro::sleepFor(retryDelay);
    }
    co_return std::nullopt;
}

}  // namespace

std::string rectangleText(const QRectF& rect) {
    return "(" + shortestDecimal(rect.x()) + ", " + shortestDecimal(rect.y()) + ", " + shortestDecimal(rect.width()) +
           ", " + shortestDecimal(rect.height()) + ")";
}

QCoro::Task<int> diagnose(WhatsAppAX& reader, DiagnoseSetup setup, std::ostream& out) {
    const auto snapshot = co_await readChat(reader, setup.retryDelay);
    // The database is opened only once a chat has been read; either failure ends in the same
    // message.
    const auto database = snapshot ? setup.openDatabase() : nullptr;
    if (!database) {
        printLine(out, noChat);
        co_return 1;
    }
    const auto notes = co_await database->notes(snapshot->chat, notesLimit);
    // An unreadable database says no more than one that cannot be opened.
    if (!notes.hasValue()) {
        printLine(out, noChat);
        co_return 1;
    }
    printLine(out, "chat \"" + snapshot->chat + "\": " + std::to_string(notes.value().size()) +
                       " voice notes in database, table " + rectangleText(snapshot->table) + ", visible y " +
                       shortestDecimal(snapshot->visibleTop) + "\u2026" + shortestDecimal(snapshot->visibleBottom));
    // Built once, outside the loop, because each voice row is matched against the same notes.
    const MatchableNotes matchable(notes.value());
    // No snapshot is taken after readChat, so these rows belong with the table frame used to parse
    // them.
    const auto& rows = reader.lastDescriptions();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [description, rowFrame] = rows[i];
        printLine(out, "#" + std::to_string(i) + " " + rectangleText(rowFrame) + " " + rowText(description));
        const auto bubble = parseBubble(description, rowFrame, snapshot->table);
        if (!bubble) continue;
        // Each row on its own: two rows may show the same note.
        const auto note = matchNote(*bubble, matchable, {}, setup.clock->now());
        printLine(out, std::string("    voice: fromMe=") + (bubble->fromMe ? "true" : "false") +
                           " numbers=" + numbersText(bubble->numbers) + " time=" + std::to_string(bubble->hour) + ":" +
                           std::to_string(bubble->minute) + " -> " + matchText(note));
    }
    co_return 0;
}

int runDiagnose(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    WhatsAppAX reader(std::make_shared<platform::AtspiAccessibility>(), platform::Workspace::shared());
    // Set before diagnose() takes its first snapshot, because the report is built from the
    // reader's lastDescriptions().
    reader.debug = true;
    DiagnoseSetup setup;
    setup.openDatabase = [] { return WADatabase::init(Paths::chatDB(), Paths::mediaRoot()); };
    return QCoro::waitFor(diagnose(reader, std::move(setup), std::cout));
}

}  // namespace quorvel
