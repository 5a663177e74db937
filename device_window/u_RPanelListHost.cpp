/*
 * Adapts a device session's panel-host calls to a TRPanelList and the progress bar. Most calls
 * pass straight to the list, BeginLoad and EndLoad wrap a load with a wait cursor and a hidden
 * panel parent, and the info calls drive TfRcvInfoBar. Gestures from the list come back through
 * OnPanelAction and go to the attached session, or else to the callback given for a session on
 * another thread.
 */
#include "u_RPanelListHost.h"

#include "ufRcvInfoBar.h"

#include <QApplication>
#include <QWidget>

TRPanelListHost::TRPanelListHost(TRalvoAgreg& session, TRPanelList& list, QWidget* owner)
    : session_(&session), list_(list), owner_(owner) {
    session_->SetPanelHost(this);
    list_.SetOnAction(this, &TRPanelListHost::OnPanelAction);
}

TRPanelListHost::TRPanelListHost(TRPanelList& list, QWidget* owner, TAction onAction)
    : list_(list), owner_(owner), onAction_(std::move(onAction)) {
    list_.SetOnAction(this, &TRPanelListHost::OnPanelAction);
}

TRPanelListHost::~TRPanelListHost() {
    // Unregisters only if the session still points here, then detaches the list's handler so no
    // gesture reaches a destroyed host.
    if (session_ && session_->PanelHost() == this) session_->SetPanelHost(nullptr);
    list_.SetOnAction(TRPanelList::TActionHandler());
    if (cursorSet_) QApplication::restoreOverrideCursor();
}

void TRPanelListHost::BeginLoad() {
    // The flag keeps repeated BeginLoad calls from stacking override cursors, which EndLoad would
    // otherwise have to pop one by one.
    if (!cursorSet_) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        cursorSet_ = true;
    }
    if (QWidget* host = list_.Parent()) {
        wasVisible_ = !host->isHidden(); // shown, or to be shown with its window
        host->hide();
    }
}

void TRPanelListHost::EndLoad() {
    if (QWidget* host = list_.Parent(); host && wasVisible_) host->show();
    if (cursorSet_) {
        QApplication::restoreOverrideCursor();
        cursorSet_ = false;
    }
}

void TRPanelListHost::ShowInfo(const QString& caption, const QString& text) {
    caption_ = caption;
    TfRcvInfoBar::ShowInfoBar(text, owner_, 0, caption_);
}

void TRPanelListHost::SetInfoText(const QString& text) {
    TfRcvInfoBar::ShowInfoBar(text, owner_, -1, caption_);
}

void TRPanelListHost::HideInfo() {
    TfRcvInfoBar::HideInfoBar();
}

void TRPanelListHost::OnPanelAction(TRPanelList*, TfrmRPanelBase* panel, uint8_t action, uint8_t param) {
    // Only output panels switch anything; the panel's index is its module number - 1.
    if (!panel || panel->Kind() != 1) return;
    if (session_)
        session_->PanelAction(panel->Index() + 1, action, param);
    else if (onAction_)
        onAction_(panel->Index() + 1, action, param);
}
