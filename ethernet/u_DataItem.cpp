/*
 * Describes one field of a binary configuration record, built from an XML element: its kind, bit
 * size, byte position, bit offset, value range, mask, enum items and the init and default values.
 * ReadRawFrom and WriteRawTo move the field's bytes, handling fields narrower than a byte at
 * bitsOffset_ and the bits in clearMask_, while GetValue and EncodeValue turn those bytes into
 * QVariant values and back by kind. Bind supplies the buffer, and without one reads give zeros and
 * writes fail. Init and default values are encoded once into stores of the field's size and
 * applied later through SetRawBytes.
 */
#include "u_DataItem.h"

#include "u_DataConvert.h"
#include "u_DataXml.h"
#include "u_Helpers.h"
#include "u_ModuleText.h"
#include "u_Ralvo.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {
// The message thrown for any value that does not suit the field's kind or range.
const QString kIncompatible = QStringLiteral("Nekompatibilni typ hodnoty.");

[[noreturn]] void ThrowIncompatible() {
    throw EDataError(kIncompatible);
}

// Reads up to four bytes as little-endian, e.g. {0x34, 0x12} with n = 2 gives 0x1234. For n above
// 4 only the first four bytes count.
uint32_t ReadLE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = std::min(n, 4) - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Writes the low n bytes of v, at most four, lowest byte first.
void WriteLE(uint8_t* p, int n, uint32_t v) {
    for (int i = 0; i < n && i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The variant alternatives the record model tells apart.
enum class TValueClass { Empty, Int32, Int64, Floating, Boolean, Text, Other };

// Long is classed by its size on this host, so it counts as Int64 wherever long has 64 bits.
TValueClass ClassOf(const QVariant& v) {
    if (!v.isValid()) return TValueClass::Empty;
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return TValueClass::Boolean;
    case QMetaType::QString:
        return TValueClass::Text;
    case QMetaType::Double:
    case QMetaType::Float:
        return TValueClass::Floating;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return TValueClass::Int32;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return TValueClass::Int64;
    case QMetaType::Long:
    case QMetaType::ULong:
        return sizeof(long) > 4 ? TValueClass::Int64 : TValueClass::Int32;
    default:
        return TValueClass::Other;
    }
}

bool IsNumeric(TValueClass c) {
    return c == TValueClass::Int32 || c == TValueClass::Int64 || c == TValueClass::Floating;
}

// A numeric alternative as a 64-bit integer; values no 64-bit integer holds are refused.
int64_t NumberOf(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) ThrowIncompatible();
        return int64_t(std::llrint(d));
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt: {
        const qulonglong u = v.toULongLong();
        if (u > qulonglong(INT64_MAX)) ThrowIncompatible();
        return int64_t(u);
    }
    default:
        return v.toLongLong();
    }
}

// e.g. 0 bits give 0, 8 give 255, and 63 or more give INT64_MAX so the shift never overflows.
int64_t MaxUnsigned(unsigned bits) {
    return bits >= 63 ? INT64_MAX : (int64_t(1) << bits) - 1;
}
} // namespace

// The Czech plural form follows the size n; the caption is shown, or the name when the caption is
// empty.
QString TextTooLongText(const TDataItem& item) {
    const int n = item.ByteSize();
    const QString chars = n == 1   ? QStringLiteral("znak")
                          : n <= 4 ? QStringLiteral("znaky")
                                   : QStringLiteral("znaků");
    return QStringLiteral("Text pole „%1“ může mít nejvýše %2 %3.")
        .arg(item.Caption().isEmpty() ? item.Name() : item.Caption())
        .arg(n)
        .arg(chars);
}

