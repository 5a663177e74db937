/*
 * Owns the input and output panel widgets that panelClass_ makes inside the container parent_,
 * passes list-wide settings and per-index values to them, and lays them out side by side: input
 * columns on the left, output columns to their right. SetCount creates the panels hidden; names,
 * ShowAll or FinishLoad decide visibility, and Rearrange places them for the area given by
 * SetArea. Bulk changes go through BeginUpdate and EndUpdate, which may hide the container, keep
 * the scroll position and place the corner holder; panel clicks reach onAction_ through
 * PanelAction.
 */
#include "u_RPanelList.h"

#include "u_UiHelpers.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>

TRPanelList::TRPanelList(QWidget* parent) : parent_(parent) {}

TRPanelList::~TRPanelList() {
    ClearPanels();
}

// Out-of-range indices and panels already destroyed both give null, which the per-index setters
// below silently skip.
TfrmRPanelBase* TRPanelList::Input(int i) const {
    return i >= 0 && i < inputs_.size() ? inputs_[i].data() : nullptr;
}

TfrmRPanelBase* TRPanelList::Output(int i) const {
    return i >= 0 && i < outputs_.size() ? outputs_[i].data() : nullptr;
}

void TRPanelList::ClearPanels() {
    auto drop = [this](QVector<QPointer<TfrmRPanelBase>>& list) {
        for (const QPointer<TfrmRPanelBase>& p : list) {
            if (!p) continue;
            // dispatching_ is non-zero while onAction_ runs; deleting the clicking panel then
            // would free an object still inside its own call, so it is cut off, hidden and deleted
            // later.
            if (dispatching_ > 0) {
                // The panel may be the one whose click is being delivered right now.
                p->SetOnAction({});
                p->hide();
                p->deleteLater();
            } else {
                delete p.data();
            }
        }
        list.clear();
    };
    drop(inputs_);
    drop(outputs_);
}

TfrmRPanelBase* TRPanelList::MakePanel(int index, uint8_t kind) {
    // The factory gets the container and the index; a panel it did not parent is reparented here.
    // Names count from 1, so input index 2 becomes RalvoInput_3. Each panel starts hidden and
    // takes the list's current flags.
    TfrmRPanelBase* p = panelClass_(parent_, index);
    p->setObjectName((kind == 0 ? QStringLiteral("RalvoInput_") : QStringLiteral("RalvoOutput_")) +
                     QString::number(index + 1));
    p->SetKind(kind);
    if (p->parentWidget() != parent_) p->setParent(parent_);
    p->SetHidden(true);
    p->SetShowNumber(showNumbers_);
    p->SetAutoUpdate(autoUpdate_);
    p->SetPredictClick(predictClick_);
    p->SetOnAction(TPanelActionHandler(this, &TRPanelList::PanelAction));
    p->SetFahrenheit(fahrenheit_);
    return p;
}

void TRPanelList::SetCount(int inputs, int outputs) {
    // Counts are clamped, so SetCount(-1, n) makes no inputs; without a container both lists stay
    // empty.
    inputs = std::clamp(inputs, 0, kMaxInputs);
    outputs = std::clamp(outputs, 0, kMaxOutputs);
    // BeginUpdate returns true only when it hid the container itself, so only then is it shown
    // again.
    const bool hid = BeginUpdate();
    ClearPanels();
    SetWidgetShown(inputCaption_, false);
    SetWidgetShown(outputCaption_, false);
    if (parent_) {
        inputs_.reserve(inputs);
        outputs_.reserve(outputs);
        for (int i = 0; i < inputs; ++i)
            inputs_.append(MakePanel(i, 0));
        for (int i = 0; i < outputs; ++i)
            outputs_.append(MakePanel(i, 1));
    }
    if (hid) EndUpdate();
}

void TRPanelList::SetShowNumbers(bool on) {
    // The flag is also kept for panels that MakePanel creates later.
    showNumbers_ = on;
    const bool hid = BeginUpdate();
    for (auto* list : {&inputs_, &outputs_})
        for (const auto& p : *list)
            if (p) p->SetShowNumber(on);
    if (hid) EndUpdate();
}

