/*
 * Holds monitor lines in a deque ring capped at kCapacity and keeps, in shown_, the sequence
 * numbers of the lines that pass the group filter. A row is a position in shown_, and Row maps it
 * back to its line through firstSeq_. Append trims the oldest lines and their rows before adding,
 * SetFilter rebuilds shown_ from the ring, and Clear empties both while advancing firstSeq_. Cell
 * texts are built lazily, one row at a time, in a single-entry cache.
 */
#include "u_TrafficModel.h"

#include <QBrush>
#include <QDateTime>
#include <QStringList>

TTrafficModel::TTrafficModel(int64_t originUs, int64_t originWallMs, QObject* parent)
    : QAbstractTableModel(parent), originUs_(originUs), originWallMs_(originWallMs) {}

void TTrafficModel::Append(std::vector<TTrafficLine>&& lines) {
    if (lines.empty()) return;
    // More than the ring holds at once: only the newest count.
    const size_t first = lines.size() > kCapacity ? lines.size() - kCapacity : 0;
    const size_t incoming = lines.size() - first;
    // Example: with 99,990 lines held from firstSeq_ 500 and 20 incoming, overflow is 10, rows
    // below sequence 510 are removed, and the new lines get sequences from 100,490, where the old
    // ones ended.
    const size_t overflow = ring_.size() + incoming > kCapacity ? ring_.size() + incoming - kCapacity : 0;
    if (overflow > 0) {
        const uint64_t dropBelow = firstSeq_ + overflow;
        size_t rows = 0;
        // shown_ is ascending, so the rows to drop are always a prefix of it.
        while (rows < shown_.size() && shown_[rows] < dropBelow)
            ++rows;
        if (rows > 0) beginRemoveRows({}, 0, int(rows) - 1);
        ring_.erase(ring_.begin(), ring_.begin() + qsizetype(overflow));
        shown_.erase(shown_.begin(), shown_.begin() + qsizetype(rows));
        firstSeq_ = dropBelow;
        if (rows > 0) endRemoveRows();
    }
    const uint64_t seq = firstSeq_ + ring_.size();
    std::vector<uint64_t> added;
    for (size_t i = first; i < lines.size(); ++i)
        if (Passes(lines[i])) added.push_back(seq + (i - first));
    // The sequences are gathered before the insert is announced, so the range passed to
    // beginInsertRows matches the rows actually appended.
    if (!added.empty()) beginInsertRows({}, int(shown_.size()), int(shown_.size() + added.size()) - 1);
    for (size_t i = first; i < lines.size(); ++i)
        ring_.push_back(std::move(lines[i]));
    shown_.insert(shown_.end(), added.begin(), added.end());
    if (!added.empty()) endInsertRows();
}

void TTrafficModel::Clear() {
    beginResetModel();
    // Advancing firstSeq_ past the cleared lines keeps sequence numbers unique, so LineIdRole
    // values and the cached row texts never match a later line.
    firstSeq_ += ring_.size();
    ring_.clear();
    shown_.clear();
    endResetModel();
}

void TTrafficModel::SetFilter(uint8_t groups) {
    if (groups == filter_) return;
    beginResetModel();
    filter_ = groups;
    shown_.clear();
    for (size_t i = 0; i < ring_.size(); ++i)
        if (Passes(ring_[i])) shown_.push_back(firstSeq_ + i);
    endResetModel();
}

const TTrafficLine& TTrafficModel::Row(int row) const {
    // No bounds check here: row must be in 0..rowCount()-1.
    return ring_[size_t(shown_[size_t(row)] - firstSeq_)];
}

QString TTrafficModel::RowsText(const QList<int>& rows) const {
    QStringList out;
    for (int r : rows)
        if (r >= 0 && r < rowCount()) out << TrafficLineText(Row(r), originUs_);
    return out.join(QLatin1Char('\n'));
}

const TTrafficColumns& TTrafficModel::Columns(int row) const {
    const uint64_t seq = shown_[size_t(row)];
    // Keyed by sequence rather than by row, since rows shift when old lines are dropped or the
    // filter changes.
    if (seq != cachedSeq_) {
        cached_ = TrafficColumns(Row(row));
        cachedSeq_ = seq;
    }
    return cached_;
}

int TTrafficModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(shown_.size());
}

int TTrafficModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

QVariant TTrafficModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TTrafficLine& line = Row(index.row());
    switch (role) {
    case Qt::DisplayRole: {
        if (index.column() == colTime) return TrafficTimeText(line, originUs_);
        const TTrafficColumns& c = Columns(index.row());
        switch (index.column()) {
        case colDirection:
            return c.direction;
        case colAddress:
            return c.address;
        case colSignature:
            return c.signature;
        case colInstruction:
            return c.instruction;
        case colMeaning:
            return c.meaning;
        case colBytes:
            return c.hex;
        default:
            return {};
        }
    }
    case LineIdRole:
        return qulonglong(shown_[size_t(index.row())]);
    case Qt::ForegroundRole:
        if (IsTrafficFault(line.kind)) return QBrush(QColor(200, 0, 0));
        return {};
    case Qt::ToolTipRole:
        if (index.column() == colTime)
            return QDateTime::fromMSecsSinceEpoch(originWallMs_ + (line.tickUs - originUs_) / 1000)
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        if (index.column() == colMeaning) return Columns(index.row()).meaning;
        return {};
    default:
        return {};
    }
}

QVariant TTrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Titles in Czech, indexed by TColumn.
    static const char* const kTitles[] = {"Čas [ms]",  "Směr",   "Adresa", "Podpis",
                                          "Instrukce", "Význam", "Bajty"};
    return section >= 0 && section < colCount ? QString::fromUtf8(kTitles[section]) : QVariant();
}