// Matching ignores case; an unknown type gives ikNone.
TDataItemKind DataItemKindFromText(const QString& type) {
    const QString t = type.toLower();
    if (t == QLatin1String("enum")) return ikEnum;
    if (t == QLatin1String("bool") || t == QLatin1String("boolean")) return ikBoolean;
    if (t == QLatin1String("sig") || t == QLatin1String("signed") || t == QLatin1String("signumber") ||
        t == QLatin1String("int"))
        return ikSigned;
    if (t == QLatin1String("unsig") || t == QLatin1String("unsigned") || t == QLatin1String("unsignumber") ||
        t == QLatin1String("number") || t == QLatin1String("word"))
        return ikUnsigned;
    if (t == QLatin1String("string") || t == QLatin1String("char")) return ikString;
    if (t == QLatin1String("ip") || t == QLatin1String("ipaddress")) return ikIPAddress;
    if (t == QLatin1String("mac") || t == QLatin1String("macaddress")) return ikMACAddress;
    if (t == QLatin1String("hexa")) return ikHexa;
    return ikNone;
}

// The range is set from the kind and bits right away; CreateFromNode may narrow it afterwards.
TDataItem::TDataItem(const QString& name, TDataItemKind kind, uint32_t position, uint16_t bits,
                     uint8_t bitsOffset)
    : name_(name), kind_(kind), bits_(bits), bitsOffset_(bitsOffset), position_(position) {
    InitRange();
}

// e.g. ikSigned with 8 bits gives -128..127. Signed with 0 bits, and the string, hexa and none
// kinds, keep 0..0.
void TDataItem::InitRange() {
    minValue_ = 0;
    maxValue_ = 0;
    switch (kind_) {
    case ikEnum:
    case ikUnsigned:
        maxValue_ = MaxUnsigned(bits_);
        break;
    case ikBoolean:
        maxValue_ = 1;
        break;
    case ikSigned:
        if (bits_ >= 64) {
            minValue_ = INT64_MIN;
            maxValue_ = INT64_MAX;
        } else if (bits_ > 0) {
            minValue_ = -(int64_t(1) << (bits_ - 1));
            maxValue_ = (int64_t(1) << (bits_ - 1)) - 1;
        }
        break;
    case ikIPAddress:
        maxValue_ = MaxUnsigned(32);
        break;
    case ikMACAddress:
        maxValue_ = MaxUnsigned(48);
        break;
    default:
        break;
    }
}

