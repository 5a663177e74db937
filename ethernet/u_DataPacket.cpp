/*
 * Models one configuration record: a zero-filled byte buffer of fixed size, four header codes kept
 * both as hex text and as bytes, and items that are bound to that buffer. A record is built from a
 * datapacket element or through CreateEmpty, gets its items through AddItem, and then has its init
 * values applied. The header is found through the $header item, or else in the first four bytes.
 * It is recognised by comparing only byte index 3 against each code. Outgoing datagrams get a
 * chosen code written into that header, and incoming answers are identified by their header before
 * they are copied over the buffer.
 */
#include "u_DataPacket.h"

#include "u_DataConvert.h"
#include "u_DataXml.h"

#include <algorithm>
#include <cstring>

namespace {
// Name of the item that, when present, fixes where the header sits and how wide it is;
// HeaderPlace, HeaderKind and WriteHeader all look it up by this name.
const QString kHeaderName = QStringLiteral("$header");
constexpr int kHeaderCompareOffset = 3; // only the 4th header byte tells the codes apart
} // namespace

TDataPacketKind DataPacketKindFromText(const QString& type) {
    // Lower-casing makes the match case-insensitive, so "QueryRecord" and "queryrecord" both give
    // pkQuery; any other text, the empty one included, gives pkNone.
    const QString t = type.toLower();
    if (t == QLatin1String("query") || t == QLatin1String("queryrecord")) return pkQuery;
    if (t == QLatin1String("setup") || t == QLatin1String("setuprecord")) return pkSetup;
    if (t == QLatin1String("set") || t == QLatin1String("setrecord")) return pkSet;
    return pkNone;
}

TDataPacket::TDataPacket(const QString& name, TDataPacketKind kind, const std::array<QString, 4>& headerCodes,
                         uint32_t size)
    : name_(name), kind_(kind), headerCodes_(headerCodes) {
    // Checked before anything is allocated. A size of 0 passes and gives an empty buffer, which
    // has no header place unless a $header item names one.
    if (size > MaxRecordSize)
        throw EConvertError(
            QStringLiteral("%1 is not within the valid range of 0..%2").arg(size).arg(MaxRecordSize));
    // A code that is not hexadecimal is a fault of the definition: report it now,
    // not in the middle of an exchange.
    for (size_t i = 0; i < headerCodes_.size(); ++i)
        headerBytes_[i] = HexToBytes(headerCodes_[i]);
    // Zero-filled once here and never resized afterwards, because AddItem hands each item a
    // pointer into this storage.
    buffer_.assign(size, 0);
}

std::unique_ptr<TDataPacket> TDataPacket::CreateEmpty(const QString& name, TDataPacketKind kind,
                                                      const std::array<QString, 4>& headerCodes,
                                                      uint32_t size) {
    return std::unique_ptr<TDataPacket>(new TDataPacket(name, kind, headerCodes, size));
}

std::unique_ptr<TDataPacket> TDataPacket::Create(const QDomElement& node) {
    if (node.isNull()) throw EDataError(QStringLiteral("TDataPacket::Create> iNode je nil."));
    // The size attribute defaults to 0 and must lie in 0..MaxRecordSize, otherwise XmlIntAttribute
    // throws EConvertError before the record exists; an absent code attribute becomes an empty
    // text.
    const auto size = uint32_t(XmlIntAttribute(node, QStringLiteral("size"), 0, 0, MaxRecordSize));
    const std::array<QString, 4> codes = {
        node.attribute(QStringLiteral("h_query")), node.attribute(QStringLiteral("h_answer")),
        node.attribute(QStringLiteral("h_set")), node.attribute(QStringLiteral("h_setanswer"))};
    std::unique_ptr<TDataPacket> packet(
        new TDataPacket(node.attribute(QStringLiteral("name")),
                        DataPacketKindFromText(node.attribute(QStringLiteral("type"))), codes, size));
    packet->alias_ = node.attribute(QStringLiteral("alias"));
    // Only dataitem children become items, in document order, so item indices follow the XML; any
    // other child element is ignored.
    for (QDomElement e = node.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == QLatin1String("dataitem")) packet->AddItem(TDataItem::CreateFromNode(e));
    // Applied after every item is bound, so init values land in the freshly zeroed buffer.
    packet->ApplyInitValues();
    return packet;
}