void TRPanelList::SetAutoUpdate(bool on) {
    autoUpdate_ = on;
    for (auto* list : {&inputs_, &outputs_})
        for (const auto& p : *list)
            if (p) p->SetAutoUpdate(on);
}

void TRPanelList::SetPredictClick(bool on) {
    predictClick_ = on;
    for (auto* list : {&inputs_, &outputs_})
        for (const auto& p : *list)
            if (p) p->SetPredictClick(on);
}

void TRPanelList::SetFahrenheit(bool on) {
    fahrenheit_ = on;
    for (auto* list : {&inputs_, &outputs_})
        for (const auto& p : *list)
            if (p) p->SetFahrenheit(on);
}

void TRPanelList::SetTopOffset(int value) {
    topOffset_ = value;
    // Rearrange keeps the container's current y, so this offset survives later layouts.
    if (parent_ && parent_->y() != value) parent_->move(parent_->x(), value);
}

void TRPanelList::SetArea(int width, int height) {
    areaWidth_ = width;
    areaHeight_ = height;
    Rearrange();
}

void TRPanelList::ShowAll(bool inputs, bool outputs) {
    if (inputs)
        for (const auto& p : inputs_)
            if (p) p->SetHidden(false);
    if (outputs)
        for (const auto& p : outputs_)
            if (p) p->SetHidden(false);
    Rearrange();
}

int TRPanelList::VisibleInputs() const {
    return int(
        std::count_if(inputs_.begin(), inputs_.end(), [](const auto& p) { return p && !p->Hidden(); }));
}

int TRPanelList::VisibleOutputs() const {
    return int(
        std::count_if(outputs_.begin(), outputs_.end(), [](const auto& p) { return p && !p->Hidden(); }));
}

TRPanelList::TRows TRPanelList::Rows(int a, int b) const {
    const int vi = VisibleInputs(), vo = VisibleOutputs();
    TRows r;
    r.a = std::clamp(a, 0, vi);
    r.b = std::clamp(b, 0, vo);
    // Rows per side are rounded up: 7 visible inputs in 3 columns need 3 rows, 4 outputs in 2
    // columns need 2, so the grid has 3 rows. Columns beyond a side's visible count are cut to it,
    // and a side with none gets 0 columns.
    const int ra = r.a > 0 ? (vi + r.a - 1) / r.a : 0;
    const int rb = r.b > 0 ? (vo + r.b - 1) / r.b : 0;
    r.rows = std::max(ra, rb);
    return r;
}

QSize TRPanelList::PanelSize(int a, int b) const {
    const TRows r = Rows(a, b);
    if (r.rows < 1 || r.a + r.b < 1) return {0, 0};
    const QSize avail = AvailableArea();
    const int w = avail.width() - 2 * gap_, h = avail.height() - 2 * gap_;
    // The outer gaps are taken off and the rest is shared with one gap between neighbours: with
    // gap_ 4, width 1000 and 3 columns, (992 + 4) / 3 − 4 = 328.
    return {(w + gap_) / (r.a + r.b) - gap_, (h + rowGap_) / r.rows - rowGap_};
}

QSize TRPanelList::ClampedPanelSize(int a, int b) const {
    const QSize s = PanelSize(a, b);
    const int w = std::clamp(s.width(), 120, 450);
    int h = std::clamp(s.height(), 28, 90);
    // Panels are kept at least four times as wide as tall: 200 × 80 becomes 200 × 50.
    if (w < 4 * h) h = w / 4;
    return {w, h};
}

QSize TRPanelList::NeededArea(int a, int b) const {
    const TRows r = Rows(a, b);
    const QSize s = ClampedPanelSize(a, b);
    const int n = r.a + r.b;
    const int height = r.rows * s.height() + (r.rows - 1) * rowGap_ + 2 * gap_;
    // The height is never below the available height, so a height equal to it means the grid fits
    // vertically.
    return {n * s.width() + (n + 1) * gap_, std::max(AvailableArea().height(), height)};
}

