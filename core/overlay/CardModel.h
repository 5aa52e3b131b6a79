#pragma once

#include "core/speech/NoteState.h"

#include <QObject>
#include <QString>

#include <functional>

namespace quorvel {

// What one transcript card shows. The controller sets the state, the looks and the actions; the
// card's view sets `hovered` and `copied`. Setting a value equal to the current one changes nothing
// and notifies nobody, so the view re-renders only on real changes.
class CardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)

public:
    using QObject::QObject;

    const NoteState& state() const { return state_; }
    bool expanded() const { return expanded_; }
    bool compact() const { return compact_; }
    bool hovered() const { return hovered_; }
    bool copied() const { return copied_; }

    void setState(NoteState state);
    void setExpanded(bool expanded);
    void setCompact(bool compact);
    void setHovered(bool hovered);
    void setCopied(bool copied);

    std::function<void()> onToggle = [] {};
    std::function<void()> onRetranscribe = [] {};

signals:
    void changed();

private:
    NoteState state_ = NoteState::queued();
    bool expanded_ = false;
    bool compact_ = false;
    bool hovered_ = false;
    bool copied_ = false;
};

}  // namespace quorvel