int TDataPacket::AddItem(std::unique_ptr<TDataItem> item) {
    // A null item is refused with -1 and nothing is stored.
    if (!item) return -1;
    // The pointer and length stay valid only because buffer_ is never resized.
    item->Bind(buffer_.data(), uint32_t(buffer_.size()));
    items_.push_back(std::move(item));
    return int(items_.size()) - 1;
}

void TDataPacket::Clear() {
    // Only the items go: the buffer keeps its bytes and size, and the header codes stay.
    items_.clear();
}

TDataItem* TDataPacket::Item(int index) const {
    if (index < 0 || index >= int(items_.size())) return nullptr;
    return items_[size_t(index)].get();
}

TDataItem* TDataPacket::FindItem(const QString& name) const {
    // Every exact name is checked before any alias, so an item named X wins over another item
    // aliased X even when the aliased one comes first.
    for (const auto& item : items_)
        if (item->Name() == name) return item.get();
    for (const auto& item : items_)
        if (!item->Alias().isEmpty() && item->Alias() == name) return item.get();
    return nullptr;
}

QVariant TDataPacket::GetItemValue(const QString& name) const {
    const TDataItem* item = FindItem(name);
    // A missing item gives an invalid QVariant here, whereas SetItemValue throws instead.
    return item ? item->GetValue() : QVariant();
}

void TDataPacket::SetItemValue(const QString& name, const QVariant& value) {
    TDataItem* item = FindItem(name);
    if (!item) throw EDataError(QStringLiteral("Polozka ") + name + QStringLiteral(" nebyla nalezena."));
    item->SetValue(value);
}

QByteArray TDataPacket::GetBuffer() const {
    // A copy: changes to the returned array never reach the record.
    return QByteArray(reinterpret_cast<const char*>(buffer_.data()), qsizetype(buffer_.size()));
}

QString TDataPacket::HeaderCode(THeaderKind k) const {
    // THeaderKind 1..4 maps to slots 0..3, so hkSet (3) reads slot 2; hkNone or any value out of
    // range gives an empty result.
    if (k < hkQuery || k > hkSetAnswer) return {};
    return headerCodes_[size_t(k - 1)];
}

QByteArray TDataPacket::HeaderBytes(THeaderKind k) const {
    if (k < hkQuery || k > hkSetAnswer) return {};
    return headerBytes_[size_t(k - 1)];
}

QByteArray TDataPacket::QueryDatagram() const {
    // Only the query code is sent, not the buffer; a record without a query code gives an empty
    // datagram.
    return HeaderBytes(hkQuery);
}

QByteArray TDataPacket::SetDatagram() {
    // Changes the record's own buffer, so the header keeps the set code after the call.
    SetHeaderKind(hkSet);
    return GetBuffer();
}

bool TDataPacket::HeaderPlace(uint32_t& position, uint32_t& size) const {
    // A $header item fixes both offset and width, and that width may differ from 4 bytes.
    if (const TDataItem* header = FindItem(kHeaderName)) {
        position = header->Position();
        size = header->ByteSize();
        return true;
    }
    // Without that item, a buffer shorter than 4 bytes has no header.
    if (buffer_.size() < 4) return false;
    position = 0;
    size = 4;
    return true;
}

THeaderKind TDataPacket::KindOfHeader(const uint8_t* header, uint32_t size) const {
    // A header of 3 bytes or fewer has no byte at index 3 to compare.
    if (size <= uint32_t(kHeaderCompareOffset)) return hkNone;
    // Kinds are tried in the order query, answer, set, set-answer, and the first match wins. If
    // two codes share byte 3, the earlier kind is returned. A code shorter than 4 bytes never
    // matches.
    for (int k = hkQuery; k <= hkSetAnswer; ++k) {
        const QByteArray& code = headerBytes_[size_t(k - 1)];
        if (code.size() > kHeaderCompareOffset &&
            uint8_t(code[kHeaderCompareOffset]) == header[kHeaderCompareOffset])
            return THeaderKind(k);
    }
    return hkNone;
}

THeaderKind TDataPacket::HeaderKind() const {
    QByteArray header;
    // The record's own header, taken by the same placement rule as HeaderPlace.
    if (const TDataItem* item = FindItem(kHeaderName))
        header = item->GetRawBytes();
    else if (buffer_.size() >= 4)
        header = GetBuffer().left(4);
    return KindOfHeader(reinterpret_cast<const uint8_t*>(header.constData()), uint32_t(header.size()));
}

