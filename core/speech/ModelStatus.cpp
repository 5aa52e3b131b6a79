/*
 * Words the model phase for the window, the menu and the cards, and holds the current phase for
 * observers. A phase given to update() is first compared with the stored one; only a change worth
 * showing is stored, signalled and passed to onPhaseChange, in that order.
 */
#include "core/speech/ModelStatus.h"

#include <cmath>

namespace quorvel {

namespace {

std::string roundedPercent(double progress) { return std::to_string(static_cast<long long>(std::round(progress * 100))); }

long long truncatedPercent(double progress) { return static_cast<long long>(std::trunc(progress * 100)); }

}  // namespace

std::optional<std::string> ModelPhase::label() const {
    switch (kind_) {
        case Kind::downloading: return "Downloading speech model\u2026 " + roundedPercent(progress_) + "%";
        case Kind::optimizing: return std::string("Optimizing speech model (first run takes a minute)\u2026");
        case Kind::loading: return std::string("Loading speech model\u2026");
        case Kind::failed: return "Speech model failed: " + message_;
        case Kind::idle:
        case Kind::ready: return std::nullopt;
    }
    return std::nullopt;
}

std::string ModelPhase::cardLabel() const {
    switch (kind_) {
        case Kind::downloading: return "Downloading speech model (" + roundedPercent(progress_) + "%)\u2026";
        case Kind::optimizing: return "Optimizing speech model (first run only)\u2026";
        // Idle, ready and failed read as loading here too; only label() carries the failure
        // message.
        default: return "Loading speech model\u2026";
    }
}

ModelStatus::ModelStatus(QObject* parent) : QObject(parent) {}

void ModelStatus::update(const ModelPhase& phase) {
    if (phase_.kind() == ModelPhase::Kind::downloading && phase.kind() == ModelPhase::Kind::downloading) {
        // Measured against the last stored progress, not the last received: after 0.451, 0.459 is
        // dropped because both truncate to 45, and 0.461 gets through as 46.
        if (truncatedPercent(phase_.progress()) == truncatedPercent(phase.progress())) return;
    } else if (phase_ == phase) {
        return;
    }
    phase_ = phase;
    emit phaseChanged();
    if (onPhaseChange) onPhaseChange();
}

QString ModelStatus::labelText() const { return QString::fromStdString(phase_.label().value_or("")); }

QString ModelStatus::cardLabelText() const { return QString::fromStdString(phase_.cardLabel()); }

}  // namespace quorvel
