/*
 * Each setter passes its value through assign() and emits the one shared changed() signal only if
 * the field really changed, after the new value is stored, so a handler that reads the model sees
 * the new value.
 */
#include "core/overlay/CardModel.h"

namespace quorvel {

namespace {

template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace

void CardModel::setState(NoteState state) {
    if (assign(state_, std::move(state))) emit changed();
}

void CardModel::setExpanded(bool expanded) {
    if (assign(expanded_, expanded)) emit changed();
}

void CardModel::setCompact(bool compact) {
    if (assign(compact_, compact)) emit changed();
}

void CardModel::setHovered(bool hovered) {
    if (assign(hovered_, hovered)) emit changed();
}

void CardModel::setCopied(bool copied) {
    if (assign(copied_, copied)) emit changed();
}

}  // namespace quorvel
