/*
 * Checks bubble parsing and note matching against descriptions built from the database itself. For
 * each wording, describe() turns a note into the text of a chat row, parseBubble reads it back and
 * matchNote looks for it among the notes of the same chat; the note counts as ok only if it finds
 * its own id. The notes are grouped by chat once and shared by all wordings, while the totals run
 * on across them. Wrong or missing matches are reported as counts and do not change the exit
 * status.
 */
#include "core/modes/ParseTestMode.h"

#include "core/base/Clock.h"
#include "core/base/DecimalText.h"
#include "core/base/Paths.h"
#include "core/base/UnicodeText.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/VoiceBubble.h"
#include "core/overlay/NoteMatcher.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/smpdtfmt.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The sent row ends 20 units from the table's right edge (880 + 300 against 600 + 600), and the
// received row starts 16 units from its left edge. runSample chooses between them by the note's
// fromMe, the same value that chooses the prefix, so position and wording agree.
const QRectF sentRow(880, 100, 300, 71);
const QRectF receivedRow(616, 100, 300, 71);
const QRectF tableFrame(600, 0, 600, 800);

// The formatters of one sample's locale, built once per sample. A text ICU cannot produce (a locale
// without data, a failed formatter) is left empty; the description then counts as a problem.
class SampleFormatters {
public:
    explicit SampleFormatters(const std::string& localeId) : locale_(localeId.c_str()) {
        UErrorCode status = U_ZERO_ERROR;
        duration_ = std::make_unique<icu::MeasureFormat>(locale_, UMEASFMT_WIDTH_WIDE, status);
        if (U_FAILURE(status)) duration_.reset();
        day_ = dayFormatter(locale_);
        time_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale_));
    }

    // Hours, minutes and seconds that are not zero, in the locale's own words ("1 minute, 5 seconds").
    std::string duration(std::int64_t seconds) const {
        // Examples: 3605 gives one hour and 5 seconds with no minutes, 3660 gives one hour and one
        // minute, and 0 still gives zero seconds, because an empty list would leave no duration in
        // the description.
        if (!duration_) return {};
        UErrorCode status = U_ZERO_ERROR;
        std::vector<icu::Measure> measures;
        const auto add = [&](std::int64_t amount, icu::MeasureUnit* unit) {
            // Measure takes ownership of the unit pointer, so the units are not deleted here.
            measures.emplace_back(icu::Formattable(static_cast<int64_t>(amount)), unit, status);
        };
        if (seconds >= 3600) add(seconds / 3600, icu::MeasureUnit::createHour(status));
        if (seconds % 3600 >= 60) add(seconds % 3600 / 60, icu::MeasureUnit::createMinute(status));
        if (seconds % 60 > 0 || measures.empty()) add(seconds % 60, icu::MeasureUnit::createSecond(status));
        icu::UnicodeString text;
        icu::FieldPosition position;
        duration_->formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
        // One check at the end is enough: ICU calls that receive a failed status do nothing and
        // pass it on.
        return U_FAILURE(status) ? std::string() : unicode::toUtf8(text);
    }

    std::string day(TimePoint date) const { return format(day_.get(), date); }
    std::string time(TimePoint date) const { return format(time_.get(), date); }

private:
    static std::unique_ptr<icu::SimpleDateFormat> dayFormatter(const icu::Locale& locale) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) return nullptr;
        // The skeleton asks for the day and the full month name; the generator puts them in the
        // locale's own order, as in "5 March" or "March 5".
        const auto pattern = generator->getBestPattern(u"dMMMM", status);
        if (U_FAILURE(status)) return nullptr;
        auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        return U_FAILURE(status) ? nullptr : std::move(formatter);
    }

    // UDate counts milliseconds since the Unix epoch, hence the cast. No time zone is set on the
    // formatters, so day and time both follow ICU's default zone.
    static std::string format(const icu::DateFormat* formatter, TimePoint date) {
        if (!formatter) return {};
        icu::UnicodeString text;
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
        formatter->format(static_cast<UDate>(millis), text);
        return unicode::toUtf8(text);
    }

    icu::Locale locale_;
    std::unique_ptr<icu::MeasureFormat> duration_;
    std::unique_ptr<icu::SimpleDateFormat> day_;
    std::unique_ptr<icu::DateFormat> time_;
};

// Each pass replaces the first placeholder still left, so the day must come before the time: "%@
// at %@" becomes "5 March at 10:30". A format with fewer placeholders simply ends the loop early.
std::string fillDateTime(std::string format, const std::string& day, const std::string& time) {
    for (const auto* value : {&day, &time}) {
        const auto at = format.find("%@");
        if (at == std::string::npos) break;
        format.replace(at, 2, *value);
    }
    return format;
}

// Builds the row as prefix, duration and date, separated by commas, with a left-to-right mark
// before the prefix and before the duration label. Sent notes also end in a delivery status.
std::string describe(const ParseSample& sample, const SampleFormatters& formatters, const VoiceNote& note) {
    const std::string lrm = "\u200E";
    // Without a bar both directions get the whole text, because npos + 1 wraps round to 0.
    const auto bar = sample.prefixes.find('|');
    const auto prefix = note.fromMe ? sample.prefixes.substr(0, bar) : sample.prefixes.substr(bar + 1);
    // A duration no whole number of seconds holds (a damaged row) is described as none at all.
    const auto seconds = wholeSeconds(std::round(note.duration)).value_or(0);
    auto description = lrm + prefix + ", " + lrm + sample.durationLabel + " " + formatters.duration(seconds) + ", " +
                       fillDateTime(sample.dateTimeFormat, formatters.day(note.date), formatters.time(note.date));
    if (note.fromMe) description += ", " + lrm + "Delivered";
    return description;
}

