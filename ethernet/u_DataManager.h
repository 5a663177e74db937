#pragma once
// All configuration records of one kind of Ethernet module, built from the
// datamanager element of a definition, with look-ups by "record.item" paths.

#include <QByteArray>
#include <QDomElement>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

#include "u_DataPacket.h"

class TDataManager {
public:
    explicit TDataManager(const QString& name = {});
    // An unnamed manager loaded from a datamanager element (see LoadFromXML).
    static std::unique_ptr<TDataManager> CreateFromNode(const QDomElement& node);

    TDataManager(const TDataManager&) = delete;
    TDataManager& operator=(const TDataManager&) = delete;

    // Replaces all records with one per datapacket child, in document order.
    // Throws EDataError "TDataManager::LoadFromXML> iNode je nil." for a null
    // element and the record and item errors; on any error the manager keeps
    // the records it had.
    void LoadFromXML(const QDomElement& node);

    const QString& Name() const { return name_; }
    void SetName(const QString& name) { name_ = name; }
    // The module these records belong to; set and read by the callers only.
    const QString& DeviceIP() const { return deviceIP_; }
    void SetDeviceIP(const QString& ip) { deviceIP_ = ip; }
    const QString& DeviceMAC() const { return deviceMAC_; }
    void SetDeviceMAC(const QString& mac) { deviceMAC_ = mac; }

    int PacketCount() const { return int(packets_.size()); }
    TDataPacket* Packet(int index) const;
    int AddPacket(std::unique_ptr<TDataPacket> packet);
    void Clear() { packets_.clear(); }
    // By exact name first, then by alias (a record without alias answers to its name).
    TDataPacket* FindPacket(const QString& name) const;

    // "record.item" names the item in that record; a bare item name finds it
    // in the first record that has it.
    TDataItem* FindItem(const QString& path) const;
    // Empty when the path names no item.
    QVariant GetValue(const QString& path) const;
    // Throws EDataError "Polozka <path> nebyla nalezena." when the path names no item.
    void SetValue(const QString& path, const QVariant& value);
    // Whether the path names an item whose value is a secret (a password).
    bool IsSecret(const QString& path) const;

    // Index of the first record (of kind filter, or any for pkNone) for which the
    // datagram is an answer or set-answer, else -1.
    int FindPacketForAnswer(const QByteArray& data, TDataPacketKind kindFilter = pkNone) const;
    // Index of the first record whose header code of kind k the datagram carries, else -1
    // (for a module that answers queries and takes set datagrams).
    int FindPacketByHeader(const QByteArray& data, THeaderKind k) const;
    // ApplyDefaults on every record; returns the number of defaults applied.
    int ApplyDefaults();

private:
    QString name_;
    QString deviceIP_;
    QString deviceMAC_;
    std::vector<std::unique_ptr<TDataPacket>> packets_;
};
