/*
 * A window that lists captured traffic lines and lets the user pause, clear, filter, copy and save
 * them. The collector hands over batches through its sink to Receive, which either appends them to
 * the model or, while paused, holds them until the pause ends. Checkboxes build a group mask for
 * the model's filter, and copy and save both take their text from the model's RowsText. The
 * delegate lays out each cell's text once and keeps it in a cache.
 */
#include "ufTrafficMonitor.h"

#include "u_Helpers.h"
#include "u_TrafficCollector.h"
#include "u_UiHelpers.h"

#include <QApplication>
#include <QCache>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// Every new line moves all rows of a view that follows the end, so the whole
// view repaints several times a second: the cells' texts are laid out once
// and kept (QStaticText), instead of being shaped again on every paint.
class TLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool selected = option.state & QStyle::State_Selected;
        if (selected) p->fillRect(option.rect, option.palette.highlight());
        const quint64 key = index.data(TTrafficModel::LineIdRole).toULongLong() * TTrafficModel::colCount +
                            quint64(index.column());
        QStaticText* text = cache_.object(key);
        if (!text) {
            text = new QStaticText(index.data(Qt::DisplayRole).toString());
            text->setTextFormat(Qt::PlainText);
            text->setPerformanceHint(QStaticText::AggressiveCaching);
            text->prepare(QTransform(), option.font);
            // The cache takes ownership of the text at the default cost of 1, so at most 4000
            // cells stay prepared and older entries are dropped past that.
            cache_.insert(key, text);
        }
        const QVariant fore = index.data(Qt::ForegroundRole);
        p->save();
        p->setClipRect(option.rect);
        p->setFont(option.font);
        // The selection colour wins, then the model's foreground brush, then the palette's normal
        // text colour.
        p->setPen(selected                    ? option.palette.color(QPalette::HighlightedText)
                  : fore.canConvert<QBrush>() ? fore.value<QBrush>().color()
                                              : option.palette.color(QPalette::Text));
        // A 3-pixel margin on each side, with the text centred vertically by its prepared height.
        const QRect r = option.rect.adjusted(3, 0, -3, 0);
        p->drawStaticText(QPointF(r.left(), r.top() + (r.height() - text->size().height()) / 2), *text);
        // Restoring undoes the clip, font and pen, so the next cell starts from the painter's
        // earlier state.
        p->restore();
    }

private:
    // Some screens of cells; the texts of a line never change.
    mutable QCache<quint64, QStaticText> cache_{4000};
};
} // namespace

