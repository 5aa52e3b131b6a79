/*
 * Finds the voice note that a chat bubble stands for, using only what the bubble prints: side,
 * time, duration and perhaps a date. MatchableNotes works out each note's calendar facts once and
 * indexes the notes by minute of the day. bestNote looks up the bubble's possible hours there, and
 * BubbleReading rejects notes whose side, time or duration disagree and scores the rest by their
 * date. findNote and matchNote differ in how they take the exclusions and return the result.
 * Calendar and date evidence are kept per thread.
 */
#include "core/overlay/NoteMatcher.h"

#include "core/base/UnicodeText.h"
#include "core/chatwindow/CalendarWords.h"

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_map>

namespace quorvel {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// ICU calendars are costly to create; one per thread, in the user's calendar and time zone. Absent
// when ICU cannot make one: then no date can be placed and nothing matches.
icu::Calendar* userCalendar() {
    thread_local std::unique_ptr<icu::Calendar> calendar = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> created(icu::Calendar::createInstance(status));
        return U_FAILURE(status) ? nullptr : std::move(created);
    }();
    return calendar.get();
}

UDate toUDate(TimePoint time) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// Absent for instants a time point cannot hold (ICU's calendar reaches far beyond them).
std::optional<TimePoint> fromUDate(UDate millis) {
    constexpr double reach = std::chrono::duration<double, std::milli>(TimePoint::duration::max()).count();
    // Written as a negation so that NaN is turned away as well; converting a value beyond the
    // range would overflow.
    if (!(std::abs(millis) < reach)) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(millis)));
}

// Absent when the calendar cannot place the date.
std::optional<MatchableNotes::Facts> factsOf(TimePoint date) {
    auto* calendar = userCalendar();
    if (!calendar) return std::nullopt;
    // One status runs through the calls and is checked once at the end.
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    MatchableNotes::Facts facts;
    facts.year = calendar->get(UCAL_YEAR, status);
    // ICU counts months from 0; the facts count from 1, as the printed numbers and the month bits
    // do.
    facts.month = calendar->get(UCAL_MONTH, status) + 1;
    facts.day = calendar->get(UCAL_DATE, status);
    facts.weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    facts.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    facts.minute = calendar->get(UCAL_MINUTE, status);
    // The fields are read before this, because setting the time to zero changes the shared
    // calendar. What getTime then gives is the start of the note's day in local time.
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    const auto dayStart = fromUDate(calendar->getTime(status));
    if (U_FAILURE(status) || !dayStart) return std::nullopt;
    facts.dayStart = *dayStart;
    return facts;
}

// Absent when the calendar cannot place `now`; recency then rests on age alone.
std::optional<int> currentYear(TimePoint now) {
    const auto facts = factsOf(now);
    return facts ? std::optional<int>(facts->year) : std::nullopt;
}

// How the bubble's hour reads on a 24-hour clock; without a marker, 1 to 12 could be either half.
struct HourReading {
    int written = 0;
    // Meaningful only when the reading is not ambiguous; otherwise the written hour alone counts.
    int value = 0;
    bool ambiguous = false;

    bool matches(int noteHour) const {
        if (!ambiguous) return noteHour == value;
        // A written 9 matches 9 and 21. A written 12 matches 0 and 12, since both leave 0 when
        // divided by 12.
        return noteHour == written || noteHour % 12 == written % 12;
    }

    // The hours of the day that match (one, or two for a 12-hour reading); per bubble, so no
    // allocation.
    struct Hours {
        std::array<int, 2> hour;
        size_t count;
        const int* begin() const { return hour.data(); }
        const int* end() const { return hour.data() + count; }
    };
    Hours hours() const {
        // The second entry only fills the array; the count keeps it from being visited.
        if (!ambiguous) return {{value, value}, 1};
        return {{written % 12, written % 12 + 12}, 2};
    }
};

// 3 pm becomes 15, 12 pm stays 12 and 12 am becomes 0. Without a marker, 0 or anything from 13 up
// can only come from a 24-hour clock. An hour already above 12 is kept even when marked pm.
HourReading readHour(const VoiceBubble& bubble) {
    const int h = bubble.hour;
    if (bubble.meridiem == VoiceBubble::Meridiem::pm) return {h, h == 12 ? 12 : h < 12 ? h + 12 : h, false};
    if (bubble.meridiem == VoiceBubble::Meridiem::am) return {h, h == 12 ? 0 : h, false};
    if (h == 0 || h >= 13) return {h, h, false};
    return {h, 0, true};
}

bool sharesAWord(const WordSet& calendarSet, const std::unordered_set<std::string>& words) {
    return std::any_of(calendarSet.words().begin(), calendarSet.words().end(),
                       [&](const std::string& word) { return words.count(word) > 0; });
}

