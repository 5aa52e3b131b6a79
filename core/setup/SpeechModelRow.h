#pragma once

#include "core/speech/ModelStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

namespace quorvel {

// The setup window's line about the speech model: what it shows for the model's phase.
class SpeechModelRow final : public QObject {
    Q_OBJECT
    // "downloading", "optimizing", "ready", or empty when the row shows nothing.
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)

public:
    explicit SpeechModelRow(ModelStatus* status, QObject* parent = nullptr);

    QString state() const;
    double fraction() const;
    QString percentText() const { return QString::fromStdString(percentText(fraction())); }

    // The fraction as a whole percent, rounded to the nearest: 0.456 is "46%".
    static std::string percentText(double fraction);

signals:
    void changed();

private:
    QPointer<ModelStatus> status_;
};

}  // namespace quorvel
