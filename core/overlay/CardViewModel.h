#pragma once

#include "core/overlay/CardModel.h"

#include <QFont>
#include <QObject>
#include <QPointF>
#include <QString>

#include <string>

namespace quorvel {

// Puts `text` on the clipboard and marks the card as copied for 1.5 seconds. Each copy schedules its
// own reset, so the first reset still ends the mark of an earlier copy at its time. Main thread.
void copyTranscript(const std::string& text, CardModel& model);

// What the card's QML view reads of a CardModel, in the forms QML uses, and the actions it runs.
class CardViewModel final : public QObject {
    Q_OBJECT
    // "queued", "transcribing", "preparing", "done", "failed" or "notDownloaded".
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // Upper-cased; empty when the transcript has no language.
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
    Q_PROPERTY(bool canRetranscribe READ canRetranscribe NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    // Whether the window blends with what lies beneath it; without, the card is drawn opaque.
    Q_PROPERTY(bool translucent READ translucent NOTIFY translucentChanged)
    Q_PROPERTY(double lineHeight READ lineHeight CONSTANT)

public:
    explicit CardViewModel(CardModel& model, QObject* parent = nullptr);

    QString kind() const;
    bool busy() const;
    QString text() const;
    QString title() const;
    QString language() const;
    bool canCopy() const;
    bool canRetranscribe() const;
    bool expanded() const { return model_.expanded(); }
    bool compact() const { return model_.compact(); }
    bool hovered() const { return model_.hovered(); }
    void setHovered(bool hovered) { model_.setHovered(hovered); }
    bool copied() const { return model_.copied(); }
    bool translucent() const { return translucent_; }
    void setTranslucent(bool translucent);
    double lineHeight() const;

    // The card's font at `points` card points; `weight` as QML's Font weights give it.
    Q_INVOKABLE QFont font(double points, int weight) const;
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void retranscribe();
    Q_INVOKABLE void copy();
    // The desktop's tooltip at a screen position; a card window is too small to hold one.
    Q_INVOKABLE void showToolTip(const QString& text, QPointF screenPosition);
    Q_INVOKABLE void hideToolTip();

signals:
    void changed();
    void translucentChanged();

private:
    CardModel& model_;
    bool translucent_ = false;
    QString shownToolTip_;
};

}  // namespace quorvel
