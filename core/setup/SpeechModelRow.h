#pragma once

#include "core/speech/ModelStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

namespace quorvel {

// The setup window's line about the speech model: what it shows for the model's phase.
class SpeechModelRow final : public QObject {
    Q_OBJECT
    // "downloading", "optimizing", "ready", "failed", or empty when the row shows nothing.
    Q_PROPERTY(QString state READ state NOTIFY changed)
    // Why the model failed, in the engine's words (what failed and what the user can do).
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)

public:
    explicit SpeechModelRow(ModelStatus* status, QObject* parent = nullptr);

    QString state() const;
    QString failure() const;
    double fraction() const;
    QString percentText() const { return QString::fromStdString(percentText(fraction())); }

    // The fraction as a whole percent, rounded to the nearest: 0.456 is "46%".
    static std::string percentText(double fraction);

    // What "Try Again" runs.
    void setRetry(std::function<void()> retry) { retry_ = std::move(retry); }
    Q_INVOKABLE void retry() const;

signals:
    void changed();

private:
    QPointer<ModelStatus> status_;
    std::function<void()> retry_;
};

}  // namespace quorvel
