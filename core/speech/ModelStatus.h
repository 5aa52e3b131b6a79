#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace quorvel {

// Where getting the speech model ready stands.
class ModelPhase {
public:
    enum class Kind { idle, downloading, optimizing, loading, ready, failed };

    static ModelPhase idle() { return ModelPhase(Kind::idle); }
    static ModelPhase downloading(double progress) { return ModelPhase(Kind::downloading, progress); }
    static ModelPhase optimizing() { return ModelPhase(Kind::optimizing); }
    static ModelPhase loading() { return ModelPhase(Kind::loading); }
    static ModelPhase ready() { return ModelPhase(Kind::ready); }
    static ModelPhase failed(std::string message) { return ModelPhase(Kind::failed, 0, std::move(message)); }

    Kind kind() const { return kind_; }
    double progress() const { return progress_; }
    const std::string& message() const { return message_; }

    // The status menu's and setup window's line; absent when there is nothing to say.
    std::optional<std::string> label() const;
    // What a card shows while its note waits for the model.
    std::string cardLabel() const;

    bool operator==(const ModelPhase&) const = default;

private:
    explicit ModelPhase(Kind kind, double progress = 0, std::string message = {})
        : kind_(kind), progress_(progress), message_(std::move(message)) {}

    Kind kind_;
    double progress_;
    std::string message_;
};

// The process's one observable model phase. Main thread only; the transcriber posts its changes here.
class ModelStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ labelText NOTIFY phaseChanged)
    Q_PROPERTY(QString cardLabel READ cardLabelText NOTIFY phaseChanged)

public:
    explicit ModelStatus(QObject* parent = nullptr);

    const ModelPhase& phase() const { return phase_; }

    // Stores `phase` unless it says nothing new (download progress counts in whole percents), then
    // notifies observers and calls onPhaseChange.
    void update(const ModelPhase& phase);

    std::function<void()> onPhaseChange;

    QString labelText() const;
    QString cardLabelText() const;

signals:
    void phaseChanged();

private:
    ModelPhase phase_ = ModelPhase::idle();
};

}  // namespace quorvel
