#pragma once
// One typed field of an Ethernet configuration record: where it sits in the
// record's bytes and how those bytes become a value (number, IP, MAC, text...).

#include <QByteArray>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>

#include "u_Errors.h"

// Errors of the record model; their messages are shown to the user as they are.
class EDataError : public ERalvoError {
public:
    using ERalvoError::ERalvoError;
};

enum TDataItemKind : uint8_t {
    ikNone = 0,
    ikEnum = 1,
    ikBoolean = 2,
    ikSigned = 3,
    ikUnsigned = 4,
    ikString = 5,
    ikIPAddress = 6,
    ikMACAddress = 7,
    ikHexa = 8,
};

// The kind named by a dataitem's type attribute (case-insensitive); ikNone otherwise.
TDataItemKind DataItemKindFromText(const QString& type);

struct TEnumItem {
    int32_t Value = 0;
    QString Name;
};

// The null alternative of the values: SetValue ignores it, SetDefaultValue and
// SetInitValue clear their store with it. An invalid QVariant is "empty".
inline QVariant NullValue() {
    return QVariant::fromValue(nullptr);
}
inline bool IsNullValue(const QVariant& v) {
    return v.metaType().id() == QMetaType::Nullptr;
}

class TDataItem;
// The refusal of a text longer than its field: names the field (its caption, else
// its name) and how many characters it holds.
QString TextTooLongText(const TDataItem& item);

class TDataItem {
public:
    // A field not yet placed in a record; TDataPacket::AddItem places it.
    TDataItem(const QString& name, TDataItemKind kind, uint32_t position, uint16_t bits,
              uint8_t bitsOffset = 0);
    // From a dataitem element. Throws EDataError "TDataItem::Konstruktoru nebyl
    // zadan nod." for a null element and EConvertError for attributes that must
    // be numbers and are not (or do not fit).
    static std::unique_ptr<TDataItem> CreateFromNode(const QDomElement& node);

    TDataItem(const TDataItem&) = delete;
    TDataItem& operator=(const TDataItem&) = delete;

    const QString& Name() const { return name_; }
    const QString& Alias() const { return alias_; }
    void SetAlias(const QString& alias) { alias_ = alias; }
    const QString& Caption() const { return caption_; }
    void SetCaption(const QString& caption) { caption_ = caption; }
    TDataItemKind Kind() const { return kind_; }
    uint16_t Bits() const { return bits_; }
    uint16_t ByteSize() const { return uint16_t((bits_ + 7u) / 8u); }
    uint8_t BitsOffset() const { return bitsOffset_; }
    uint32_t Position() const { return position_; }
    int64_t MinValue() const { return minValue_; }
    int64_t MaxValue() const { return maxValue_; }
    void SetMinValue(int64_t v) { minValue_ = v; }
    void SetMaxValue(int64_t v) { maxValue_ = v; }
    uint32_t ClearMask() const { return clearMask_; }
    void SetClearMask(uint32_t mask) { clearMask_ = mask; }
    bool ReadOnly() const { return readOnly_; }
    // A simulated module fills read-only fields by lifting this for a moment.
    void SetReadOnly(bool on) { readOnly_ = on; }

    // Passwords travel in the records; callers show "***" for these unless asked.
    bool IsSecret() const;
    // The value as text for showing: "***" for a secret item unless revealSecret.
    QString ValueText(bool revealSecret = false) const;

    // Raw access, never outside the record: bytes of the field that lie beyond
    // the record read as zero and are not written.
    int ReadRaw(uint8_t* dest, int maxLen) const;
    bool WriteRaw(const uint8_t* source, int len);
    QByteArray GetRawBytes() const;
    bool SetRawBytes(const QByteArray& bytes);

    // Empty for ikNone or a zero-width field. enum/unsigned: uint; signed: int;
    // boolean: bool; string, ipaddress, macaddress, hexa: QString.
    QVariant GetValue() const;
    // Throws EDataError "Nekompatibilni typ hodnoty." for a value the kind does
    // not take or a number that does not fit the field, "Nedostatek prostoru pro
    // MAC adresu." for a MAC field narrower than 6 bytes, TextTooLongText for a
    // text of more characters than the field holds (one byte each in the module's
    // code page; a full field has no terminator), EConvertError for text that is
    // not a number / Boolean / hex or has a character the code page lacks. A
    // failing call changes nothing.
    // Writes to a read-only item are ignored.
    void SetValue(const QVariant& value);

    int AddEnumItem(const QString& name, int32_t value);
    int EnumCount() const { return int(enumItems_.size()); }
    const TEnumItem* EnumItem(int index) const;
    const QList<TEnumItem>& EnumItems() const { return enumItems_; }
    int DefaultEnumIndex() const { return defaultEnumIndex_; }
    void SetDefaultEnumIndex(int index) { defaultEnumIndex_ = index; }

    // Default and init stores: the field's bytes as they sit in the record
    // (ByteSize bytes, the field at offset 0), or empty for none.
    void SetDefaultValue(const QVariant& value);
    void SetDefaultBytes(const QByteArray& bytes);
    void SetInitValue(const QVariant& value);
    void SetInitBytes(const QByteArray& bytes);
    const QByteArray& DefaultValue() const { return default_; }
    const QByteArray& InitValue() const { return init_; }
    bool HasDefault() const { return !default_.isEmpty(); }
    bool HasInit() const { return !init_.isEmpty(); }
    bool ApplyDefault();
    bool ApplyInit();

    // The record this item reads and writes (set by its packet).
    void Bind(uint8_t* buffer, uint32_t bufferSize);
    bool IsBound() const { return buffer_ != nullptr; }

private:
    friend class TDataPacket;
    void InitRange();
    QByteArray EncodeValue(const QVariant& value) const;
    int ReadRawFrom(const uint8_t* base, uint32_t baseSize, uint32_t pos, uint8_t* dest, int maxLen) const;
    bool WriteRawTo(uint8_t* base, uint32_t baseSize, uint32_t pos, const uint8_t* source, int len) const;
    QByteArray StoreFromValue(const QVariant& value) const;
    QByteArray StoreFromBytes(const QByteArray& bytes) const;
    QByteArray FieldOfStore(const QByteArray& store) const;

    QString name_;
    QString alias_;
    QString caption_;
    TDataItemKind kind_ = ikNone;
    uint16_t bits_ = 0;
    uint8_t bitsOffset_ = 0;
    uint32_t position_ = 0;
    uint8_t* buffer_ = nullptr; // the owning packet's record, not owned
    uint32_t bufferSize_ = 0;
    int64_t maxValue_ = 0;
    int64_t minValue_ = 0;
    QList<TEnumItem> enumItems_;
    int defaultEnumIndex_ = -1;
    uint32_t clearMask_ = 0;
    bool readOnly_ = false;
    QByteArray default_;
    QByteArray init_;
};
