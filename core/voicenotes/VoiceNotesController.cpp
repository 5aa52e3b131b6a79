/*
 * Drives the voice-notes window: the search, chat and period controls write into one filter, the
 * index finds the rows for it, and the model asks back here for each row's note and state. Until
 * attach() provides a service and a database, states come from the index alone. Transcripts and
 * notes are written to the index even while the window is hidden, but the list is refreshed only
 * while it is visible, so show() refreshes before the window appears.
 */
#include "core/voicenotes/VoiceNotesController.h"

#include "core/base/Logger.h"
#include "core/base/MainThread.h"
#include "core/base/Paths.h"
#include "core/setup/Permissions.h"
#include "core/voicenotes/SearchText.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <QQuickView>
#include <QScreen>

#include <qcoro/qcorotask.h>

namespace quorvel {

namespace {

constexpr const char* viewSource = "qrc:/Quorvel/VoiceNotes/VoiceNotesView.qml";
constexpr int noteLimit = 100'000;
constexpr double secondsPerDay = 86'400;

// The positions are the choices periodStart switches on, so the two must change together: position
// 2, "Past 7 days", is its case 2.
const QStringList periodNames{QStringLiteral("Any time"), QStringLiteral("Today"), QStringLiteral("Past 7 days"),
                              QStringLiteral("Past 30 days"), QStringLiteral("Past year")};

// The start of the chosen period, in local time for "Today".
std::optional<Clock::TimePoint> periodStart(int choice, Clock::TimePoint now) {
    // Counts back whole 24-hour spans from this moment, not calendar days: choice 2 made at 15:00
    // starts at 15:00 UTC-equivalent seven spans earlier.
    const auto daysBefore = [now](int days) {
        return now - std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(days * secondsPerDay));
    };
    switch (choice) {
        case 1: {
            const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            // startOfDay gives the first moment that exists on that local day, even where a clock
            // change skips midnight.
            const QDateTime midnight(QDateTime::fromMSecsSinceEpoch(milliseconds).date().startOfDay());
            return Clock::TimePoint(std::chrono::milliseconds(midnight.toMSecsSinceEpoch()));
        }
        case 2: return daysBefore(7);
        case 3: return daysBefore(30);
        case 4: return daysBefore(365);
        // "Any time", and any number outside the list, sets no lower bound.
        default: return std::nullopt;
    }
}

QString copiedText(const IndexedNote& note, const std::string& transcript) {
    const auto date = noteDateText(note.date);
    const auto chat = note.chat.empty() ? QStringLiteral("Unknown chat") : QString::fromStdString(note.chat);
    return chat + QStringLiteral(" \u00B7 ") + date + QLatin1Char('\n') + QString::fromStdString(transcript);
}

// The parameters are taken by value because they must live on in the coroutine while it waits; the
// shared pointer keeps the database alive until then.
QCoro::Task<void> readNotes(QPointer<VoiceNotesController> controller, std::shared_ptr<WADatabase> db,
                            Clock::TimePoint since, std::function<void(const std::vector<VoiceNote>&)> absorb) {
    const auto notes = co_await db->recentNotes(since, noteLimit);
    // absorb uses the controller through a plain pointer, so it may run only if the controller
    // still exists. A failed read leaves the index as it was.
    if (!controller || !notes.hasValue()) co_return;
    absorb(notes.value());
}

}  // namespace

VoiceNotesController::Environment VoiceNotesController::Environment::standard() {
    Environment environment;
    environment.cacheURL = Paths::storeDB();
    environment.indexURL = Paths::storeDB().parent_path() / "search.sqlite";
    environment.copy = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    environment.openWhatsApp = [] { Permissions::openWhatsApp(); };
    return environment;
}