std::unique_ptr<TDataItem> TDataItem::CreateFromNode(const QDomElement& node) {
    if (node.isNull()) throw EDataError(QStringLiteral("TDataItem::Konstruktoru nebyl zadan nod."));
    const TDataItemKind kind = node.hasAttribute(QStringLiteral("type"))
                                   ? DataItemKindFromText(node.attribute(QStringLiteral("type")))
                                   : ikNone;
    uint16_t bits = 0;
    // "size" is in bytes and is multiplied by 8, "sizebits" is in bits, and "size" wins when both
    // are present.
    if (node.hasAttribute(QStringLiteral("size")))
        bits = uint16_t(8 * XmlIntAttribute(node, QStringLiteral("size"), 0, 0, 0xFFFF / 8));
    else if (node.hasAttribute(QStringLiteral("sizebits")))
        bits = uint16_t(XmlIntAttribute(node, QStringLiteral("sizebits"), 0, 0, 0xFFFF));
    const auto position = uint32_t(XmlIntAttribute(node, QStringLiteral("position"), 0, 0, UINT32_MAX));
    const auto bitsOffset = uint8_t(XmlIntAttribute(node, QStringLiteral("bitsoffset"), 0, 0, 255));
    auto item =
        std::make_unique<TDataItem>(node.attribute(QStringLiteral("name")), kind, position, bits, bitsOffset);
    item->alias_ = node.attribute(QStringLiteral("alias"));

    int64_t v = 0;
    // minvalue is taken only inside the range InitRange set. false_value is used only without
    // minvalue and is not checked. maxvalue is checked against the minimum as it stands by then.
    if (node.hasAttribute(QStringLiteral("minvalue"))) {
        if (XmlOptionalInt(node, QStringLiteral("minvalue"), v) && v >= item->minValue_ &&
            v <= item->maxValue_)
            item->minValue_ = v;
    } else if (XmlOptionalInt(node, QStringLiteral("false_value"), v)) {
        item->minValue_ = v;
    }
    if (node.hasAttribute(QStringLiteral("maxvalue"))) {
        if (XmlOptionalInt(node, QStringLiteral("maxvalue"), v) && v >= item->minValue_ &&
            v <= item->maxValue_)
            item->maxValue_ = v;
    } else if (XmlOptionalInt(node, QStringLiteral("true_value"), v)) {
        item->maxValue_ = v;
    }
    item->caption_ = node.attribute(QStringLiteral("caption"));

    // Only the low 32 bits of a mask mean anything.
    if (node.hasAttribute(QStringLiteral("bitmask"))) {
        // bitmask names the bits that are kept, so it is stored inverted: bitmask 0x0F gives
        // clearMask_ 0xFFFFFFF0. bitmask_negative names the cleared bits directly.
        if (XmlOptionalInt(node, QStringLiteral("bitmask"), v)) item->clearMask_ = ~uint32_t(v);
    } else if (XmlOptionalInt(node, QStringLiteral("bitmask_negative"), v)) {
        item->clearMask_ = uint32_t(v);
    }

    // A value the item cannot take leaves it without init or default.
    try {
        // Init and default are encoded after the range and mask are known. The enum items are
        // added further down, so here a text value is read as a decimal number and not as an item
        // name.
        if (node.hasAttribute(QStringLiteral("init_value")))
            item->SetInitValue(node.attribute(QStringLiteral("init_value")));
        else if (node.hasAttribute(QStringLiteral("init_value_hexa")))
            item->SetInitBytes(HexToBytes(node.attribute(QStringLiteral("init_value_hexa"))));
    } catch (const ERalvoError&) {
    }
    try {
        if (node.hasAttribute(QStringLiteral("default_value")))
            item->SetDefaultValue(node.attribute(QStringLiteral("default_value")));
        else if (node.hasAttribute(QStringLiteral("default_value_hexa")))
            item->SetDefaultBytes(HexToBytes(node.attribute(QStringLiteral("default_value_hexa"))));
    } catch (const ERalvoError&) {
    }

    // Items without a value get one more than the largest so far, e.g. three such items get 0, 1
    // and 2, and one after a value of 10 gets 11, capped at INT32_MAX. The first item sets largest
    // to its own value.
    int64_t largest = -1;
    for (QDomElement e = node.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() != QLatin1String("enumitem") || !e.hasAttribute(QStringLiteral("name"))) continue;
        int32_t value;
        if (e.hasAttribute(QStringLiteral("value")))
            value = int32_t(XmlIntAttribute(e, QStringLiteral("value"), 0, INT32_MIN, INT32_MAX));
        else
            value = largest >= INT32_MAX ? INT32_MAX : int32_t(largest + 1);
        largest = item->enumItems_.isEmpty() ? value : std::max<int64_t>(largest, value);
        const int index = item->AddEnumItem(e.attribute(QStringLiteral("name")), value);
        const QString def = e.attribute(QStringLiteral("default"));
        // When several items are marked default, the last one wins.
        if (def == QLatin1String("default") || def == QLatin1String("true")) item->defaultEnumIndex_ = index;
    }
    // A Boolean without enum items gets True as maxValue_ and False as minValue_, 1 and 0 unless
    // true_value or false_value changed them.
    if (kind == ikBoolean && item->enumItems_.isEmpty()) {
        item->AddEnumItem(QStringLiteral("True"), int32_t(item->maxValue_));
        item->AddEnumItem(QStringLiteral("False"), int32_t(item->minValue_));
    }

    // A readonly text ConvertBool rejects keeps readOnly_ as it was.
    if (node.hasAttribute(QStringLiteral("readonly"))) {
        try {
            item->readOnly_ = ConvertBool(node.attribute(QStringLiteral("readonly")));
        } catch (const ERalvoError&) {
        }
    }
    return item;
}

