#pragma once
// What to tell a user whose account may not open a serial or USB device node.

#include <QString>

// A sentence on how to get access to the device at path (the group that owns
// it and how to join it); empty when its permissions are not what stops us.
QString DeviceAccessHint(const QString& path);
