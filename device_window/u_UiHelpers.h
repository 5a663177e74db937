#pragma once
// Helpers the windows share: message boxes, colour blending, page switching and
// the font substitutes that keep the designed proportions on Linux.

#include <QColor>
#include <QMessageBox>
#include <QString>

#include "u_MsgBoxFlags.h"

class QWidget;
struct QMetaObject;

inline constexpr const char* kAppTitle = "Ralvo Desk";

// Modal message box; an empty caption becomes the application title, no owner
// means the active window.
// The Czech caption of a message box button (empty for buttons MsgBox never shows).
QString StandardButtonText(QMessageBox::StandardButton button);

QMessageBox::StandardButton MsgBox(const QString& text, unsigned flags = mbOk, const QString& caption = {},
                                   QWidget* owner = nullptr);
void MsgBoxError(const QString& text, const QString& caption = {}, QWidget* owner = nullptr);

// Each channel: (B × (100 − percent) + A × percent) / 100, clamped to 0..255.
QColor BlendColor(const QColor& a, const QColor& b, int percent);

// Shows `panel` among its siblings (only those whose class inherits `kind` when
// given); hides the other visible ones when asked and can focus the first control.
void ShowOnlyPanel(QWidget* panel, bool hideOthers = true, bool focusFirst = false,
                   const QMetaObject* kind = nullptr);

// Shows or hides a widget only when that changes anything; a new child that was
// never shown or hidden counts as undecided and is always set.
void SetWidgetShown(QWidget* w, bool on);

// Verdana and Trebuchet MS → DejaVu Sans, Arial → Liberation Sans, Arial Narrow →
// Liberation Sans Narrow. Safe to call any number of times.
void RegisterFontSubstitutes();

// Asks the desktop to open a file or a web address with its associated program;
// true when the request was accepted.
bool OpenDocument(const QString& path);