// Marks are kept as bits: bit m for month m, bit k for weekday k.
struct DateEvidence {
    unsigned months = 0;
    unsigned weekdays = 0;
};

DateEvidence readDateEvidence(const VoiceBubble& bubble) {
    const auto words = wordSet(bubble.restBeforeTime);
    const auto& calendar = calendarWords();
    DateEvidence evidence;
    for (int m = 1; m <= 12; ++m) {
        if (sharesAWord(calendar.monthWords[static_cast<size_t>(m - 1)], words) ||
            bubble.restBeforeTime.find(std::to_string(m) + "\u6708") != std::string::npos) {
            evidence.months |= 1u << m;
        }
    }
    for (int k = 1; k <= 7; ++k) {
        if (sharesAWord(calendar.weekdayWords[static_cast<size_t>(k - 1)], words)) evidence.weekdays |= 1u << k;
    }
    return evidence;
}

// The same text always names the same months and weekdays; a bubble is matched at every frame, so
// what its text names is worked out once.
DateEvidence dateEvidence(const VoiceBubble& bubble) {
    constexpr size_t limit = 256;
    thread_local std::unordered_map<std::string, DateEvidence> known;
    if (const auto found = known.find(bubble.restBeforeTime); found != known.end()) return found->second;
    // A chat shows few different texts at a time, so emptying the table at 256 entries costs only
    // a few new readings.
    if (known.size() >= limit) known.clear();
    return known.emplace(bubble.restBeforeTime, readDateEvidence(bubble)).first->second;
}

// Up to three of something, without the heap: matching runs for every bubble at every frame.
template <class T>
struct Few {
    std::array<T, 3> items{};
    size_t count = 0;

    // The capacity is not checked: callers push at most three items, one for each part of a
    // duration or each rounding.
    void push_back(T item) { items[count++] = item; }
    const T* begin() const { return items.data(); }
    const T* end() const { return items.data() + count; }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
};

// durationNumbers without the heap.
Few<std::int64_t> printedDuration(std::int64_t seconds) {
    Few<std::int64_t> parts;
    if (seconds >= 3600) parts.push_back(seconds / 3600);
    if (seconds % 3600 >= 60) parts.push_back(seconds % 3600 / 60);
    if (seconds % 60 >= 1) parts.push_back(seconds % 60);
    if (parts.empty()) parts.push_back(0);
    return parts;
}

bool isPrefixOf(const Few<std::int64_t>& prefix, const std::vector<std::int64_t>& numbers) {
    return prefix.size() <= numbers.size() && std::equal(prefix.begin(), prefix.end(), numbers.begin());
}

// The lengths of bubble.numbers' prefixes that the note's duration explains, as WhatsApp may have
// rounded it either way.
Few<size_t> durationPrefixLengths(double duration, const std::vector<std::int64_t>& numbers) {
    const double candidates[] = {std::floor(duration), std::round(duration), std::ceil(duration)};
    Few<size_t> lengths;
    for (size_t i = 0; i < 3; ++i) {
        // Skips a rounding equal to an earlier one, as for whole durations, where all three agree.
        if (std::find(candidates, candidates + i, candidates[i]) != candidates + i) continue;
        const auto seconds = wholeSeconds(candidates[i]);
        if (!seconds) continue;
        const auto printed = printedDuration(*seconds);
        if (isPrefixOf(printed, numbers) && std::find(lengths.begin(), lengths.end(), printed.size()) == lengths.end()) {
            lengths.push_back(printed.size());
        }
    }
    return lengths;
}

struct NoteContext {
    const MatchableNotes::Facts& facts;
    double ageDays;
    bool recent;
};

