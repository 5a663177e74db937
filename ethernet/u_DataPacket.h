#pragma once
// One configuration record of the Ethernet module: its fixed-size byte buffer,
// its four header codes and its typed items.

#include <QByteArray>
#include <QDomElement>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "u_DataItem.h"

enum TDataPacketKind : uint8_t { pkNone = 0, pkQuery = 1, pkSetup = 2, pkSet = 3 };
// The kind named by a datapacket's type attribute (case-insensitive); pkNone otherwise.
TDataPacketKind DataPacketKindFromText(const QString& type);

enum THeaderKind : uint8_t { hkNone = 0, hkQuery = 1, hkAnswer = 2, hkSet = 3, hkSetAnswer = 4 };

// Largest record the model accepts: a record travels whole in one UDP datagram.
constexpr uint32_t MaxRecordSize = 65507;

class TDataPacket {
public:
    // From a datapacket element. Throws EDataError "TDataPacket::Create> iNode je
    // nil." for a null element, and the item errors of TDataItem::CreateFromNode.
    static std::unique_ptr<TDataPacket> Create(const QDomElement& node);
    // Without XML: headerCodes are hex texts for query, answer, set, set-answer
    // (empty for none). Throws EDataError when size exceeds MaxRecordSize.
    static std::unique_ptr<TDataPacket> CreateEmpty(const QString& name, TDataPacketKind kind,
                                                    const std::array<QString, 4>& headerCodes, uint32_t size);

    TDataPacket(const TDataPacket&) = delete;
    TDataPacket& operator=(const TDataPacket&) = delete;

    // Takes the item and places it on this record; returns its index.
    int AddItem(std::unique_ptr<TDataItem> item);
    void Clear();
    int ItemCount() const { return int(items_.size()); }
    TDataItem* Item(int index) const;
    // By exact name first, then by alias.
    TDataItem* FindItem(const QString& name) const;
    bool HasItem(const QString& name) const { return FindItem(name) != nullptr; }
    QVariant GetItemValue(const QString& name) const;
    // Throws EDataError "Polozka <name> nebyla nalezena." when there is no such item.
    void SetItemValue(const QString& name, const QVariant& value);

    const QString& Name() const { return name_; }
    const QString& Alias() const { return alias_; }
    void SetAlias(const QString& alias) { alias_ = alias; }
    TDataPacketKind Kind() const { return kind_; }
    uint32_t Size() const { return uint32_t(buffer_.size()); }
    QByteArray GetBuffer() const;
    bool Loaded() const { return loaded_; }
    void SetLoaded(bool loaded) { loaded_ = loaded; }

    // Header code k (hkQuery..hkSetAnswer) as written in the definition, and as bytes.
    QString HeaderCode(THeaderKind k) const;
    QByteArray HeaderBytes(THeaderKind k) const;
    // The query code alone.
    QByteArray QueryDatagram() const;
    // Puts the set code into the header, then the whole buffer.
    QByteArray SetDatagram();
    // A copy of the buffer with the header code of kind k (the buffer stays as it is).
    QByteArray DatagramAs(THeaderKind k) const;

    THeaderKind HeaderKind() const;
    void SetHeaderKind(THeaderKind k);
    // Only the 4th header byte tells the codes apart.
    THeaderKind IdentifyHeader(const uint8_t* data, qsizetype len) const;
    THeaderKind IdentifyHeader(const QByteArray& data) const {
        return IdentifyHeader(ToBytes(data), data.size());
    }
    bool IsAnswerFor(const uint8_t* data, qsizetype len) const;
    bool IsAnswerFor(const QByteArray& data) const { return IsAnswerFor(ToBytes(data), data.size()); }

    // Copies the first min(length, Size) bytes into the buffer, header included.
    void LoadBytes(const QByteArray& data);
    // Takes an answer or set-answer datagram; false (buffer unchanged) for any other.
    bool ReceiveData(const uint8_t* data, qsizetype len);
    bool ReceiveData(const QByteArray& data) { return ReceiveData(ToBytes(data), data.size()); }

    int ApplyDefaults();
    int ApplyInitValues();

private:
    TDataPacket(const QString& name, TDataPacketKind kind, const std::array<QString, 4>& headerCodes,
                uint32_t size);
    static const uint8_t* ToBytes(const QByteArray& data) {
        return reinterpret_cast<const uint8_t*>(data.constData());
    }
    // Where the header sits: the $header item, else the first 4 bytes, else none.
    bool HeaderPlace(uint32_t& position, uint32_t& size) const;
    THeaderKind KindOfHeader(const uint8_t* header, uint32_t size) const;
    void WriteHeader(THeaderKind k, uint8_t* base, uint32_t baseSize) const;

    QString name_;
    QString alias_;
    TDataPacketKind kind_ = pkNone;
    std::array<QString, 4> headerCodes_;
    std::array<QByteArray, 4> headerBytes_;
    // Never resized after creation: the items keep pointers into it.
    std::vector<uint8_t> buffer_;
    std::vector<std::unique_ptr<TDataItem>> items_;
    bool loaded_ = false;
};
