#pragma once

#include "core/speech/NoteState.h"
#include "core/voicenotes/NoteIndex.h"

#include <QAbstractListModel>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// A note's date as the window shows it: the local day and time to the minute.
QString noteDateText(std::chrono::system_clock::time_point date);

// The rows of the voice-notes window: the notes a search found, newest first, each with the state
// its card would show, and which of them are selected. It holds only the index's row numbers; notes
// and states are asked for as rows are drawn, so a list of 100,000 notes costs only the rows on
// screen. Main thread only.
class VoiceNotesModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionChanged)

public:
    enum Role { chatRole = Qt::UserRole + 1, sideRole, dateRole, lengthRole, stateRole, stateKindRole, transcriptRole, selectedRole };

    using NoteSource = std::function<std::optional<IndexedNote>(std::int64_t indexRow)>;
    using StateSource = std::function<NoteState(const IndexedNote&)>;

    VoiceNotesModel(NoteSource notes, StateSource states, QObject* parent = nullptr);

    // New rows (the index's) and the words to mark in them; the selection keeps the notes still
    // among them. The same notes in the same order only change in place.
    void setNotes(std::vector<std::int64_t> rows, std::vector<std::string> terms);
    // The states may have changed: the rows on screen ask again.
    void statesChanged();

    int count() const { return static_cast<int>(rows_.size()); }
    std::optional<IndexedNote> note(int row) const;
    // The list's row of the index's row, -1 when it is not listed.
    int rowOf(std::int64_t indexRow) const;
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

    NoteSource notes_;
    StateSource states_;
    std::vector<std::int64_t> rows_;
    std::vector<std::string> terms_;
    std::set<std::int64_t> selected_;
};

}  // namespace quorvel
