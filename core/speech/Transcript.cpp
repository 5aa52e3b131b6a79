/*
 * Converts transcripts to and from JSON text, together with the date format they use. Writing
 * builds the object by hand and leaves the escaping of strings to Qt; reading goes through Qt's
 * parser and then checks types field by field. Reading is strict: decodeLegacyTranscripts hands
 * each entry to Transcript::fromJson, which relies on parseInternetDate, and a refusal at any
 * level makes the whole result absent.
 */
#include "core/speech/Transcript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <ctime>
#include <regex>

namespace quorvel {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// QJsonDocument serialises an array or an object, not a bare string, so the text travels in a
// one-element array: say "hi" becomes ["hi"] and leaves here as "hi" with its quotes and escapes.
std::string jsonString(const std::string& text) {
    const QJsonDocument holder(QJsonArray{QString::fromStdString(text)});
    const auto compact = holder.toJson(QJsonDocument::Compact).toStdString();
    return compact.substr(1, compact.size() - 2);  // strip the array's brackets
}

std::string jsonOptionalString(const std::optional<std::string>& text) { return text ? jsonString(*text) : "null"; }

// A missing key and an explicit null both mean absent. The flag is cleared but never set here, so
// one flag can collect the verdict of several calls; after a wrong type the returned string is
// empty and the caller must discard it.
std::optional<std::string> optionalString(const QJsonValue& value, bool& valid) {
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) valid = false;
    return value.toString().toStdString();
}

}  // namespace

std::string formatInternetDate(TimePoint time) {
    // Rounding down first keeps times before 1970 right: half a second before the epoch becomes
    // -1, which prints as 23:59:59 of the previous day.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<TimePoint> parseInternetDate(const std::string& text) {
    // The whole text must match, so fractional seconds, a lower-case "t" or "z" and a missing zone
    // are refused. Groups 8 to 10 take part only when the zone is numeric.
    static const std::regex pattern(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2})))");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) return std::nullopt;
    const auto number = [&](int group) { return std::stoi(m[group].str()); };
    std::tm parts{};
    parts.tm_year = number(1) - 1900;
    parts.tm_mon = number(2) - 1;
    parts.tm_mday = number(3);
    parts.tm_hour = number(4);
    parts.tm_min = number(5);
    parts.tm_sec = number(6);
    // timegm rewrites its argument, so it gets a copy and the fields as written stay available for
    // comparison. Hour 24 comes back as hour 0 and second 60 as second 0, and both are refused.
    std::tm normalised = parts;
    const std::time_t utc = timegm(&normalised);
    // timegm accepts 31 February by moving on to March; a real date survives the round trip.
    if (normalised.tm_mday != parts.tm_mday || normalised.tm_mon != parts.tm_mon || normalised.tm_hour != parts.tm_hour ||
        normalised.tm_min != parts.tm_min || normalised.tm_sec != parts.tm_sec) {
        return std::nullopt;
    }
    long offset = 0;
    if (m[7] != "Z") {
        if (number(9) > 23 || number(10) > 59) return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 09:30:00+02:00 gives 7200 and ends up as 07:30:00Z.
        offset = (number(9) * 3600L + number(10) * 60L) * (m[8] == "-" ? -1 : 1);
    }
    // The clock counts nanoseconds in 64 bits: years before 1678 or after 2261 would overflow it.
    const auto limit = std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
    const auto seconds = static_cast<long long>(utc) - offset;
    if (seconds < -limit || seconds > limit) return std::nullopt;
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
}

std::string Transcript::toJson() const {
    char secondsText[40];
    // Seventeen significant digits are enough for a double to be read back as exactly the same
    // value.
    std::snprintf(secondsText, sizeof secondsText, "%.17g", seconds);
    return "{\"text\":" + jsonString(text) + ",\"language\":" + jsonOptionalString(language) + ",\"seconds\":" + secondsText +
           ",\"createdAt\":\"" + formatInternetDate(createdAt) + "\",\"model\":" + jsonOptionalString(model) + "}";
}

// Text, seconds and createdAt are required, while language and model may be missing or null. A
// whole number such as 3 passes isDouble too, since JSON has a single number type.
std::optional<Transcript> Transcript::fromJson(const QJsonObject& object) {
    const auto text = object.value("text");
    const auto seconds = object.value("seconds");
    const auto createdAt = object.value("createdAt");
    if (!text.isString() || !seconds.isDouble() || !createdAt.isString()) return std::nullopt;
    const auto date = parseInternetDate(createdAt.toString().toStdString());
    if (!date) return std::nullopt;
    bool valid = true;
    Transcript transcript;
    transcript.text = text.toString().toStdString();
    transcript.language = optionalString(object.value("language"), valid);
    transcript.seconds = seconds.toDouble();
    transcript.createdAt = *date;
    transcript.model = optionalString(object.value("model"), valid);
    if (!valid) return std::nullopt;
    return transcript;
}

// An empty object decodes to an empty map, which differs from the absent result for malformed
// JSON, a top-level array or a bad entry.
std::optional<TranscriptsByNote> decodeLegacyTranscripts(const std::string& json) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    TranscriptsByNote transcripts;
    const auto object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isObject()) return std::nullopt;
        auto transcript = Transcript::fromJson(it.value().toObject());
        if (!transcript) return std::nullopt;
        transcripts.emplace(it.key().toStdString(), std::move(*transcript));
    }
    return transcripts;
}

}  // namespace quorvel
