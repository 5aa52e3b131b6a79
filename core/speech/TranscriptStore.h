#pragma once

#include "core/base/SerialQueue.h"
#include "core/chat/SqliteConnection.h"
#include "core/speech/Transcript.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvel {

// The transcript cache: one SQLite row per voice note, kept across launches. Operations run one at
// a time on the store's own thread; none reports an error to the caller (failures are logged).
class TranscriptStore {
public:
    using Transcripts = TranscriptsByNote;

    // Opens or creates the cache; a cache that cannot be opened is logged and leaves a store that
    // keeps nothing.
    TranscriptStore(std::filesystem::path dbURL, std::filesystem::path legacyJSONURL);
    ~TranscriptStore();
    TranscriptStore(const TranscriptStore&) = delete;
    TranscriptStore& operator=(const TranscriptStore&) = delete;

    // Every cached transcript; on an empty cache, migrates the legacy JSON file first.
    QCoro::Task<Transcripts> load();
    QCoro::Task<void> save(std::string id, Transcript transcript);
    QCoro::Task<void> remove(std::string id);

    // Whether the latest save failed (a full disk, an unusable cache), so that the user can be
    // told where they look. Any thread.
    bool savesFailing() const { return savesFailing_.load(); }

private:
    void open();
    Transcripts readAll();
    bool writeAll(const Transcripts& transcripts);
    void bindRow(SqliteStatement& statement, const std::string& id, const Transcript& transcript);
    Transcripts loadNow();
    void saveNow(const std::string& id, const Transcript& transcript);
    void removeNow(const std::string& id);

    const std::filesystem::path dbURL_;
    const std::filesystem::path legacyJSONURL_;
    std::optional<SqliteConnection> db_;
    std::atomic<bool> savesFailing_ = false;
    // Last, so that it is destroyed first: queued work finishes while the connection is open.
    SerialQueue queue_;
};

}  // namespace quorvel
