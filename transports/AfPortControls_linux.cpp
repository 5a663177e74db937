// Serial devices of a Linux system outside the COM numbering.

#include "AfPortControls.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

namespace {
QFileInfoList DeviceEntries(const QString& folder, const QStringList& patterns) {
    QDir dir(folder);
    QFileInfoList list = dir.entryInfoList(patterns, QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    // ttyUSB2 before ttyUSB10
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(list.begin(), list.end(), [&](const QFileInfo& a, const QFileInfo& b) {
        return collator.compare(a.fileName(), b.fileName()) < 0;
    });
    return list;
}
} // namespace

QList<TAfSerialDevice> AfListSerialDevices(const QString& devRoot, int maxComPorts) {
    // Devices that already have a COM number are listed as that number.
    QSet<QString> covered;
    for (int n = 1; n <= maxComPorts; ++n) {
        const QString target = QFileInfo(AfComDeviceName(n)).canonicalFilePath();
        if (!target.isEmpty()) covered.insert(target);
    }
    // Stable names first: a profile saved with one reopens the same adapter
    // whatever number the kernel gives it next time.
    QList<QPair<QString, QString>> byId; // (canonical node, link)
    for (const QFileInfo& link : DeviceEntries(devRoot + QStringLiteral("/serial/by-id"), {}))
        if (const QString node = link.canonicalFilePath(); !node.isEmpty())
            byId.append({node, link.absoluteFilePath()});

    QList<TAfSerialDevice> result;
    QSet<QString> seen;
    for (const QFileInfo& node :
         DeviceEntries(devRoot, {QStringLiteral("ttyUSB*"), QStringLiteral("ttyACM*")})) {
        const QString canonical = node.canonicalFilePath();
        if (canonical.isEmpty() || covered.contains(canonical) || seen.contains(canonical)) continue;
        seen.insert(canonical);
        QString path = node.absoluteFilePath();
        for (const auto& [target, link] : byId) {
            if (target == canonical) {
                path = link;
                break;
            }
        }
        result.append({path, canonical});
    }
    for (const auto& [target, link] : byId) {
        if (covered.contains(target) || seen.contains(target)) continue;
        seen.insert(target);
        result.append({link, target});
    }
    return result;
}