THeaderKind TDataPacket::IdentifyHeader(const uint8_t* data, qsizetype len) const {
    uint32_t position = 0, size = 0;
    // Null data, empty input or a record with no header place all give hkNone.
    if (!data || len <= 0 || !HeaderPlace(position, size)) return hkNone;
    // Widened to 64 bits so position plus size cannot wrap; a datagram too short to hold the whole
    // header gives hkNone.
    if (uint64_t(len) < uint64_t(position) + uint64_t(size)) return hkNone;
    return KindOfHeader(data + position, size);
}

bool TDataPacket::IsAnswerFor(const uint8_t* data, qsizetype len) const {
    const THeaderKind k = IdentifyHeader(data, len);
    // Only the two reply kinds count, so a query or set datagram echoed back is not an answer.
    return k == hkAnswer || k == hkSetAnswer;
}

void TDataPacket::WriteHeader(THeaderKind k, uint8_t* base, uint32_t baseSize) const {
    // hkNone, or a k out of range, also yields an empty code, so nothing is written.
    QByteArray code = HeaderBytes(k);
    // A record without a code of that kind keeps its header as it is.
    if (code.isEmpty()) return;
    if (const TDataItem* item = FindItem(kHeaderName)) {
        // A read-only header item keeps its bytes.
        if (item->ReadOnly()) return;
        // The code is cut or zero-padded to the item's width: a 4-byte code in a 2-byte item keeps
        // its first two bytes, and in a 6-byte item it gains two zero bytes.
        code = code.left(item->ByteSize());
        code.append(QByteArray(item->ByteSize() - code.size(), '\0'));
        item->WriteRawTo(base, baseSize, item->Position(), reinterpret_cast<const uint8_t*>(code.constData()),
                         int(code.size()));
        return;
    }
    // Fallback header: exactly 4 bytes, zero-padded, copied only as far as the target buffer
    // reaches.
    code = code.left(4);
    code.append(QByteArray(4 - code.size(), '\0'));
    if (baseSize) std::memcpy(base, code.constData(), std::min<size_t>(4, baseSize));
}

void TDataPacket::SetHeaderKind(THeaderKind k) {
    // The write is skipped when the header already identifies as k. Because only byte 3 is
    // compared, the other header bytes then stay as they were.
    if (HeaderKind() == k) return;
    WriteHeader(k, buffer_.data(), uint32_t(buffer_.size()));
}

QByteArray TDataPacket::DatagramAs(THeaderKind k) const {
    // Works on a copy, so a const record can produce a datagram of any kind without touching its
    // buffer.
    QByteArray copy = GetBuffer();
    if (HeaderKind() != k) WriteHeader(k, reinterpret_cast<uint8_t*>(copy.data()), uint32_t(copy.size()));
    return copy;
}

void TDataPacket::LoadBytes(const QByteArray& data) {
    // Longer data is cut to the buffer size. Shorter data overwrites only its own length, and the
    // rest of the buffer keeps its earlier bytes.
    const size_t n = std::min<size_t>(size_t(data.size()), buffer_.size());
    if (n) std::memcpy(buffer_.data(), data.constData(), n);
}

bool TDataPacket::ReceiveData(const uint8_t* data, qsizetype len) {
    const THeaderKind k = IdentifyHeader(data, len);
    // Any other kind, including a datagram too short to hold the header, is refused before the
    // buffer is touched.
    if (k != hkAnswer && k != hkSetAnswer) return false;
    const size_t n = std::min<size_t>(size_t(len), buffer_.size());
    if (n) std::memcpy(buffer_.data(), data, n);
    // Only a plain answer marks the record loaded; a set-answer updates the bytes but leaves
    // loaded_ as it was.
    if (k == hkAnswer) loaded_ = true;
    // Init values are written again over the received bytes, so items that have one keep it rather
    // than the module's value.
    ApplyInitValues();
    return true;
}

int TDataPacket::ApplyDefaults() {
    int count = 0;
    for (const auto& item : items_) {
        // ApplyInit is called on every item, whether or not it has an init value. Then the items
        // with a default take it, and the returned count covers defaults only.
        item->ApplyInit();
        if (item->HasDefault()) {
            item->ApplyDefault();
            ++count;
        }
    }
    return count;
}

int TDataPacket::ApplyInitValues() {
    int count = 0;
    for (const auto& item : items_) {
        // Only items that report an init value are touched and counted.
        if (!item->HasInit()) continue;
        item->ApplyInit();
        ++count;
    }
    return count;
}
