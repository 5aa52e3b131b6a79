#pragma once

#include "core/speech/NoteState.h"

#include <QFont>
#include <QString>

#include <string>

namespace quorvel {

// The card's body text for a state.
std::string cardText(const NoteState& state, bool expanded);
// The same, written into `text`, whose storage is reused.
void cardText(const NoteState& state, bool expanded, std::string& text);

// The state's name, as the QML of the cards and of the voice notes window compares it.
QString cardKindName(NoteState::Kind kind);

// The header title of an expanded card.
std::string cardTitle(const NoteState& state);

// The card's fonts: the desktop's font at `points` card points (one point = one screen pixel, as
// the cards are laid out), in the given weight.
QFont cardFont(double points, QFont::Weight weight = QFont::Normal);

// The height of one line of body text, rounded up to a whole point. Main thread.
double cardLineHeight();

// The height the body text needs when it wraps inside a card `width` points wide; measured once per
// width and text. Main thread.
double cardTextHeight(const std::string& text, bool hasIcon, double width);

}  // namespace quorvel
