/*
 * Serves a list of index rows to a Qt view, asking its two callbacks for the note and its state
 * whenever data() is called instead of storing them. setNotes replaces the rows, while state and
 * selection changes only announce the roles they touch. The selection is held as index row
 * numbers, not list positions, so it follows the notes when the list shifts.
 */
#include "core/voicenotes/VoiceNotesModel.h"

#include "core/overlay/CardText.h"
#include "core/voicenotes/SearchText.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

QString lengthText(double seconds) {
    // Rounded before it is split, so 59.6 seconds reads "1:00" and not "0:60". Negative lengths
    // become 0, and hours stay in minutes: 3725 seconds is "62:05".
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Minutes are enough to tell notes apart; the locale's short date-time formats may show seconds.
QString noteDateText(std::chrono::system_clock::time_point date) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const auto local = QDateTime::fromMSecsSinceEpoch(milliseconds);
    return QLocale().toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ") + local.toString(QStringLiteral("HH:mm"));
}

VoiceNotesModel::VoiceNotesModel(NoteSource notes, StateSource states, QObject* parent)
    : QAbstractListModel(parent), notes_(std::move(notes)), states_(std::move(states)) {}

void VoiceNotesModel::setNotes(std::vector<std::int64_t> rows, std::vector<std::string> terms) {
    if (rows == rows_) {
        // The rows stay where they are, and so do the list's position and current row.
        terms_ = std::move(terms);
        // Names no roles, so all are read again: new terms change the marks. An empty list has no
        // first or last index to send.
        if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
        return;
    }
    const int before = count();
    const auto selectedBefore = selected_.size();
    beginResetModel();
    rows_ = std::move(rows);
    terms_ = std::move(terms);
    std::set<std::int64_t> kept;
    // Drops selected notes that are no longer listed: with 7 and 9 selected, new rows 9 and 12
    // leave only 9.
    for (const auto row : rows_) {
        if (selected_.contains(row)) kept.insert(row);
    }
    selected_ = std::move(kept);
    endResetModel();
    if (count() != before) emit countChanged();
    // Comparing sizes is enough, since the kept set is a subset of the old one. Both signals wait
    // for the reset to end, so that their receivers read the finished list.
    if (selected_.size() != selectedBefore) emit selectionChanged();
}

void VoiceNotesModel::statesChanged() {
    if (rows_.empty()) return;
    // Only these three roles depend on a note's state.
    emit dataChanged(index(0), index(count() - 1), {stateRole, stateKindRole, transcriptRole});
}

std::optional<IndexedNote> VoiceNotesModel::note(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return notes_(rows_[static_cast<size_t>(row)]);
}

int VoiceNotesModel::rowOf(std::int64_t indexRow) const {
    const auto found = std::find(rows_.begin(), rows_.end(), indexRow);
    return found == rows_.end() ? -1 : static_cast<int>(found - rows_.begin());
}

NoteState VoiceNotesModel::state(int row) const {
    const auto found = note(row);
    // A row with no note counts as queued, so callers looking for finished transcripts pass over
    // it.
    return found ? states_(*found) : NoteState::queued();
}

std::vector<int> VoiceNotesModel::selectedOr(int row) const {
    std::vector<int> rows;
    // Walks the list and not the set, which is sorted by index row, to give list order; it stops
    // once every selected row is found.
    for (int at = 0; at < count() && rows.size() < selected_.size(); ++at) {
        if (selected_.contains(rows_[static_cast<size_t>(at)])) rows.push_back(at);
    }
    if (rows.empty() && row >= 0 && row < count()) rows.push_back(row);
    return rows;
}

void VoiceNotesModel::toggleSelected(int row) {
    if (row < 0 || row >= count()) return;
    const auto indexRow = rows_[static_cast<size_t>(row)];
    // erase returns 0 if the row was not selected, and then it is added.
    if (!selected_.erase(indexRow)) selected_.insert(indexRow);
    emit dataChanged(index(row), index(row), {selectedRole});
    emit selectionChanged();
}

void VoiceNotesModel::selectRange(int anchor, int row) {
    if (anchor < 0 || row < 0 || anchor >= count() || row >= count()) return;
    selected_.clear();
    // Works in both directions: anchor 5 and row 2 select rows 2 to 5.
    for (int at = std::min(anchor, row); at <= std::max(anchor, row); ++at) selected_.insert(rows_[static_cast<size_t>(at)]);
    selectionRolesChanged();
}

void VoiceNotesModel::clearSelection() {
    if (selected_.empty()) return;
    selected_.clear();
    selectionRolesChanged();
}

void VoiceNotesModel::selectionRolesChanged() {
    // Covers the whole list, because rows that just lost their selection may be anywhere in it.
    if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1), {selectedRole});
    emit selectionChanged();
}

// A flat list: rows have no children, so a valid parent gives 0.
int VoiceNotesModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant VoiceNotesModel::data(const QModelIndex& index, int role) const {
    const auto found = note(index.row());
    if (!found) return {};
    switch (role) {
        case chatRole: return found->chat.empty() ? QStringLiteral("Unknown chat") : QString::fromStdString(found->chat);
        case sideRole: return found->fromMe ? QStringLiteral("Sent") : QStringLiteral("Received");
        case dateRole: return noteDateText(found->date);
        case lengthRole: return found->duration > 0 ? lengthText(found->duration) : QString();
        case stateRole: return QString::fromStdString(cardTitle(states_(*found)));
        case stateKindRole: return cardKindName(states_(*found).kind());
        case transcriptRole: {
            const auto state = states_(*found);
            // Both results below are escaped, as the view receives rich text. A finished note with
            // an empty transcript takes the second, unmarked form.
            const auto text = cardText(state, true);
            // Only a transcript's own words are marked; the other states' words are the card's.
            return state.kind() == NoteState::Kind::done && !state.text().empty() ? markedText(text, terms_)
                                                                                 : QString::fromStdString(text).toHtmlEscaped();
        }
        case selectedRole: return selected_.contains(found->row);
        default: return {};
    }
}

QHash<int, QByteArray> VoiceNotesModel::roleNames() const {
    // These names are the ones QML delegates bind to, so renaming one here breaks its bindings.
    return {{chatRole, "chat"},         {sideRole, "side"},     {dateRole, "date"},
            {lengthRole, "length"},     {stateRole, "state"},   {stateKindRole, "stateKind"},
            {transcriptRole, "transcript"}, {selectedRole, "selected"}};
}

}  // namespace quorvel