// Members are initialised in the order they are declared: environment_ has to stay above index_,
// which takes its paths from it. The model's callbacks lead back into this object, so it must
// outlive any use of the model.
VoiceNotesController::VoiceNotesController(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      index_(environment_.indexURL, environment_.cacheURL),
      model_([this](std::int64_t row) { return index_.note(row); }, [this](const IndexedNote& note) { return stateOf(note); }) {}

VoiceNotesController::~VoiceNotesController() = default;

void VoiceNotesController::attach(std::shared_ptr<TranscriptionService> service, std::shared_ptr<WADatabase> db) {
    service_ = std::move(service);
    db_ = std::move(db);
    service_->setOnTranscriptChange(weakCallback(this, [this](const std::string& id, const std::optional<Transcript>& transcript) {
        onTranscriptChange(id, transcript);
    }));
    // Sent once both pointers are set, so a view that reads canRetranscribe in response sees the
    // new value.
    emit pipelineChanged();
    // What WhatsApp knows of the cached transcripts' notes, even if the window never opens.
    readRecentNotes();
}

bool VoiceNotesController::isShown() const { return window_ && window_->isVisible(); }

void VoiceNotesController::show() {
    if (!window_) createWindow();
    // Chats come before rows, since refreshChats may drop a chat filter that refresh would
    // otherwise still apply. The read of recent notes ends later and refreshes again by itself.
    refreshChats();
    refresh();
    readRecentNotes();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void VoiceNotesController::createWindow() {
    window_ = std::make_unique<QQuickView>();
    window_->setTitle(QStringLiteral("Voice Notes \u2014 Quorvel"));
    window_->setIcon(QIcon(QStringLiteral(":/Quorvel/Setup/icons/quorvel.svg")));
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    // Has to precede setSource, which creates the root object with these properties.
    window_->setInitialProperties({{"actions", QVariant::fromValue<QObject*>(this)}});
    window_->setSource(QUrl(QString::fromLatin1(viewSource)));
    if (window_->status() != QQuickView::Ready) {
        for (const auto& error : window_->errors()) log("voice notes window: " + error.toString().toStdString());
    }
    window_->resize(760, 600);
    window_->setMinimumSize(QSize(520, 360));
    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const auto area = screen->availableGeometry();
        // Uses the size set just above: in a free area of 1920 by 1040 at the origin, the centre
        // (959, 519) less (380, 300) puts the window at (579, 219).
        window_->setPosition(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    }
}

void VoiceNotesController::onTranscriptionChange() {
    // The rows themselves are unchanged, so no new search is needed.
    if (isShown()) model_.statesChanged();
}

void VoiceNotesController::onTranscriptChange(const std::string& noteId, const std::optional<Transcript>& transcript) {
    if (transcript) {
        index_.setTranscript(noteId, *transcript);
    } else {
        index_.removeTranscript(noteId);
    }
    // A changed transcript can make a note match the query or stop matching it, so the search runs
    // again.
    if (isShown()) refresh();
}

void VoiceNotesController::onDatabaseChanged() {
    if (isShown()) readRecentNotes();
}

void VoiceNotesController::readRecentNotes() {
    if (!db_) return;
    // Reaches back as far as the service's backlog, or 14 days without a service.
    const double days = service_ ? service_->timing().backlogDays : 14;
    const auto since = environment_.clock->now() -
                       std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(days * secondsPerDay));
    // The task is not kept: a QCoro task starts at once and runs on without its handle. The
    // captured pointer is guarded by the check in readNotes.
    readNotes(this, db_, since, [this](const std::vector<VoiceNote>& notes) {
        index_.remember(notes);
        if (!isShown()) return;
        refreshChats();
        refresh();
    });
}

// Not at every keystroke: listing the chats reads every note.
void VoiceNotesController::refreshChats() {
    QStringList names;
    for (const auto& name : index_.chats()) names.push_back(QString::fromStdString(name));
    // An unchanged list sends no signal, so the view does not rebuild its choices at each database
    // change.
    if (names == chats_) return;
    chats_ = std::move(names);
    // A chat that is gone (renamed) filters nothing any more.
    if (filter_.chat && !chats_.contains(QString::fromStdString(*filter_.chat))) filter_.chat.reset();
    // Comes after the filter is corrected, so chatChoice() already answers 0 if the chosen chat
    // has gone.
    emit chatsChanged();
}

void VoiceNotesController::refresh() {
    model_.setNotes(index_.find(filter_), searchTerms(filter_.query));
    // current_ is the index's row number, so it survives shifts in the list: if two newer notes
    // arrive above list row 3, this sends 5. It is kept when the note is not listed, so a later
    // search can find it again.
    emit currentRowMoved(current_ ? model_.rowOf(*current_) : -1);
}

// The service's live state comes first. Otherwise the index decides: without a transcript, a note
// with an audio path is queued and one without is not downloaded; with a transcript it is done.
NoteState VoiceNotesController::stateOf(const IndexedNote& note) {
    if (service_) {
        if (const auto voice = voiceNote(note)) return service_->state(*voice);
    }
    if (!note.hasTranscript) return note.mediaPath ? NoteState::queued() : NoteState::notDownloaded();
    return NoteState::done(index_.transcript(note.row).value_or(""), std::nullopt);
}

std::optional<VoiceNote> VoiceNotesController::voiceNote(const IndexedNote& note) const {
    if (!db_) return std::nullopt;
    // Filled by position, so the order must follow VoiceNote's fields. The media root comes from
    // the database, hence no result without one.
    return VoiceNote{note.id, note.chat, note.fromMe, note.date, note.duration, note.mediaPath, db_->mediaRoot()};
}

QStringList VoiceNotesController::periods() const { return periodNames; }

void VoiceNotesController::search(const QString& query) {
    filter_.query = query.toStdString();
    refresh();
}

void VoiceNotesController::setChat(int choice) {
    filter_.chat.reset();
    // Choice 1 is chats_[0]; 0 or a number out of range leaves the filter cleared, for every chat.
    if (choice >= 1 && choice <= chats_.size()) filter_.chat = chats_[choice - 1].toStdString();
    refresh();
}

int VoiceNotesController::chatChoice() const {
    if (!filter_.chat) return 0;
    // A name not in the list gives -1 + 1 = 0, every chat.
    return static_cast<int>(chats_.indexOf(QString::fromStdString(*filter_.chat))) + 1;
}

void VoiceNotesController::setPeriod(int choice) {
    // Worked out once, when the period is chosen; later refreshes reuse this start.
    filter_.since = periodStart(choice, environment_.clock->now());
    refresh();
}

void VoiceNotesController::setCurrentRow(int row) {
    // A row outside the list leaves the previous note current.
    if (const auto note = model_.note(row)) current_ = note->row;
}

void VoiceNotesController::copy(int row) {
    QStringList parts;
    const auto rows = model_.selectedOr(row);
    for (const int at : rows) {
        const auto state = model_.state(at);
        if (state.kind() != NoteState::Kind::done) continue;
        // One row copies the bare transcript; with several, each gets a chat and date line. The
        // count is of rows asked for, so two selected notes with one finished still give that one
        // its heading. The note can be dereferenced because state() answers queued, not done, for
        // a row without one.
        parts.push_back(rows.size() == 1 ? QString::fromStdString(state.text()) : copiedText(*model_.note(at), state.text()));
    }
    if (!parts.isEmpty() && environment_.copy) environment_.copy(parts.join(QStringLiteral("\n\n")));
}

void VoiceNotesController::retranscribe(int row) {
    const auto note = model_.note(row);
    // A note without its audio file has nothing to transcribe again.
    if (!note || !note->mediaPath || !service_) return;
    if (const auto voice = voiceNote(*note)) service_->retranscribe(*voice);
}

void VoiceNotesController::openChat(int row) {
    if (model_.note(row) && environment_.openWhatsApp) environment_.openWhatsApp();
}

void VoiceNotesController::close() {
    // Only hides the window; the object is kept and show() uses it again.
    if (window_) window_->close();
}

}  // namespace quorvel