// True when the name or the alias contains "password" in any case.
bool TDataItem::IsSecret() const {
    return name_.contains(QLatin1String("password"), Qt::CaseInsensitive) ||
           alias_.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QString TDataItem::ValueText(bool revealSecret) const {
    if (IsSecret() && !revealSecret) return QStringLiteral("***");
    return GetValue().toString();
}

// A size of zero counts as no buffer: the pointer is dropped even when it is not null.
void TDataItem::Bind(uint8_t* buffer, uint32_t bufferSize) {
    buffer_ = bufferSize ? buffer : nullptr;
    bufferSize_ = buffer_ ? bufferSize : 0;
}

// Returns the number of bytes put into dest. A field narrower than a byte is taken from base[pos]
// at bitsOffset_, e.g. 3 bits at offset 2 of 0xBC give (0xBC & 0x1C) >> 2 = 7. An offset of 8 or
// more reads 0.
int TDataItem::ReadRawFrom(const uint8_t* base, uint32_t baseSize, uint32_t pos, uint8_t* dest,
                           int maxLen) const {
    // With no room in dest, only the field's size is reported.
    if (maxLen < 1) return ByteSize();
    if (bits_ < 8) {
        const uint32_t byte = (base && pos < baseSize) ? base[pos] : 0u;
        const uint32_t mask = (1u << bits_) - 1;
        const uint32_t inByte = bitsOffset_ < 8 ? (mask << bitsOffset_) & 0xFFu : 0u;
        uint32_t v = inByte ? (byte & inByte) >> bitsOffset_ : 0u;
        if (clearMask_) v &= ~clearMask_;
        const int n = std::min(maxLen, 4);
        std::memset(dest, 0, size_t(n));
        dest[0] = uint8_t(v);
        return n;
    }
    const int size = ByteSize();
    const int n = std::min(maxLen, size);
    // A field shorter than four bytes is zero-padded up to four, so a later four-byte ReadLE sees
    // zeros above it. Bytes past baseSize read as 0.
    if (maxLen > size && size < 4) std::memset(dest, 0, size_t(std::min(4, maxLen)));
    for (int i = 0; i < n; ++i) {
        const uint64_t at = uint64_t(pos) + uint64_t(i);
        dest[i] = (base && at < baseSize) ? base[at] : 0;
    }
    // The mask is applied only to fields of four bytes or less.
    if (clearMask_ && n <= 4) WriteLE(dest, n, ReadLE(dest, n) & ~clearMask_);
    return n;
}

// A field narrower than a byte is written by read-modify-write, keeping the byte's other bits,
// e.g. 5 written as 3 bits at offset 2 into 0xFF gives (0xFF & ~0x1C) | 0x14 = 0xF7. A position
// past baseSize still returns true.
bool TDataItem::WriteRawTo(uint8_t* base, uint32_t baseSize, uint32_t pos, const uint8_t* source,
                           int len) const {
    if (len < 1 || !base) return false;
    if (bits_ < 8) {
        uint32_t mask = (1u << bits_) - 1;
        if (clearMask_) mask &= ~clearMask_;
        const uint32_t v = source[0] & mask;
        const uint32_t inByte = bitsOffset_ < 8 ? (mask << bitsOffset_) & 0xFFu : 0u;
        if (pos < baseSize && inByte)
            base[pos] = uint8_t((base[pos] & ~inByte) | ((v << bitsOffset_) & inByte));
        return true;
    }
    const int n = std::min(len, int(ByteSize()));
    uint8_t merged[4];
    // The masked bits keep their old values from base, and only the bits outside clearMask_ take
    // the new ones.
    if (clearMask_ && n <= 4) {
        uint8_t old[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const uint64_t at = uint64_t(pos) + uint64_t(i);
            if (at < baseSize) old[i] = base[at];
        }
        WriteLE(merged, n, (ReadLE(source, n) & ~clearMask_) | (ReadLE(old, n) & clearMask_));
        source = merged;
    }
    // Bytes past baseSize are skipped, so a field partly outside the buffer is written only in
    // part.
    for (int i = 0; i < n; ++i) {
        const uint64_t at = uint64_t(pos) + uint64_t(i);
        if (at < baseSize) base[at] = source[i];
    }
    return true;
}

int TDataItem::ReadRaw(uint8_t* dest, int maxLen) const {
    return ReadRawFrom(buffer_, bufferSize_, position_, dest, maxLen);
}

bool TDataItem::WriteRaw(const uint8_t* source, int len) {
    // A read-only item refuses before touching the buffer.
    if (readOnly_) return false;
    return WriteRawTo(buffer_, bufferSize_, position_, source, len);
}

QByteArray TDataItem::GetRawBytes() const {
    QByteArray bytes(ByteSize(), '\0');
    if (!bytes.isEmpty()) ReadRaw(reinterpret_cast<uint8_t*>(bytes.data()), int(bytes.size()));
    return bytes;
}

// The bytes are cut or zero-padded to the field's size first.
bool TDataItem::SetRawBytes(const QByteArray& bytes) {
    QByteArray field = bytes.left(ByteSize());
    field.append(QByteArray(ByteSize() - field.size(), '\0'));
    return WriteRaw(reinterpret_cast<const uint8_t*>(field.constData()), int(field.size()));
}

// Zero-size fields and kinds without a reading give an invalid QVariant.
QVariant TDataItem::GetValue() const {
    const int size = ByteSize();
    if (size == 0) return {};
    switch (kind_) {
    case ikEnum:
    case ikUnsigned:
    case ikSigned:
    case ikBoolean: {
        QByteArray scratch(std::max(size, 4), '\0');
        auto* p = reinterpret_cast<uint8_t*>(scratch.data());
        // A Boolean reads only its own bytes; the rest of the scratch stays zero.
        ReadRaw(p, kind_ == ikBoolean ? size : int(scratch.size()));
        uint32_t raw = ReadLE(p, 4);
        if (kind_ == ikSigned) {
            // The sign bit is extended, e.g. 4 bits holding 0xE give 0xFFFFFFFE, which is -2.
            if (bits_ < 32 && ((raw >> (bits_ - 1)) & 1u)) raw |= ~((1u << bits_) - 1);
            return QVariant(int32_t(raw));
        }
        if (kind_ == ikBoolean) {
            // A value equal to minValue_ is false and any other non-zero one is true. A zero
            // unequal to minValue_ is true only when maxValue_ is 0, e.g. with false_value 2 and
            // true_value 0, a raw 0 reads true.
            if (int64_t(raw) == minValue_) return false;
            if (raw != 0) return true;
            return maxValue_ == 0;
        }
        return QVariant(uint32_t(raw));
    }
    case ikString: {
        QByteArray scratch(size, '\0');
        ReadRaw(reinterpret_cast<uint8_t*>(scratch.data()), size);
        const qsizetype zero = scratch.indexOf('\0');
        // The text ends at the first NUL byte.
        return ModuleBytesToText(zero < 0 ? scratch : scratch.left(zero));
    }
    case ikIPAddress: {
        QByteArray scratch(std::max(size, 4), '\0');
        ReadRaw(reinterpret_cast<uint8_t*>(scratch.data()), size);
        return IPAddrToText(ReadLE(reinterpret_cast<const uint8_t*>(scratch.constData()), 4));
    }
    case ikMACAddress: {
        QByteArray scratch(std::max(size, 6), '\0');
        ReadRaw(reinterpret_cast<uint8_t*>(scratch.data()), size);
        // The address comes from the first six bytes; a shorter field shows zeros for the bytes it
        // lacks.
        return MACToText(scratch.left(6));
    }
    case ikHexa:
        return BytesToHex(GetRawBytes());
    default:
        return {};
    }
}

QByteArray TDataItem::EncodeValue(const QVariant& value) const {
    const int size = ByteSize();
    const TValueClass cls = ClassOf(value);
    // Numbers must fit the field as written; a 32-bit field takes any 32-bit pattern.
    auto fits = [this](int64_t v) {
        if (kind_ == ikSigned) {
            if (bits_ >= 32) return v >= INT32_MIN && v <= INT32_MAX;
            const int64_t half = int64_t(1) << (bits_ - 1);
            return v >= -half && v < half;
        }
        if (kind_ == ikIPAddress || bits_ >= 32) return v >= INT32_MIN && v <= int64_t(UINT32_MAX);
        return v >= 0 && v <= MaxUnsigned(bits_);
    };
    auto numberField = [&](uint32_t v) {
        QByteArray scratch(std::max(size, 4), '\0');
        WriteLE(reinterpret_cast<uint8_t*>(scratch.data()), 4, v);
        return scratch;
    };

    switch (kind_) {
    case ikEnum:
    case ikUnsigned:
    case ikSigned: {
        int64_t v = 0;
        if (IsNumeric(cls)) {
            v = NumberOf(value);
        } else if (cls == TValueClass::Text) {
            const QString text = value.toString();
            const auto entry = std::find_if(enumItems_.begin(), enumItems_.end(),
                                            [&](const TEnumItem& e) { return e.Name == text; });
            // An exact enum item name is tried first, and only then the text is read as a decimal
            // number.
            v = entry != enumItems_.end() ? entry->Value : ConvertDecimal(text);
        } else if (cls == TValueClass::Boolean) {
            v = value.toBool() ? 1 : 0;
        } else {
            ThrowIncompatible();
        }
        if (!fits(v)) ThrowIncompatible();
        uint32_t raw = uint32_t(v);
        if (kind_ == ikSigned && v < 0 && bits_ != 32 && bits_ <= 32) raw |= 1u << (bits_ - 1);
        return numberField(raw);
    }
    // Numbers and numeric text are range-checked. true/false text and bools map to maxValue_ or
    // minValue_ without any check.
    case ikBoolean: {
        int64_t v = 0;
        bool check = true;
        if (IsNumeric(cls)) {
            v = NumberOf(value);
        } else if (cls == TValueClass::Text) {
            bool isNumber = false;
            v = value.toString().trimmed().toLongLong(&isNumber, 10);
            if (!isNumber) {
                v = ConvertBool(value.toString()) ? maxValue_ : minValue_;
                check = false;
            }
        } else if (cls == TValueClass::Boolean) {
            v = value.toBool() ? maxValue_ : minValue_;
            check = false;
        } else {
            ThrowIncompatible();
        }
        if (check && !fits(v)) ThrowIncompatible();
        return numberField(uint32_t(v));
    }
    case ikIPAddress: {
        if (IsNumeric(cls)) {
            const int64_t v = NumberOf(value);
            if (!fits(v)) ThrowIncompatible();
            return numberField(uint32_t(v));
        }
        if (cls == TValueClass::Text) return numberField(TextToIPAddr(value.toString()));
        ThrowIncompatible();
    }
    case ikMACAddress: {
        if (size < 6) throw EDataError(QStringLiteral("Nedostatek prostoru pro MAC adresu."));
        QByteArray scratch(size, '\0');
        auto* p = reinterpret_cast<uint8_t*>(scratch.data());
        // Int32-class numbers are refused here; 64-bit integers and floating values are stored
        // lowest byte first. Text goes through TextToMAC, whose byte count is not checked, so a
        // short text leaves zeros behind it.
        if (cls == TValueClass::Int64 || cls == TValueClass::Floating) {
            const int64_t v = NumberOf(value);
            if (v < 0 || v > MaxUnsigned(48)) ThrowIncompatible();
            for (int i = 0; i < 6; ++i)
                p[i] = uint8_t(uint64_t(v) >> (8 * i));
        } else if (cls == TValueClass::Text) {
            TextToMAC(value.toString(), p);
        } else {
            ThrowIncompatible();
        }
        return scratch;
    }
    case ikString: {
        QByteArray bytes;
        QString unwritable;
        const QString text = value.toString();
        // A NUL ends the text on the module: the characters after it would be
        // stored without ever being shown.
        const bool nul = text.contains(QChar(0));
        if (nul) unwritable = QStringLiteral("NUL");
        if (nul || !TextToModuleBytes(text, bytes, -1, &unwritable))
            throw EConvertError(IsSecret()
                                    ? QStringLiteral("Heslo obsahuje znak, který nelze do zařízení uložit.")
                                    : UnwritableCharText(unwritable));
        // Cut silently, a password would no longer be the one the user typed.
        if (bytes.size() > size) throw EDataError(TextTooLongText(*this));
        QByteArray scratch(size, '\0');
        std::memcpy(scratch.data(), bytes.constData(), size_t(bytes.size()));
        return scratch;
    }
    case ikHexa: {
        // Longer hexadecimal text is cut to the field's size and shorter text is zero-padded.
        const QByteArray bytes = HexToBytes(value.toString());
        QByteArray scratch(size, '\0');
        std::memcpy(scratch.data(), bytes.constData(), size_t(std::min<qsizetype>(bytes.size(), size)));
        return scratch;
    }
    default:
        return {};
    }
}

void TDataItem::SetValue(const QVariant& value) {
    // Null values, zero-size fields and ikNone are ignored silently; encoding errors propagate to
    // the caller.
    if (IsNullValue(value) || ByteSize() == 0 || kind_ == ikNone) return;
    const QByteArray scratch = EncodeValue(value);
    WriteRaw(reinterpret_cast<const uint8_t*>(scratch.constData()), int(scratch.size()));
}

int TDataItem::AddEnumItem(const QString& name, int32_t value) {
    enumItems_.append(TEnumItem{value, name});
    return int(enumItems_.size()) - 1;
}

const TEnumItem* TDataItem::EnumItem(int index) const {
    if (index < 0 || index >= enumItems_.size()) return nullptr;
    return &enumItems_[index];
}

// The value is encoded into a standalone store of the field's size at offset 0, so the mask and
// offset rules apply just as they do on the buffer. For a field narrower than a byte, the store
// holds the bits at bitsOffset_.
QByteArray TDataItem::StoreFromValue(const QVariant& value) const {
    if (IsNullValue(value) || ByteSize() == 0 || kind_ == ikNone) return {};
    const QByteArray scratch = EncodeValue(value);
    QByteArray store(ByteSize(), '\0');
    WriteRawTo(reinterpret_cast<uint8_t*>(store.data()), uint32_t(store.size()), 0,
               reinterpret_cast<const uint8_t*>(scratch.constData()), int(scratch.size()));
    return store;
}

QByteArray TDataItem::StoreFromBytes(const QByteArray& bytes) const {
    if (bytes.isEmpty() || ByteSize() == 0) return {};
    QByteArray field = bytes.left(ByteSize());
    field.append(QByteArray(ByteSize() - field.size(), '\0'));
    QByteArray store(ByteSize(), '\0');
    WriteRawTo(reinterpret_cast<uint8_t*>(store.data()), uint32_t(store.size()), 0,
               reinterpret_cast<const uint8_t*>(field.constData()), int(field.size()));
    return store;
}

void TDataItem::SetDefaultValue(const QVariant& value) {
    default_ = StoreFromValue(value);
}
void TDataItem::SetDefaultBytes(const QByteArray& bytes) {
    default_ = StoreFromBytes(bytes);
}
void TDataItem::SetInitValue(const QVariant& value) {
    init_ = StoreFromValue(value);
}
void TDataItem::SetInitBytes(const QByteArray& bytes) {
    init_ = StoreFromBytes(bytes);
}

// Reads a store back by the same offset and mask rules, giving the field bytes that SetRawBytes
// expects.
QByteArray TDataItem::FieldOfStore(const QByteArray& store) const {
    QByteArray field(ByteSize(), '\0');
    ReadRawFrom(reinterpret_cast<const uint8_t*>(store.constData()), uint32_t(store.size()), 0,
                reinterpret_cast<uint8_t*>(field.data()), int(field.size()));
    return field;
}

// Returns false without a default, or when the write is refused, e.g. on a read-only item.
bool TDataItem::ApplyDefault() {
    return HasDefault() && SetRawBytes(FieldOfStore(default_));
}
bool TDataItem::ApplyInit() {
    return HasInit() && SetRawBytes(FieldOfStore(init_));
}