TfTrafficMonitor::TfTrafficMonitor(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("fTrafficMonitor"));
    setWindowTitle(QStringLiteral("Monitor komunikace"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(980, 520);

    // The model is created before the collector, because its sink calls Receive, which appends to
    // the model.
    model_ = std::make_unique<TTrafficModel>(TrafficTickUs(), QDateTime::currentMSecsSinceEpoch());
    collector_ = TTrafficCollector::Create();
    // The lambda captures this, so the destructor clears the sink before the window goes away.
    collector_->SetSink([this](std::vector<TTrafficLine>&& lines) { Receive(std::move(lines)); });

    auto make = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    btnPause = make("btnPause", QStringLiteral("Pozastavit"));
    btnPause->setCheckable(true);
    btnClear = make("btnClear", QStringLiteral("Vymazat"));
    btnCopy = make("btnCopy", QStringLiteral("Kopírovat"));
    btnSave = make("btnSave", QStringLiteral("Uložit ..."));
    auto check = [this](const char* name, const QString& text) {
        auto* c = new QCheckBox(text, this);
        c->setObjectName(QString::fromLatin1(name));
        c->setChecked(true);
        connect(c, &QCheckBox::toggled, this, &TfTrafficMonitor::FilterChanged);
        return c;
    };
    cbRequests = check("cbRequests", QStringLiteral("Požadavky"));
    cbAnswers = check("cbAnswers", QStringLiteral("Odpovědi"));
    cbAutoMessages = check("cbAutoMessages", QStringLiteral("Automatické zprávy"));
    cbFaults = check("cbFaults", QStringLiteral("Chyby"));
    lblCount = new QLabel(this);
    lblCount->setObjectName(QStringLiteral("lblCount"));

    tvLines = new QTableView(this);
    tvLines->setObjectName(QStringLiteral("tvLines"));
    tvLines->setModel(model_.get());
    tvLines->setItemDelegate(new TLineDelegate(tvLines));
    tvLines->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvLines->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvLines->setWordWrap(false);
    tvLines->setShowGrid(false);
    tvLines->verticalHeader()->hide();
    // Fixed row heights: the view never measures 100 000 rows.
    tvLines->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Font height plus 4 pixels, measured once here, serves as the fixed row height.
    tvLines->verticalHeader()->setDefaultSectionSize(tvLines->fontMetrics().height() + 4);
    QHeaderView* h = tvLines->horizontalHeader();
    h->setSectionResizeMode(QHeaderView::Interactive);
    h->setStretchLastSection(true);
    // Only the first six columns get a starting width, and the last column stretches to fill the
    // view.
    const int widths[] = {80, 40, 55, 55, 90, 380};
    for (int c = 0; c < int(std::size(widths)); ++c)
        tvLines->setColumnWidth(c, widths[c]);
    // The style hint makes Qt choose another fixed-pitch font when this family is missing.
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(font().pointSize());
    tvLines->setFont(mono);

    auto* bar = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(btnPause), static_cast<QWidget*>(btnClear)})
        bar->addWidget(w);
    bar->addSpacing(12);
    for (QWidget* w : {cbRequests, cbAnswers, cbAutoMessages, cbFaults})
        bar->addWidget(w);
    bar->addStretch();
    bar->addWidget(lblCount);
    bar->addSpacing(12);
    bar->addWidget(btnCopy);
    bar->addWidget(btnSave);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(tvLines);

    connect(btnPause, &QPushButton::toggled, this, &TfTrafficMonitor::PauseClick);
    connect(btnClear, &QPushButton::clicked, this, &TfTrafficMonitor::ClearClick);
    connect(btnCopy, &QPushButton::clicked, this, &TfTrafficMonitor::CopyClick);
    connect(btnSave, &QPushButton::clicked, this, &TfTrafficMonitor::SaveClick);
    auto* copyKey = new QShortcut(QKeySequence::Copy, tvLines);
    // With a widget context, the copy key works only while the table has focus.
    copyKey->setContext(Qt::WidgetShortcut);
    connect(copyKey, &QShortcut::activated, this, &TfTrafficMonitor::CopyClick);
    // Sets the label to the model's starting row count before the first batch arrives.
    UpdateCount();
}

TfTrafficMonitor::~TfTrafficMonitor() {
    // Batches still on their way find no window.
    collector_->SetSink({});
}

void TfTrafficMonitor::closeEvent(QCloseEvent* e) {
    // The callback runs before the base class accepts the close, and then WA_DeleteOnClose deletes
    // the window.
    if (onClose_) onClose_();
    QWidget::closeEvent(e);
}

// Callers that produce traffic report it through this interface, which is the same collector that
// feeds Receive.
std::shared_ptr<ITrafficObserver> TfTrafficMonitor::Observer() const {
    return collector_;
}

void TfTrafficMonitor::FlushNow() {
    collector_->Flush();
}

void TfTrafficMonitor::Receive(std::vector<TTrafficLine>&& lines) {
    if (btnPause->isChecked()) {
        // Held, not shown: the rows stay still while the user reads them.
        std::move(lines.begin(), lines.end(), std::back_inserter(held_));
        // Held lines are capped at the model's capacity by dropping the oldest: with capacity N,
        // N−2 held lines plus a batch of 5 drop the first 3.
        if (held_.size() > TTrafficModel::kCapacity)
            held_.erase(held_.begin(), held_.begin() + qsizetype(held_.size() - TTrafficModel::kCapacity));
        UpdateCount();
        return;
    }
    QScrollBar* bar = tvLines->verticalScrollBar();
    // Whether the view was at the end is read before the append, because appending raises the
    // scroll bar's maximum.
    const bool atEnd = bar->value() >= bar->maximum();
    model_->Append(std::move(lines));
    if (atEnd) tvLines->scrollToBottom();
    UpdateCount();
}

