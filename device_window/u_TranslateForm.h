#pragma once
// Rewrites captions, item lists and other properties of a form from the
// language document of the text look-up. Components are found by objectName;
// an attribute sets the Qt property of that name (Caption and Hint also reach
// text/title/windowTitle and toolTip). Combo boxes get their items replaced, a
// group box of radio buttons (a radio group) its buttons' captions, tree and
// table widgets their column headers.

#include "u_Language.h"

class QObject;
class QWidget;

// Applies the document's entry for `form` (by the form's objectName); does
// nothing when there is no document or no entry.
void TranslateForm(QWidget* form, const TLanguage& language = Language());
// Applies one element to one component and, recursively, to its children.
void ApplyTranslation(QObject* component, const TLngNode& element);
