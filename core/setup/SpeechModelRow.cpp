/*
 * Translates the model's phase into what the setup window's row displays. Nothing is cached:
 * phaseChanged is passed on as changed(), and the getters read the status again. The status is
 * held weakly, so once it is destroyed they give empty text or 0.
 */
#include "core/setup/SpeechModelRow.h"

#include <cmath>

namespace quorvel {

SpeechModelRow::SpeechModelRow(ModelStatus* status, QObject* parent) : QObject(parent), status_(status) {
    connect(status, &ModelStatus::phaseChanged, this, &SpeechModelRow::changed);
}

QString SpeechModelRow::state() const {
    if (!status_) return {};
    switch (status_->phase().kind()) {
        case ModelPhase::Kind::downloading: return QStringLiteral("downloading");
        case ModelPhase::Kind::optimizing: return QStringLiteral("optimizing");
        case ModelPhase::Kind::ready: return QStringLiteral("ready");
        // A first run whose model cannot be had would otherwise wait in silence.
        case ModelPhase::Kind::failed: return QStringLiteral("failed");
        case ModelPhase::Kind::idle:
        case ModelPhase::Kind::loading: return {};
    }
    return {};
}

QString SpeechModelRow::failure() const {
    if (!status_ || status_->phase().kind() != ModelPhase::Kind::failed) return {};
    return QString::fromStdString(status_->phase().message());
}

// Does nothing until setRetry() has supplied an action; calling an empty std::function would
// throw.
void SpeechModelRow::retry() const {
    if (retry_) retry_();
}

double SpeechModelRow::fraction() const {
    if (!status_ || status_->phase().kind() != ModelPhase::Kind::downloading) return 0;
    return status_->phase().progress();
}

// Halves round away from zero, so 0.125 gives "13%"; values are not clamped, so 1.2 gives "120%".
std::string SpeechModelRow::percentText(double fraction) {
    return std::to_string(static_cast<long long>(std::lround(fraction * 100))) + "%";
}

}  // namespace quorvel
