#pragma once

#include "core/speech/NoteState.h"
#include "core/voicenotes/NoteIndex.h"

#include <QAbstractListModel>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// A note's date as the window shows it: the local day and time to the minute.
QString noteDateText(std::chrono::system_clock::time_point date);

// The rows of the voice-notes window: the notes a search found, newest first, each with the state
// its card would show, and which of them are selected. States are asked for as rows are drawn, so
// a list of 100,000 notes costs only the rows on screen. Main thread only.
class VoiceNotesModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionChanged)

public:
    enum Role { chatRole = Qt::UserRole + 1, sideRole, dateRole, lengthRole, stateRole, stateKindRole, transcriptRole, selectedRole };

    using StateSource = std::function<NoteState(const IndexedNote&)>;

    explicit VoiceNotesModel(StateSource states, QObject* parent = nullptr);

    // New rows and the words to mark in them; the selection keeps the notes still among them. The
    // same notes in the same order only change in place.
    void setNotes(std::vector<IndexedNote> notes, std::vector<std::string> terms);
    // The states may have changed: the rows on screen ask again.
    void statesChanged();

    int count() const { return static_cast<int>(notes_.size()); }
    const IndexedNote* note(int row) const;
    NoteState state(int row) const;
    // The selected rows in the list's order, or the given row when none is selected.
    std::vector<int> selectedOr(int row) const;
    int selectionCount() const { return static_cast<int>(selected_.size()); }

    Q_INVOKABLE void toggleSelected(int row);
    // Selects the rows from `anchor` to `row`, both included, and nothing else.
    Q_INVOKABLE void selectRange(int anchor, int row);
    Q_INVOKABLE void clearSelection();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void selectionChanged();

private:
    void selectionRolesChanged();

    StateSource states_;
    std::vector<IndexedNote> notes_;
    std::vector<std::string> terms_;
    std::set<std::string> selected_;
};

}  // namespace quorvel
