#pragma once
// The program's own pictures, kept as resources.

#include <QPixmap>

// The program's logo.
QPixmap RalvoLogo();
// The logo of the profile information window (122 × 109).
QPixmap RalvoInfoLogo();
// The list images of a point by its display flag: 0 normal, 1 inverted, 2 hidden.
QPixmap PointFlagImage(int flag);