void TfTrafficMonitor::PauseClick(bool paused) {
    // Calling setChecked re-emits toggled with the same value, which re-enters this method
    // harmlessly; the check lets code call it directly.
    if (btnPause->isChecked() != paused) btnPause->setChecked(paused);
    btnPause->setText(paused ? QStringLiteral("Pokračovat") : QStringLiteral("Pozastavit"));
    // When resuming, held_ is swapped out first, so held_ is empty before Receive runs, and with
    // the button unchecked Receive takes the append path.
    if (paused || held_.empty()) return;
    std::vector<TTrafficLine> lines;
    lines.swap(held_);
    Receive(std::move(lines));
}

void TfTrafficMonitor::ClearClick() {
    model_->Clear();
    held_.clear();
    UpdateCount();
}

void TfTrafficMonitor::FilterChanged() {
    // Unchecking every box gives a mask of 0.
    uint8_t groups = 0;
    if (cbRequests->isChecked()) groups |= tgRequests;
    if (cbAnswers->isChecked()) groups |= tgAnswers;
    if (cbAutoMessages->isChecked()) groups |= tgAutoMessages;
    if (cbFaults->isChecked()) groups |= tgFaults;
    model_->SetFilter(groups);
    UpdateCount();
}

void TfTrafficMonitor::UpdateCount() {
    QString text = QStringLiteral("%1 řádků").arg(model_->rowCount());
    // The number of held lines is shown only while some are waiting.
    if (!held_.empty()) text += QStringLiteral(" (%1 čeká)").arg(held_.size());
    lblCount->setText(text);
}

QString TfTrafficMonitor::SelectedText() const {
    QList<int> rows;
    for (const QModelIndex& i : tvLines->selectionModel()->selectedRows())
        rows << i.row();
    // Selected rows come back in selection order, and sorting them makes the copied text follow
    // the order on screen.
    std::sort(rows.begin(), rows.end());
    return model_->RowsText(rows);
}

void TfTrafficMonitor::CopyClick() {
    const QString text = SelectedText();
    // An empty selection leaves the clipboard untouched.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

// Writes the header and then every row the model currently reports; it returns false with the
// reason from ReplaceFileWhole when the write fails.
bool TfTrafficMonitor::SaveTo(const QString& fileName, QString* reason) {
    QList<int> rows;
    rows.reserve(model_->rowCount());
    for (int r = 0; r < model_->rowCount(); ++r)
        rows << r;
    QString text = TrafficHeaderText() + QLatin1Char('\n');
    if (!rows.isEmpty()) text += model_->RowsText(rows) + QLatin1Char('\n');
    return ReplaceFileWhole(fileName, text.toUtf8(), reason);
}

void TfTrafficMonitor::SaveClick() {
    // exec runs a nested event loop in which the window can close and delete itself, taking its
    // child dialog with it, so both are guarded before any use afterwards.
    QPointer<TfTrafficMonitor> self(this);
    QPointer<QFileDialog> sd = new QFileDialog(this);
    sd->setObjectName(QStringLiteral("SD"));
    sd->setWindowTitle(QStringLiteral("Uložit komunikaci"));
    sd->setOption(QFileDialog::DontUseNativeDialog);
    sd->setAcceptMode(QFileDialog::AcceptSave);
    sd->setFileMode(QFileDialog::AnyFile);
    sd->setDefaultSuffix(QStringLiteral("txt"));
    sd->setNameFilter(QStringLiteral("Text (*.txt)"));
    sd->selectFile(QStringLiteral("komunikace.txt"));
    const bool accepted = sd->exec() == QDialog::Accepted;
    if (!self || !sd) return;
    // The chosen paths are copied before the dialog is deleted.
    const QStringList chosen = sd->selectedFiles();
    delete sd;
    if (!accepted || chosen.isEmpty()) return;
    QString reason;
    // The error message names the chosen file and the reason the write failed.
    if (!SaveTo(chosen.first(), &reason))
        MsgBoxError(QStringLiteral("Komunikaci nelze uložit (%1).\r\n%2").arg(chosen.first(), reason), {},
                    this);
}
