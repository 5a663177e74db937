#pragma once
// The lines of the traffic monitor: a ring of the last kCapacity lines and,
// over it, the rows that pass the filter. Texts are made only for the rows a
// view asks for, so a full ring costs its lines' bytes and no more.

#include "u_FrameText.h"

#include <QAbstractTableModel>
#include <deque>
#include <vector>

class TTrafficModel : public QAbstractTableModel {
public:
    static constexpr size_t kCapacity = 100000;
    enum TColumn {
        colTime,
        colDirection,
        colAddress,
        colSignature,
        colInstruction,
        colMeaning,
        colBytes,
        colCount
    };
    // A number of the row's line that no other line ever has (qulonglong).
    static constexpr int LineIdRole = Qt::UserRole;

    // originUs: the steady time the times count from; originWallMs: the wall
    // clock at that moment (the tooltips' time of day).
    TTrafficModel(int64_t originUs, int64_t originWallMs, QObject* parent = nullptr);

    void Append(std::vector<TTrafficLine>&& lines);
    void Clear();
    // TTrafficGroup bits of the rows shown.
    void SetFilter(uint8_t groups);
    uint8_t Filter() const { return filter_; }

    // Lines held (shown or not).
    size_t LineCount() const { return ring_.size(); }
    const TTrafficLine& Row(int row) const;
    // Rows as text, one line each, in row order.
    QString RowsText(const QList<int>& rows) const;
    int64_t OriginUs() const { return originUs_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    bool Passes(const TTrafficLine& line) const { return (TrafficGroupOf(line.kind) & filter_) != 0; }
    // The texts of one row; a view paints a row's cells one after the other.
    const TTrafficColumns& Columns(int row) const;

    const int64_t originUs_, originWallMs_;
    std::deque<TTrafficLine> ring_;
    uint64_t firstSeq_ = 0;      // sequence number of ring_.front()
    std::deque<uint64_t> shown_; // sequence numbers of the rows, ascending
    uint8_t filter_ = tgAll;
    mutable uint64_t cachedSeq_ = UINT64_MAX; // whose texts cached_ holds
    mutable TTrafficColumns cached_;
};
