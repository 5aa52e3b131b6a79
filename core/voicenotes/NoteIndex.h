#pragma once

#include "core/chat/SqliteConnection.h"
#include "core/chat/VoiceNote.h"
#include "core/speech/Transcript.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// One note as the index knows it. A note known only from the transcript cache has no chat, and its
// date is the transcript's.
struct IndexedNote {
    std::int64_t row = 0;
    std::string id;
    std::string chat;
    bool fromMe = false;
    std::chrono::system_clock::time_point date;
    double duration = 0;
    std::optional<std::string> mediaPath;
    bool hasTranscript = false;
};

// What the window asks for: the words typed, one chat, notes since a time.
struct NoteFilter {
    std::string query;
    std::optional<std::string> chat;
    std::optional<std::chrono::system_clock::time_point> since;
};

// The search index of every voice note Quorvel knows: the notes read from WhatsApp's database and
// the words of their transcripts (SQLite FTS5 over case- and accent-folded text), in a file of its
// own beside the transcript cache. A missing or damaged file is made anew from the cache, and so is
// the transcript part of an index that disagrees with the cache; the cache is only read. One thread
// at a time.
class NoteIndex {
public:
    NoteIndex(std::filesystem::path indexURL, std::filesystem::path cacheURL);

    // False when the file could neither be opened nor made anew; the index then finds nothing.
    bool usable() const { return db_.has_value(); }
    // Whether opening made the transcript part anew from the cache.
    bool rebuiltFromCache() const { return rebuilt_; }

    // What WhatsApp's database says of these notes; their transcripts stay.
    void remember(const std::vector<VoiceNote>& notes);
    void setTranscript(const std::string& id, const Transcript& transcript);
    void removeTranscript(const std::string& id);

    // The rows of the notes that pass, newest first. Rows stay a note's while the index lives.
    std::vector<std::int64_t> find(const NoteFilter& filter);
    std::optional<IndexedNote> note(std::int64_t row);
    std::optional<std::string> transcript(std::int64_t row);
    // Every chat name that a note has, sorted.
    std::vector<std::string> chats();

private:
    void makeAnew();
    std::optional<std::vector<std::int64_t>> newestFirst(const NoteFilter& filter);
    std::optional<std::vector<std::int64_t>> matching(const std::string& expression);
    static std::vector<std::int64_t> keptInOrder(std::vector<std::int64_t> rows, const std::vector<std::int64_t>& matches);
    // After a statement failed: true when the file was damaged and has been made anew.
    bool checkDamage();
    bool openFile();
    bool hasCurrentLayout();
    void createLayout();
    bool agreesWithCache();
    void rebuildFromCache();
    void indexWords(std::int64_t row, const std::string& text);
    void forgetWords(std::int64_t row, const std::string& text);
    std::optional<std::pair<std::int64_t, std::optional<std::string>>> stored(const std::string& id);

    const std::filesystem::path indexURL_;
    const std::filesystem::path cacheURL_;
    std::optional<SqliteConnection> db_;
    // Prepared once: the window asks for a note with every row it draws. Destroyed before db_.
    std::optional<SqliteStatement> noteQuery_;
    bool rebuilt_ = false;
};

}  // namespace quorvel