void TRPanelList::ChooseColumns() {
    // A fixed grid, or a layout that matches neither branch below, keeps one column per side.
    int a = 1, b = 1;
    if (!fixedGrid_) {
        const QSize avail = AvailableArea();
        const int vi = VisibleInputs(), vo = VisibleOutputs();
        QSize best = NeededArea(1, 1);
        if (best.height() > avail.height() && best.width() <= avail.width()) {
            // Too high with one column each: the lowest grid that fits the width,
            // fewer columns on a tie.
            for (int ca = vi > 0 ? 1 : 0; ca <= std::min(vi, 10); ++ca) {
                for (int cb = vo > 0 ? 1 : 0; cb <= std::min(vo, 10); ++cb) {
                    if (ca + cb > 10) break;
                    const QSize n = NeededArea(ca, cb);
                    if (n.width() > avail.width()) continue;
                    if (n.height() < best.height() || (n.height() == best.height() && ca + cb < a + b)) {
                        a = ca;
                        b = cb;
                        best = n;
                    }
                }
            }
        } else if (best.height() == avail.height() && best.width() <= avail.width()) {
            // It fits: widen the grid while panels stay broad and grow clearly taller.
            TRows r = Rows(a, b);
            // guard only bounds the loop; widening stops at one row, or once panels are no more
            // than six times as wide as tall.
            for (int guard = 0; r.rows >= 2 && guard < 2 * kMaxPanels; ++guard) {
                const QSize raw = PanelSize(a, b);
                if (raw.width() <= 6 * raw.height()) break;
                const int ra = r.a > 0 ? (vi + r.a - 1) / r.a : 0;
                const int rb = r.b > 0 ? (vo + r.b - 1) / r.b : 0;
                int na = a, nb = b;
                // The side with more rows gets a column, both on a tie: 4 input rows against 2
                // output rows widen only the inputs.
                if (ra >= rb) ++na;
                if (rb >= ra) ++nb;
                const QSize need = NeededArea(na, nb);
                if (need.width() > avail.width() || need.height() > avail.height()) break;
                const QSize now = ClampedPanelSize(na, nb), before = ClampedPanelSize(a, b);
                // A wider grid is taken only if panels stay at least 170 wide and grow at least 25
                // % taller: from 40 high they must reach 50.
                if (now.width() < 170 || now.height() * 8 < before.height() * 10) break;
                a = na;
                b = nb;
                r = Rows(a, b);
            }
        }
    }
    inputColumns_ = a;
    outputColumns_ = b;
}

void TRPanelList::Rearrange() {
    QWidget* c = parent_;
    if (!c) return;
    const int vi = VisibleInputs(), vo = VisibleOutputs();
    const QSize avail = AvailableArea();

    // Work out the whole layout first: an unchanged layout touches nothing.
    QRect container;
    QVector<QPair<QWidget*, QRect>> places;
    int inputCaptionLeft = -1, outputCaptionLeft = -1;
    if (vi + vo == 0) {
        container = QRect(0, c->y(), std::max(0, avail.width()), std::max(0, avail.height()));
    } else {
        ChooseColumns();
        const QSize ps = ClampedPanelSize(inputColumns_, outputColumns_);
        const QSize need = NeededArea(inputColumns_, outputColumns_);
        const TRows r = Rows(inputColumns_, outputColumns_);
        // At least 1, so the column and row arithmetic below never divides by zero.
        const int a = std::max(1, r.a), b = std::max(1, r.b);
        const int w = ps.width(), h = ps.height();
        int left = 0;
        // A grid wider than the area starts at 0 and is reached by scrolling.
        if ((avail.width() - need.width()) / 2 > 0) left = (avail.width() - need.width()) / 2;
        container = QRect(left, c->y(), need.width(), need.height());
        places.reserve(vi + vo);
        int k = 0;
        for (const auto& p : inputs_) {
            if (!p || p->Hidden()) continue;
            const int col = k % a, row = k / a;
            places.append({p.data(), QRect(gap_ * (col + 1) + col * w, gap_ + row * (h + rowGap_), w, h)});
            ++k;
        }
        // Outputs start after r.a input columns; with no visible inputs r.a is 0 and they start at
        // the left edge.
        const int X = (gap_ + w) * r.a;
        k = 0;
        for (const auto& p : outputs_) {
            if (!p || p->Hidden()) continue;
            const int col = k % b, row = k / b;
            places.append(
                {p.data(), QRect(gap_ * (col + 1) + X + col * w, gap_ + row * (h + rowGap_), w, h)});
            ++k;
        }
        if (vi > 0) inputCaptionLeft = gap_ + left;
        if (vo > 0) outputCaptionLeft = gap_ + X + left;
    }

    bool changed = c->geometry() != container;
    for (const auto& [w, r] : places)
        if (w->geometry() != r) changed = true;

    // An unchanged layout neither hides nor re-shows the container.
    const bool hid = changed ? BeginUpdate() : false;
    SetWidgetShown(inputCaption_, vi > 0);
    SetWidgetShown(outputCaption_, vo > 0);
    if (c->geometry() != container) c->setGeometry(container);
    for (const auto& [w, r] : places)
        if (w->geometry() != r) w->setGeometry(r);
    if (inputCaption_ && inputCaptionLeft >= 0 && inputCaption_->x() != inputCaptionLeft)
        inputCaption_->move(inputCaptionLeft, inputCaption_->y());
    if (outputCaption_ && outputCaptionLeft >= 0 && outputCaption_->x() != outputCaptionLeft)
        outputCaption_->move(outputCaptionLeft, outputCaption_->y());
    if (hid)
        EndUpdate();
    else
        PlaceHolder();
}