// Takes the first k numbers as the duration and reads the rest as a date. A year, month or day
// that contradicts the note costs 200, more than the 174 points that everything else can bring, so
// one contradiction is enough to push the score below zero and reject the note.
int scoreFor(size_t k, int hourPoints, const VoiceBubble& bubble, const DateEvidence& evidence, const NoteContext& note) {
    // Each number the duration explains is worth 8, so the longer explanation wins when the date
    // fits both equally.
    int s = hourPoints + 8 * static_cast<int>(k);
    const auto rest = std::span(bubble.numbers).subspan(k);

    std::optional<std::int64_t> year;
    size_t dayNumbers = 0;
    for (const auto n : rest) {
        // The first number from 2010 to 2099 is the year; numbers up to 2009 are candidates for
        // day and month.
        if (!year && n >= 2010 && n <= 2099) year = n;
        if (n <= 2009) ++dayNumbers;
    }
    const auto amongDayNumbers = [&rest](int value) {
        return std::any_of(rest.begin(), rest.end(), [value](std::int64_t n) { return n <= 2009 && n == value; });
    };

    if (year) {
        s += *year == note.facts.year ? 40 : -200;
    } else if (note.recent) {
        s += 5;
    }
    if (evidence.months != 0) s += (evidence.months & (1u << note.facts.month)) ? 60 : -200;
    if (dayNumbers > 0) {
        // The order of day and month is not known, so either position will do. With 5, 3, 2024
        // left over, a note of 5 March 2024 gets 40 for the year, 40 for the day and 30 for the
        // month.
        if (amongDayNumbers(note.facts.day)) {
            s += 40;
            if (dayNumbers > 1 && amongDayNumbers(note.facts.month)) s += 30;
        } else {
            s -= 200;
        }
    }
    // With neither day nor month printed, the weekday and the note's age decide. For a bare time
    // with an agreeing hour and a one-number duration, a recent note 3 days old scores 20 + 8 + 5
    // + 25 = 58, one 20 days old 20 + 8 + 5 - 80 = -47.
    if (dayNumbers == 0 && evidence.months == 0) {
        if (evidence.weekdays != 0) s += (evidence.weekdays & (1u << note.facts.weekday)) ? 35 : -100;
        if (note.ageDays <= 2) {
            s += 45;
        } else if (note.ageDays <= 8) {
            s += 25;
        } else {
            s -= 80;
        }
    }
    return s;
}

