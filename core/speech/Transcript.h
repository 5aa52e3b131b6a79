#pragma once

#include <QJsonObject>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace quorvel {

// The result of transcribing one voice note.
struct Transcript {
    std::string text;
    std::optional<std::string> language;
    double seconds = 0;  // how long the transcription took
    std::chrono::system_clock::time_point createdAt;
    std::optional<std::string> model;

    bool operator==(const Transcript&) const = default;

    // The JSON form with the keys "text", "language", "seconds", "createdAt", "model"; dates are
    // RFC 3339 with a time-zone designator and whole seconds.
    std::string toJson() const;
    static std::optional<Transcript> fromJson(const QJsonObject& object);
};

// RFC 3339 date-times without fractional seconds ("2024-05-01T09:30:00Z", "...+02:00").
std::string formatInternetDate(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseInternetDate(const std::string& text);

// Note ids to their transcripts.
using TranscriptsByNote = std::map<std::string, Transcript>;

// The legacy JSON file's content. Absent when any entry does not decode.
std::optional<TranscriptsByNote> decodeLegacyTranscripts(const std::string& json);

}  // namespace quorvel
