#pragma once
// Association of a file extension with this program in the desktop's file-type
// registry. On Linux: a shared-mime-info package for the extension, the
// desktop entry <className>.desktop whose Exec is the open command, and the
// default application of the type in mimeapps.list, all in the user's XDG folders.

#include <QString>

// An extension without a leading "." gets one. True when the class name is not
// empty and everything was written.
bool RegisterFileType(const QString& extension, const QString& className, const QString& command);
bool UnregisterFileType(const QString& extension, const QString& className);
// True when the extension's default application is `className` (compared
// lower-cased) and, when a command is given and the desktop entry exists, its
// open command equals `command` (lower-cased).
bool IsFileTypeRegistered(const QString& extension, const QString& className, const QString& command);
// True when the extension has a default application and it is not `className`
// (the user chose another one).
bool FileTypeHasOtherDefault(const QString& extension, const QString& className);
// Brings this program's own desktop entry up to date when it exists and names
// another open command (the program moved or was installed elsewhere). The
// default application is set only where the type has none: one the user chose
// stays. True when the entry was rewritten.
bool RefreshFileType(const QString& extension, const QString& className, const QString& command);
// The open command for the running executable: its quoted path, " OPEN " and
// the file argument (desktop-entry Exec syntax: "<path>" OPEN %f).
QString FileOpenCommand();
// The MIME type used for an extension ("application/x-ralvodesk" for .rdk).
QString FileTypeMimeType(const QString& extension);
