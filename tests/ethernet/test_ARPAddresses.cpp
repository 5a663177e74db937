// The ARP manager's address functions: no system state involved.
#include "u_ARPManager.h"

#include <gtest/gtest.h>

namespace {

uint32_t IP(const char* text) {
    return TARPManager::TextToIP(QString::fromLatin1(text));
}

TEST(ARPAddresses, MasksAndHostBits) {
    struct {
        const char* mask;
        int hostBits;
    } const toBits[] = {{"255.255.255.0", 8},   {"255.255.0.0", 16},    {"0.0.0.0", 0},
                        {"255.255.255.255", 0}, {"255.255.255.252", 2}, {"128.0.0.0", 31}};
    // The mask text goes through the same parser as every other case, so a mask that fails to
    // parse would surface here as a wrong count.
    for (const auto& c : toBits)
        EXPECT_EQ(TARPManager::MaskToHostBits(IP(c.mask)), c.hostBits) << c.mask;

    struct {
        int hostBits;
        const char* mask;
    } const toMask[] = {{0, "255.255.255.255"}, {-3, "255.255.255.255"}, {8, "255.255.255.0"},
                        {16, "255.255.0.0"},    {31, "128.0.0.0"},       {32, "0.0.0.0"},
                        {40, "0.0.0.0"}};
    for (const auto& c : toMask)
        EXPECT_EQ(TARPManager::IPToText(TARPManager::HostBitsToMask(c.hostBits)), QLatin1String(c.mask))
            << c.hostBits;
}

// The class comes from the first octet: 10 and 126 give A, 172 to 191 give B, 192 to 223 give C.
// Classes D (224) and E (248) have no default mask, and first octets 127, 0 and 255, as well as
// unparsable text, give class 0 and mask 0.0.0.0.
TEST(ARPAddresses, ClassDefaultMasks) {
    struct {
        const char* address;
        char addressClass;
        const char* mask;
    } const cases[] = {
        {"10.1.2.3", 'A', "255.0.0.0"},        {"126.0.0.1", 'A', "255.0.0.0"},
        {"172.16.0.1", 'B', "255.255.0.0"},    {"191.1.1.1", 'B', "255.255.0.0"},
        {"192.168.1.5", 'C', "255.255.255.0"}, {"223.1.1.1", 'C', "255.255.255.0"},
        {"127.0.0.1", 0, "0.0.0.0"},           {"224.0.0.1", 'D', "0.0.0.0"},
        {"248.0.0.1", 'E', "0.0.0.0"},         {"0.1.2.3", 0, "0.0.0.0"},
        {"255.1.1.1", 0, "0.0.0.0"},           {"not an address", 0, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // AddressClass takes the parsed number while DefaultMaskText takes the text, so both entry
        // points are held to the same row.
        EXPECT_EQ(TARPManager::AddressClass(IP(c.address)), c.addressClass) << c.address;
        EXPECT_EQ(TARPManager::DefaultMaskText(QString::fromLatin1(c.address)), QLatin1String(c.mask))
            << c.address;
    }
    // A class letter in lower case gives the same mask, and an unknown letter gives 0.
    EXPECT_EQ(TARPManager::ClassMask('b'), IP("255.255.0.0"));
    EXPECT_EQ(TARPManager::ClassMask('X'), 0u);
}

TEST(ARPAddresses, AddressTexts) {
    struct {
        QString text;
        bool valid;
    } const cases[] = {
        {QStringLiteral("255.255.255.255"), true},
        {QStringLiteral("192.0.2.1"), true},
        {QStringLiteral("0.0.0.0"), true},
        {QStringLiteral("1.2.3.x"), false},
        {QStringLiteral("256.1.1.1"), false},
        {QString(), false},
        {QStringLiteral("1.2.3.4") + QChar(0) + QStringLiteral("junk"),
         false},                                 // a NUL must not cut the text short
        {QStringLiteral("1.2.3.\u0664"), false}, // non-ASCII digit
    };
    // IsValidIP accepts only four ASCII decimal octets of 0 to 255 with nothing after them. Empty
    // text, a letter, 256, a non-ASCII digit and text following an embedded NUL are all rejected.
    for (const auto& c : cases)
        EXPECT_EQ(TARPManager::IsValidIP(c.text), c.valid) << c.text.toStdString();

    EXPECT_EQ(IP("1.2.3.4"), 0x04030201u); // first octet in the lowest byte
    EXPECT_EQ(IP("1.2.3.x"), 0xFFFFFFFFu);
    EXPECT_EQ(TARPManager::IPToText(IP("198.51.100.7")), QStringLiteral("198.51.100.7"));
}

TEST(ARPAddresses, MACTexts) {
    // Dashes, spaces, tabs and line breaks between hex pairs are skipped, and hex digits may be in
    // either case. Colons, dots and plus signs raise EConvertError instead. With fewer than six
    // bytes, the high bytes stay zero.
    const uint64_t expected = 0x0302014A2000ull; // first byte least significant
    EXPECT_EQ(TARPManager::MACToInt64(QStringLiteral("00-20-4A-01-02-03")), expected);
    EXPECT_EQ(TARPManager::MACToInt64(QStringLiteral("00204a010203")), expected);
    EXPECT_EQ(TARPManager::MACToInt64(QStringLiteral(" 00 20\t4a-01\r\n02 03")), expected);
    EXPECT_EQ(TARPManager::MACToInt64(QStringLiteral("00204a01")), 0x014A2000ull); // missing bytes stay 0
    EXPECT_THROW(TARPManager::MACToInt64(QStringLiteral("00:20:4a:01:02:03")), EConvertError);
    EXPECT_THROW(TARPManager::MACToInt64(QStringLiteral("0020.4a01.0203")), EConvertError);
    EXPECT_THROW(TARPManager::MACToInt64(QStringLiteral("00+1")), EConvertError);
    // Int64ToMAC writes the lowest byte first, so the round trip returns the same number.
    EXPECT_EQ(TARPManager::Int64ToMAC(expected), (TMACBytes{0x00, 0x20, 0x4A, 0x01, 0x02, 0x03}));
    EXPECT_EQ(TARPManager::MACToInt64(TARPManager::Int64ToMAC(expected)), expected);

    struct {
        const char* text;
        int n;
        bool ok;
        const char* bytes; // what dest holds afterwards, as text
    } const cases[] = {
        {"00-20-4a-01-02-03", 6, true, "00-20-4a-01-02-03"},
        {"00204a0102030", 6, true, "00-20-4a-01-02-03"},                // an odd last character is ignored
        {"00-20-4a-01-02", 6, false, "00-20-4a-01-02-00"},              // five bytes: the sixth is zeroed
        {"00204a01020304", 6, false, "00-20-4a-01-02-03"},              // seven: six copied, but not exact
        {"0102030405060708090a", 12, false, "01-02-03-04-05-06-07-08"}, // at most 8 bytes
        {"", 6, false, "00-00-00-00-00-00"},
    };
    // TextToMACBytes writes up to min(n, 8) bytes and returns true only when the text holds
    // exactly n bytes. An odd trailing hex digit is dropped.
    for (const auto& c : cases) {
        uint8_t dest[8];
        // The 0xEE fill would show any byte the call skipped. Every expected text has zeros in its
        // place instead, so each of the min(n, 8) bytes is written.
        std::fill_n(dest, 8, uint8_t(0xEE));
        EXPECT_EQ(TARPManager::TextToMACBytes(QString::fromLatin1(c.text), dest, c.n), c.ok) << c.text;
        EXPECT_EQ(TARPManager::MACBytesToText(dest, std::min(c.n, 8)), QLatin1String(c.bytes)) << c.text;
    }
    // MACBytesToText also stops after eight bytes and prints lower-case hex joined by dashes, so
    // the ninth byte never appears.
    const uint8_t nine[9] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(TARPManager::MACBytesToText(nine, 9), QStringLiteral("ab-01-02-03-04-05-06-07"));
}

} // namespace