QScrollArea* TRPanelList::ScrollingParent() const {
    if (!parent_) return nullptr;
    QWidget* w = parent_->parentWidget();
    // Up to three ancestors above the container are searched; the first scroll area found ends the
    // search and counts only if its widget is or contains the container.
    for (int i = 0; w && i < 3; ++i, w = w->parentWidget()) {
        if (auto* sa = qobject_cast<QScrollArea*>(w)) {
            QWidget* content = sa->widget();
            return content && (content == parent_ || content->isAncestorOf(parent_)) ? sa : nullptr;
        }
    }
    return nullptr;
}

bool TRPanelList::BeginUpdate() {
    // The holder is placed even when nothing gets hidden.
    PlaceHolder();
    if (!hideWhileUpdating_ || !parent_) return false;
    if (keepScroll_)
        if (QScrollArea* sa = ScrollingParent()) savedScroll_ = sa->verticalScrollBar()->value();
    if (!parent_->isHidden()) {
        parent_->hide();
        return true;
    }
    return false;
}

void TRPanelList::EndUpdate() {
    if (!hideWhileUpdating_ || !parent_) {
        PlaceHolder();
        return;
    }
    parent_->show();
    // Restoring needs no holder and a nonzero saved value; the extent is updated first so the
    // bar's maximum matches the new content, and the value is capped at that maximum.
    if (!holder_ && keepScroll_ && savedScroll_ != 0) {
        if (QScrollArea* sa = ScrollingParent()) {
            UpdateScrollExtent();
            QScrollBar* bar = sa->verticalScrollBar();
            if (bar->maximum() > 0) bar->setValue(std::min(savedScroll_, bar->maximum()));
        }
    }
    PlaceHolder();
}

void TRPanelList::PlaceHolder() {
    if (holder_ && parent_) {
        // Bottom-right corner of the container: a container at (10, 23) sized 500 × 300 with a 25
        // × 25 holder puts it at (485, 298).
        const QPoint at(parent_->x() + parent_->width() - holder_->width(),
                        parent_->y() + parent_->height() - holder_->height());
        if (holder_->pos() != at) holder_->move(at);
    }
    UpdateScrollExtent();
}

