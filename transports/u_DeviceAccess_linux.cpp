/*
 * Decides from stat and access on the node: nothing when the node cannot be inspected or is
 * already readable and writable. Otherwise it gives a message naming the owning group to join, or
 * a general message when that group lacks read and write rights, has no name, or is group 0.
 */
#include "u_DeviceAccess.h"

#include <QFile>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

QString DeviceAccessHint(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || ::access(native.constData(), R_OK | W_OK) == 0) return {};
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    const group* g = ::getgrgid(st.st_gid);
    if (!groupMayUse || !g || st.st_gid == 0)
        return QStringLiteral("Váš účet nemá k zařízení %1 přístup. Převodníkům modulů dává přístup pro "
                              "skupinu dialout pravidlo udev, které instaluje balíček ralvo-desk.")
            .arg(path);
    const QString name = QString::fromLocal8Bit(g->gr_name);
    return QStringLiteral("Váš účet nemá k zařízení %1 přístup. Přidejte ho do skupiny %2 "
                          "(sudo usermod -aG %2 $USER) a přihlaste se znovu.")
        .arg(path, name);
}