std::string listOf(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
    return text + "]";
}

// Expects `byChat` to hold an entry for the chat of each note, since at() throws on a missing key;
// runParseSamples builds it from the same list.
void runSample(const ParseSample& sample, const std::vector<VoiceNote>& notes,
               const std::map<std::string, MatchableNotes>& byChat, TimePoint now, ParseTestTotals& totals) {
    const SampleFormatters formatters(sample.locale);
    int ok = 0;
    int problems = 0;
    for (const auto& note : notes) {
        const auto description = describe(sample, formatters, note);
        const auto bubble = parseBubble(description, note.fromMe ? sentRow : receivedRow, tableFrame);
        if (!bubble) {
            ++totals.unparsed;
            // `problems` counts unparsed and mismatched notes together, so a wording prints at
            // most two examples in all, while the totals count every one.
            if (++problems <= 2) std::printf("  unparsed: %s\n", description.c_str());
            continue;
        }
        // The empty argument means that no earlier match influences this one: each note is tested
        // on its own.
        const auto match = matchNote(*bubble, byChat.at(note.chat), {}, now);
        if (match && match->id == note.id) {
            ++ok;
            continue;
        }
        ++totals.wrongOrUnmatched;
        if (++problems <= 2) {
            std::printf("  %s: %s numbers=%s dur=%s\n", match ? "wrong match" : "no match", description.c_str(),
                        listOf(bubble->numbers).c_str(), shortestDecimal(note.duration).c_str());
        }
    }
    totals.ok += ok;
    std::printf("%s: %d/%zu matched correctly\n", sample.locale.c_str(), ok, notes.size());
}

QCoro::Task<int> parseTest() {
    const auto database = WADatabase::init(Paths::chatDB(), Paths::mediaRoot());
    if (!database) co_return 1;
    // At most 100000 notes are requested, so a larger database is tested only in part.
    const auto read = co_await database->recentNotes(TimePoint::min(), 100000);
    if (!read.hasValue()) {
        std::printf("cannot read voice notes: %s\n", read.error().description.c_str());
        std::fflush(stdout);
        co_return 1;
    }
    const auto totals = runParseSamples(read.value(), Clock::system()->now());
    std::printf("total ok=%d wrong/unmatched=%d unparsed=%d\n", totals.ok, totals.wrongOrUnmatched, totals.unparsed);
    std::fflush(stdout);
    co_return 0;
}

}  // namespace

// Each chat's MatchableNotes is built once and reused for all wordings. The grouped copies can be
// moved from because runSample walks the original `notes`, which stay intact.
ParseTestTotals runParseSamples(const std::vector<VoiceNote>& notes, TimePoint now) {
    std::map<std::string, std::vector<VoiceNote>> grouped;
    for (const auto& note : notes) grouped[note.chat].push_back(note);
    std::map<std::string, MatchableNotes> byChat;
    for (auto& [chat, chatNotes] : grouped) byChat.emplace(chat, MatchableNotes(std::move(chatNotes)));
    ParseTestTotals totals;
    for (const auto& sample : parseSamples()) runSample(sample, notes, byChat, now, totals);
    return totals;
}

const std::vector<ParseSample>& parseSamples() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. The last three wordings add reply lines, a quoted message or a long sender name. Some
    // of these carry numbers of their own, such as 0:42, 10:30 or 2.15, which must not be taken
    // for the note's duration or time.
    static const std::vector<ParseSample> samples = {
        {"en_GB", "Your voice message|Voice message", "Duration:", "%@ at %@"},
        {"es_ES", "Tu mensaje de voz|Mensaje de voz", "Duraci\u00F3n:", "%@ a la(s) %@"},
        {"fr_FR", "Votre message vocal|Message vocal", "Dur\u00E9e :", "%@ \u00E0 %@"},
        {"de_DE", "Deine Sprachnachricht|Sprachnachricht", "Dauer:", "%@ um %@"},
        {"en_US", "Replying to Ora Ti.\nYour voice message|Replying to Ora Ti.\nVoice message", "Duration:", "%@ at %@"},
        {"en_US", "Replying to Ora Ti.\nYour voice message|Replying to You.\nVoice message", "Duration:",
         "%@ at %@.\nQuoted message.\nVoice message, 0:42, see you at 10:30"},
        {"en_US", "Replying to Dr. 2.15.\nYour voice message|Timo Varkhold Long Group Sender Name, Voice message",
         "Duration:", "%@ at %@"},
    };
    return samples;
}

// Builds the locale's formatters anew on each call, unlike runSample, which shares one set among
// all notes.
std::string describeNote(const ParseSample& sample, const VoiceNote& note) {
    return describe(sample, SampleFormatters(sample.locale), note);
}

int runParseTest(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return QCoro::waitFor(parseTest());
}

}  // namespace quorvel
