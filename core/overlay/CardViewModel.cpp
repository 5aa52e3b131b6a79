/*
 * Translates a CardModel into values QML can bind to and passes the user's actions back. Nothing
 * of the model is stored here: each getter computes from it, and the model's single changed signal
 * makes the bindings read again. Toggle and retranscribe run callbacks held by the model, which
 * CardPlacer sets when it gives a panel to a note. Translucency and the shown tooltip are the only
 * state kept here, as they belong to the window rather than the note.
 */
#include "core/overlay/CardViewModel.h"

#include "core/overlay/CardText.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QToolTip>

#include <chrono>

namespace quorvel {

namespace {

constexpr std::chrono::milliseconds copiedMarkDuration{1500};

}  // namespace

void copyTranscript(const std::string& text, CardModel& model) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
    model.setCopied(true);
    // The model is the timer's context object, so a card destroyed within the delay cancels the
    // reset and the captured reference is not used after its end.
    QTimer::singleShot(copiedMarkDuration, &model, [&model] { model.setCopied(false); });
}

CardViewModel::CardViewModel(CardModel& model, QObject* parent) : QObject(parent), model_(model) {
    connect(&model_, &CardModel::changed, this, &CardViewModel::changed);
}

QString CardViewModel::kind() const { return cardKindName(model_.state().kind()); }

// The three kinds in which work is pending; notDownloaded is not among them, as it waits for the
// user.
bool CardViewModel::busy() const {
    const auto kind = model_.state().kind();
    return kind == NoteState::Kind::queued || kind == NoteState::Kind::transcribing || kind == NoteState::Kind::preparing;
}

QString CardViewModel::text() const { return QString::fromStdString(cardText(model_.state(), model_.expanded())); }

QString CardViewModel::title() const { return QString::fromStdString(cardTitle(model_.state())); }

QString CardViewModel::language() const {
    const auto& state = model_.state();
    // A language is given only for a finished transcript, for example "en" as "EN".
    if (state.kind() != NoteState::Kind::done || !state.language()) return {};
    return QString::fromStdString(*state.language()).toUpper();
}

// An empty finished transcript shows "No speech detected", which is a message and not text to
// copy.
bool CardViewModel::canCopy() const {
    return model_.state().kind() == NoteState::Kind::done && !model_.state().text().empty();
}

bool CardViewModel::canRetranscribe() const {
    const auto kind = model_.state().kind();
    return kind == NoteState::Kind::done || kind == NoteState::Kind::failed;
}

void CardViewModel::setTranslucent(bool translucent) {
    // Called whenever the card is brought to the front, so an unchanged value must not make the
    // view update.
    if (translucent_ == translucent) return;
    translucent_ = translucent;
    emit translucentChanged();
}

double CardViewModel::lineHeight() const { return cardLineHeight(); }

QFont CardViewModel::font(double points, int weight) const { return cardFont(points, static_cast<QFont::Weight>(weight)); }

// The actions may replace the model's callbacks (the controller re-lays out the cards), so each runs
// a copy.
void CardViewModel::toggle() {
    // Called without a check, so the model must hold a callable even when the card is pooled.
    const auto action = model_.onToggle;
    action();
}

void CardViewModel::retranscribe() {
    const auto action = model_.onRetranscribe;
    action();
}

void CardViewModel::copy() {
    // Checked again here because QML can invoke this whatever the state is.
    if (canCopy()) copyTranscript(model_.state().text(), model_);
}

void CardViewModel::showToolTip(const QString& text, QPointF screenPosition) {
    // Tooltips are widgets; a program without widgets goes without them.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QToolTip::showText(screenPosition.toPoint(), text);
    // Remembered so that hideToolTip can tell this card's tooltip from another's.
    shownToolTip_ = text;
}

// The tooltip is shared by the whole program: leave one that another card or window shows.
void CardViewModel::hideToolTip() {
    // Empty means this card has no tooltip to take down, which makes repeated calls harmless:
    // CardPanel calls this both on hiding and on destruction.
    if (shownToolTip_.isEmpty()) return;
    if (QToolTip::isVisible() && QToolTip::text() == shownToolTip_) QToolTip::hideText();
    shownToolTip_.clear();
}

}  // namespace quorvel
