#pragma once
// Texts stored in the module (input and output names, type texts) are 8-bit
// Windows-1250, the usual code page for Czech text: one byte per character.

#include <QByteArray>
#include <QString>

// Bytes as the module keeps them to text. A byte the code page leaves
// undefined becomes U+FFFD, so that it shows instead of vanishing.
QString ModuleBytesToText(const QByteArray& bytes);

// Text to the module's bytes, at most maxBytes of them (-1: all). False when a
// character that would be stored has no byte in the code page; `unwritable`
// then gets that character and `bytes` is left empty. Characters beyond
// maxBytes are never stored and never checked.
bool TextToModuleBytes(const QString& text, QByteArray& bytes, qsizetype maxBytes = -1,
                       QString* unwritable = nullptr);
