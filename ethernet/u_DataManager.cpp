/*
 * Implements the record set: LoadFromXML builds the records, path look-ups resolve "record.item"
 * through FindPacket and then the record's own FindItem, and datagram matching scans the records
 * in order and returns the first matching index. Records are owned through unique_ptr, so pointers
 * from Packet or FindItem are valid only until LoadFromXML or Clear replaces the records.
 */
#include "u_DataManager.h"

TDataManager::TDataManager(const QString& name) : name_(name) {}

std::unique_ptr<TDataManager> TDataManager::CreateFromNode(const QDomElement& node) {
    auto manager = std::make_unique<TDataManager>();
    manager->LoadFromXML(node);
    return manager;
}

void TDataManager::LoadFromXML(const QDomElement& node) {
    if (node.isNull()) throw EDataError(QStringLiteral("TDataManager::LoadFromXML> iNode je nil."));
    // Built aside and swapped in, so that a faulty definition leaves the records as they were.
    std::vector<std::unique_ptr<TDataPacket>> packets;
    for (QDomElement e = node.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == QLatin1String("datapacket")) packets.push_back(TDataPacket::Create(e));
    // The name is set only after every record has been built, so a throw also leaves the old name.
    name_ = node.attribute(QStringLiteral("name"));
    packets_.swap(packets);
}

TDataPacket* TDataManager::Packet(int index) const {
    if (index < 0 || index >= int(packets_.size())) return nullptr;
    return packets_[size_t(index)].get();
}

int TDataManager::AddPacket(std::unique_ptr<TDataPacket> packet) {
    if (!packet) return -1;
    packets_.push_back(std::move(packet));
    return int(packets_.size()) - 1;
}

TDataPacket* TDataManager::FindPacket(const QString& name) const {
    for (const auto& p : packets_)
        if (p->Name() == name) return p.get();
    // Exact names were checked first, so a record named "X" wins over an earlier record whose
    // alias is "X".
    for (const auto& p : packets_)
        if ((p->Alias().isEmpty() ? p->Name() : p->Alias()) == name) return p.get();
    return nullptr;
}

TDataItem* TDataManager::FindItem(const QString& path) const {
    // Splits at the first dot: "net.ip.a" looks for item "ip.a" in record "net". An unknown record
    // gives nullptr, with no fallback to a search by bare name.
    const qsizetype dot = path.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        const TDataPacket* packet = FindPacket(path.left(dot));
        return packet ? packet->FindItem(path.mid(dot + 1)) : nullptr;
    }
    for (const auto& p : packets_)
        if (TDataItem* item = p->FindItem(path)) return item;
    return nullptr;
}

QVariant TDataManager::GetValue(const QString& path) const {
    const TDataItem* item = FindItem(path);
    return item ? item->GetValue() : QVariant();
}

void TDataManager::SetValue(const QString& path, const QVariant& value) {
    TDataItem* item = FindItem(path);
    if (!item) throw EDataError(QStringLiteral("Polozka ") + path + QStringLiteral(" nebyla nalezena."));
    item->SetValue(value);
}

bool TDataManager::IsSecret(const QString& path) const {
    const TDataItem* item = FindItem(path);
    return item && item->IsSecret();
}

int TDataManager::FindPacketForAnswer(const QByteArray& data, TDataPacketKind kindFilter) const {
    if (data.isEmpty()) return -1;
    for (size_t i = 0; i < packets_.size(); ++i) {
        const TDataPacket& p = *packets_[i];
        // pkNone lets every record be tested, whatever its kind.
        if ((kindFilter == pkNone || p.Kind() == kindFilter) && p.IsAnswerFor(data)) return int(i);
    }
    return -1;
}

int TDataManager::FindPacketByHeader(const QByteArray& data, THeaderKind k) const {
    // hkNone is refused here, so it never matches a record.
    if (data.isEmpty() || k == hkNone) return -1;
    for (size_t i = 0; i < packets_.size(); ++i)
        if (packets_[i]->IdentifyHeader(data) == k) return int(i);
    return -1;
}

int TDataManager::ApplyDefaults() {
    int count = 0;
    for (const auto& p : packets_)
        count += p->ApplyDefaults();
    return count;
}