// A scroll area's widget does not grow by itself: keep it large enough for the
// grid and the holder, and no smaller than the visible area.
void TRPanelList::UpdateScrollExtent() {
    QScrollArea* sa = ScrollingParent();
    if (!sa) return;
    QWidget* content = sa->widget();
    // When the container is itself the scroll widget there is nothing to grow.
    if (content == parent_) return;
    QRect extent(0, 0, 0, 0);
    for (QObject* o : content->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow()) continue;
        // The container and the holder count even while hidden; other hidden children do not.
        if (w != parent_.data() && w != holder_.data() && w->isHidden()) continue;
        extent |= w->geometry();
    }
    // QRect's right and bottom are inclusive, so a child at (0, 0) sized 100 × 50 needs exactly
    // 100 × 50.
    const QSize need(std::max(extent.right() + 1, 0), std::max(extent.bottom() + 1, 0));
    // A resizable scroll area sizes its widget from the minimum size; otherwise the widget is
    // resized directly, never below the viewport.
    if (sa->widgetResizable()) {
        if (content->minimumSize() != need) content->setMinimumSize(need);
    } else {
        const QSize size = need.expandedTo(sa->viewport()->size());
        if (content->size() != size) content->resize(size);
    }
}

void TRPanelList::PanelAction(TfrmRPanelBase* sender, uint8_t action, uint8_t param) {
    if (!sender) return;
    const bool known =
        std::any_of(inputs_.begin(), inputs_.end(), [sender](const auto& p) { return p == sender; }) ||
        std::any_of(outputs_.begin(), outputs_.end(), [sender](const auto& p) { return p == sender; });
    // Only senders still in the lists reach onAction_; dispatching_ counts the calls in progress
    // for ClearPanels.
    if (!known || !onAction_) return;
    ++dispatching_;
    onAction_(this, sender, action, param);
    --dispatching_;
}

// The list does not lay out again here; Rearrange, through FinishLoad or SetArea, places the
// panels.
void TRPanelList::SetInputName(int index, const QString& name, bool inverted, bool hidden) {
    if (TfrmRPanelBase* p = Input(index)) {
        p->SetCaption(name);
        p->SetInverted(inverted);
        p->SetHidden(hidden);
    }
}

void TRPanelList::SetOutputName(int index, const QString& name, bool inverted, bool hidden) {
    if (TfrmRPanelBase* p = Output(index)) {
        p->SetCaption(name);
        p->SetInverted(inverted);
        p->SetHidden(hidden);
    }
}

void TRPanelList::SetOutputConfig(int index, const TRalvoOutputMode& mode) {
    if (TfrmRPanelBase* p = Output(index)) p->SetOutputConfig(mode);
}

void TRPanelList::SetOutputModeByte(int index, uint8_t mode) {
    SetOutputConfig(index, DecodeOutputMode(mode));
}

void TRPanelList::SetThermostat(int index, const TRalvoThermostatSettings& settings) {
    if (TfrmRPanelBase* p = Output(index)) p->SetThermostat(settings);
}

void TRPanelList::SetPulseTime(int index, float seconds) {
    if (TfrmRPanelBase* p = Output(index)) p->SetPulseTime(seconds);
}

void TRPanelList::SetCounterMode(int index, uint8_t mode) {
    // A mode the panels do not know is shown as "no counter".
    if (TfrmRPanelBase* p = Input(index)) p->SetCounterMode(mode <= 3 ? mode : 0);
}

void TRPanelList::SetCounter(int index, int32_t value) {
    if (TfrmRPanelBase* p = Input(index)) p->SetCounter(value);
}

void TRPanelList::SetInputState(int index, bool on) {
    if (TfrmRPanelBase* p = Input(index)) p->SetState(on);
}

void TRPanelList::SetOutputState(int index, bool on) {
    if (TfrmRPanelBase* p = Output(index)) p->SetState(on);
}

void TRPanelList::InputNamesNotSupported() {
    ShowAll(true, false);
}

void TRPanelList::OutputNamesNotSupported() {
    ShowAll(false, true);
}

void TRPanelList::FinishLoad() {
    // Each panel flushes its pending update before the single layout pass.
    for (auto* list : {&inputs_, &outputs_})
        for (const auto& p : *list)
            if (p) p->FlushUpdate(true);
    Rearrange();
}

QString TRPanelList::FormatTemperature(float celsius) const {
    return TfrmRPanelBase::FormatTemperature(celsius, fahrenheit_);
}
