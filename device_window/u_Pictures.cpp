#include "u_Pictures.h"

#include <QString>

// The resources live in this static library; naming the init function here keeps
// the linker from dropping them.
static void InitPictures() {
    static const bool done = [] {
        Q_INIT_RESOURCE(pictures);
        return true;
    }();
    (void)done;
}

static QPixmap Picture(const char* file) {
    InitPictures();
    return QPixmap(QStringLiteral(":/ralvo/pictures/") + QString::fromLatin1(file));
}

QPixmap RalvoLogo() {
    return Picture("logo.jpg");
}

QPixmap RalvoInfoLogo() {
    return Picture("logo.jpg");
}

QPixmap PointFlagImage(int flag) {
    switch (flag) {
    case 1:
        return Picture("flag_inverted.jpg");
    case 2:
        return Picture("flag_hidden.jpg");
    default:
        return Picture("flag_normal.jpg");
    }
}
