#pragma once

#include "core/base/Clock.h"
#include "core/chat/WADatabase.h"
#include "core/speech/TranscriptionService.h"
#include "core/voicenotes/NoteIndex.h"
#include "core/voicenotes/VoiceNotesModel.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QQuickView;

namespace quorvel {

// The "Voice Notes…" window: every voice note Quorvel knows, searchable by the words of its
// transcript, filtered by chat and time, kept live while it is open. It works before the pipeline
// runs (the cached transcripts) and wherever no card can be shown. Main thread only.
class VoiceNotesController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* notes READ notesObject CONSTANT)
    Q_PROPERTY(QStringList chats READ chats NOTIFY chatsChanged)
    Q_PROPERTY(QStringList periods READ periods CONSTANT)
    Q_PROPERTY(bool canRetranscribe READ canRetranscribe NOTIFY pipelineChanged)

public:
    struct Environment {
        std::filesystem::path indexURL;
        std::filesystem::path cacheURL;
        std::shared_ptr<const Clock> clock = Clock::system();
        std::function<void(const QString&)> copy;
        // Brings WhatsApp to the front, or starts it.
        std::function<void()> openWhatsApp;

        // The index beside the service's cache, the clipboard, the desktop's WhatsApp.
        static Environment standard();
    };

    explicit VoiceNotesController(Environment environment = Environment::standard(), QObject* parent = nullptr);
    ~VoiceNotesController() override;

    // The running pipeline: states come from the service, notes from WhatsApp's database. Takes
    // the service's transcript notifications.
    void attach(std::shared_ptr<TranscriptionService> service, std::shared_ptr<WADatabase> db);

    // Creates the window on first use, reads the notes anew and brings it to the front.
    void show();
    bool isShown() const;
    QQuickView* window() const { return window_.get(); }
    NoteIndex& index() { return index_; }
    VoiceNotesModel& model() { return model_; }

    // The service's onChange: states shown may have changed.
    void onTranscriptionChange();
    void onTranscriptChange(const std::string& noteId, const std::optional<Transcript>& transcript);
    // WhatsApp wrote to its database: new notes, downloads.
    void onDatabaseChanged();

    QObject* notesObject() { return &model_; }
    QStringList chats() const { return chats_; }
    // The chat filter's entry in "All chats" followed by chats(): 0 for every chat.
    Q_INVOKABLE int chatChoice() const;
    QStringList periods() const;
    bool canRetranscribe() const { return service_ != nullptr; }

    // The window's controls. Rows are the model's.
    Q_INVOKABLE void search(const QString& query);
    // 0: every chat; then chats()'s entries from 1.
    Q_INVOKABLE void setChat(int choice);
    // An index into periods().
    Q_INVOKABLE void setPeriod(int choice);
    Q_INVOKABLE void setCurrentRow(int row);
    // The selection's transcripts, or the row's when nothing is selected.
    Q_INVOKABLE void copy(int row);
    Q_INVOKABLE void retranscribe(int row);
    Q_INVOKABLE void openChat(int row);
    Q_INVOKABLE void close();

signals:
    void chatsChanged();
    void pipelineChanged();
    // The note that was current before the rows changed is now at `row` (-1: gone).
    void currentRowMoved(int row);

private:
    NoteState stateOf(const IndexedNote& note);
    std::optional<VoiceNote> voiceNote(const IndexedNote& note) const;
    void refresh();
    void refreshChats();
    void readRecentNotes();
    void createWindow();

    Environment environment_;
    NoteIndex index_;
    VoiceNotesModel model_;
    std::shared_ptr<TranscriptionService> service_;
    std::shared_ptr<WADatabase> db_;
    NoteFilter filter_;
    QStringList chats_;
    // The index's row of the note the list is on.
    std::optional<std::int64_t> current_;
    std::unique_ptr<QQuickView> window_;
};

}  // namespace quorvel