// The first code point decides for the whole grapheme, so combining marks stay with their letter.
bool isGraphemeOfWord(UChar32 first) {
    return u_hasBinaryProperty(first, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// One bubble's side of the comparison; the date evidence is read only once a note shares its time.
class BubbleReading {
public:
    BubbleReading(const VoiceBubble& bubble, TimePoint now) : bubble_(bubble), hour_(readHour(bubble)), now_(now) {}

    HourReading::Hours candidateHours() const { return hour_.hours(); }

    // The note's score, or nothing when it cannot be the bubble's note or scores below zero.
    std::optional<int> score(const VoiceNote& note, const MatchableNotes::Facts& facts) {
        // The cheap comparisons come first, so the duration and the date text are looked at only
        // for notes that share side and time.
        if (note.fromMe != bubble_.fromMe || facts.minute != bubble_.minute || !hour_.matches(facts.hour)) return std::nullopt;
        const auto prefixLengths = durationPrefixLengths(note.duration, bubble_.numbers);
        if (prefixLengths.empty()) return std::nullopt;
        if (!evidence_) {
            evidence_ = dateEvidence(bubble_);
            thisYear_ = currentYear(now_);
        }
        // Apart, so that no pair of time points can overflow the difference.
        const double secondsOld = std::chrono::duration<double>(now_.time_since_epoch()).count() -
                                  std::chrono::duration<double>(note.date.time_since_epoch()).count();
        // A note dated after now counts as brand new.
        const double ageDays = std::max(0.0, secondsOld / 86400.0);
        const NoteContext context{facts, ageDays, facts.year == thisYear_ || ageDays < 330};
        // For an unmarked 9:15, a note from 9:15 gets 20 points and one from 21:15 gets none, so
        // the hour as written wins if all else is equal.
        const int hourPoints = hour_.ambiguous && facts.hour != hour_.written ? 0 : 20;
        int best = INT32_MIN;
        // Each possible split between duration and date is scored, and the most favourable one
        // counts.
        for (const size_t k : prefixLengths) best = std::max(best, scoreFor(k, hourPoints, bubble_, *evidence_, context));
        if (best < 0) return std::nullopt;
        return best;
    }

private:
    // Held by reference, so the bubble has to outlive the reading.
    const VoiceBubble& bubble_;
    HourReading hour_;
    TimePoint now_;
    std::optional<DateEvidence> evidence_;
    std::optional<int> thisYear_;
};

// The best-scoring note of those not `excluded`, or null.
template <class Excluded>
const VoiceNote* bestNote(const VoiceBubble& bubble, const MatchableNotes& notes, const Excluded& excluded, TimePoint now) {
    BubbleReading reading(bubble, now);
    const MatchableNotes::Facts* bestFacts = nullptr;
    const VoiceNote* best = nullptr;
    int bestScore = 0;
    const auto consider = [&](size_t index) {
        const auto& note = notes.notes()[index];
        if (excluded(note)) return;
        // Present for every index found here, since the constructor files only notes whose facts
        // are known.
        const auto& facts = *notes.facts(index);
        const auto score = reading.score(note, facts);
        if (!score) return;
        const bool better = !best || *score > bestScore ||
                            (*score == bestScore && (facts.dayStart > bestFacts->dayStart ||
                                                     (facts.dayStart == bestFacts->dayStart && note.date < best->date)));
        if (better) {
            best = &note;
            bestFacts = &facts;
            bestScore = *score;
        }
    };
    for (const int hour : reading.candidateHours()) {
        for (const size_t index : notes.atTime(hour, bubble.minute)) consider(index);
    }
    return best;
}

}  // namespace

MatchableNotes::MatchableNotes(std::vector<VoiceNote> notes) : notes_(std::move(notes)) {
    facts_.reserve(notes_.size());
    for (size_t i = 0; i < notes_.size(); ++i) {
        // Stored even when absent, so that facts_ and notes_ keep the same indexes. A note without
        // facts is not filed by time and therefore never matches. One from 14:05 goes into slot 14
        // * 60 + 5 = 845.
        facts_.push_back(factsOf(notes_[i].date));
        if (facts_.back()) byTime_[static_cast<size_t>(facts_.back()->hour * 60 + facts_.back()->minute)].push_back(i);
    }
}

const std::vector<size_t>& MatchableNotes::atTime(int hour, int minute) const {
    static const std::vector<size_t> none;
    // A bubble's hour and minute come from text and may be out of range; they then find the empty
    // list instead of indexing past the table.
    const bool valid = hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
    return valid ? byTime_[static_cast<size_t>(hour * 60 + minute)] : none;
}

std::optional<std::int64_t> wholeSeconds(double whole) {
    // -2^63 and 2^63 are exact doubles; everything in between converts, NaN fails both tests.
    constexpr double limit = 9223372036854775808.0;
    if (!(whole >= -limit && whole < limit)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::vector<std::int64_t> durationNumbers(std::int64_t seconds) {
    const auto parts = printedDuration(seconds);
    return {parts.begin(), parts.end()};
}

// Collects the runs of letters and digits, so "Mon, 5 May" gives "Mon", "5" and "May". Case is
// kept as written.
std::unordered_set<std::string> wordSet(std::string_view text) {
    const auto unicodeText = unicode::fromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::unordered_set<std::string> words;
    // Without grapheme data no word can be told apart: the text then names no month or weekday.
    if (U_FAILURE(status)) return words;
    graphemes->setText(unicodeText);
    int32_t runStart = -1;
    int32_t start = graphemes->first();
    for (int32_t end = graphemes->next(); end != icu::BreakIterator::DONE; start = end, end = graphemes->next()) {
        const bool inWord = isGraphemeOfWord(unicodeText.char32At(start));
        if (inWord && runStart < 0) runStart = start;
        if (!inWord && runStart >= 0) {
            words.insert(unicode::toUtf8(icu::UnicodeString(unicodeText, runStart, start - runStart)));
            runStart = -1;
        }
    }
    // A word that reaches the end of the text has no following character to close it.
    if (runStart >= 0) words.insert(unicode::toUtf8(icu::UnicodeString(unicodeText, runStart)));
    return words;
}

std::optional<VoiceNote> matchNote(const VoiceBubble& bubble, const MatchableNotes& notes,
                                   const std::unordered_set<std::string>& excluding, TimePoint now) {
    const auto excluded = [&](const VoiceNote& note) { return !excluding.empty() && excluding.count(note.id) > 0; };
    const auto* found = bestNote(bubble, notes, excluded, now);
    // Returns a copy, which stays valid after the notes are gone; findNote returns a pointer into
    // them instead.
    return found ? std::optional<VoiceNote>(*found) : std::nullopt;
}

const VoiceNote* findNote(const VoiceBubble& bubble, const MatchableNotes& notes, std::span<const VoiceNote* const> excluding,
                          TimePoint now) {
    // Excluded notes are compared by id, not by address, so a copy from another list excludes its
    // note too.
    const auto excluded = [&](const VoiceNote& note) {
        return std::any_of(excluding.begin(), excluding.end(), [&](const VoiceNote* other) { return other->id == note.id; });
    };
    return bestNote(bubble, notes, excluded, now);
}

// Scores a single note by the rules the search uses, so nothing comes back for a mismatch or a
// score below zero.
std::optional<int> noteScore(const VoiceBubble& bubble, const VoiceNote& note, TimePoint now) {
    const auto facts = factsOf(note.date);
    if (!facts || facts->minute != bubble.minute) return std::nullopt;
    return BubbleReading(bubble, now).score(note, *facts);
}

std::optional<VoiceNote> matchNote(const VoiceBubble& bubble, const std::vector<VoiceNote>& notes,
                                   const std::unordered_set<std::string>& excluding, TimePoint now) {
    // Works out the calendar facts of every note again at each call; repeated matching is cheaper
    // with a MatchableNotes that is kept.
    return matchNote(bubble, MatchableNotes(notes), excluding, now);
}

}  // namespace quorvel
