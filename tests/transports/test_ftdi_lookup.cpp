// The D2XX loader, the device-list helpers and the device search, against the
// project's fake D2XX library.
#include "test_ftdi_support.h"

#include "uConnectionString.h"
#include "u_Errors.h"
#include "u_FTDIDeviceList.h"

namespace {

using FtdiLookup = FtdiFakeTest;

TEST_F(FtdiLookup, LoaderFindsEveryFunctionOfTheChosenFile) {
    // With Load's defaults every function is exported. Nothing is missing, and the source is the
    // path put in RALVO_FTD2XX.
    EXPECT_TRUE(FTLibraryLoaded());
    EXPECT_EQ(FTMissingFunctions(), QString());
    EXPECT_EQ(FTLibrarySource(), QString::fromLocal8Bit(FakeD2xxPath()));
}

TEST_F(FtdiLookup, MissingFunctionsAreListedAndRefuseEverything) {
    // The omit list mixes a comma and a space as separators. The missing list below shows all
    // three names took effect.
    FakeD2xx::Load(nullptr, "FT_EraseEE,FT_ListDevices FT_Open");
    EXPECT_FALSE(FTLibraryLoaded());
    // In look-up order, each name followed by a carriage return; FT_ListDevices is looked up three times.
    EXPECT_EQ(FTMissingFunctions(),
              QStringLiteral("FT_Open\rFT_ListDevices\rFT_ListDevices\rFT_ListDevices\rFT_EraseEE\r"));
    // FT_OpenEx shares a prefix with an omitted name and must still be there.
    EXPECT_NE(FTD2XX().OpenEx, nullptr);

    FT_HANDLE h = nullptr;
    // The wrapper answers kFTFunctionMissing without reaching the library, as the zero call count
    // in the fake shows.
    EXPECT_EQ(FTD2XXCall::Open(0, &h), kFTFunctionMissing);
    EXPECT_EQ(FakeD2xx::Query(QStringLiteral("calls FT_Open")), 0);

    // An unloaded library gives -1, not 0. With the built-in back end and no devices the count is
    // 0, so the two cases stay apart.
    EXPECT_EQ(FTDeviceCount(), -1);
    EXPECT_EQ(FTLastError(), uint32_t(kFTErrLibraryMissing));
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("Library ftd2xx.dll was not loaded."));
    try {
        // Even an INDEX-only key raises ERalvoError, carrying the same text as FTLastErrorText.
        FTFindDeviceIndex(TConnectionString(QStringLiteral("provider=FTD;INDEX=0")));
        ADD_FAILURE() << "no error raised";
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Library ftd2xx.dll was not loaded."));
    }
}

TEST_F(FtdiLookup, AFileThatDoesNotLoadMissesAllFunctions) {
    ::setenv("RALVO_FTD2XX", "/nonexistent/libftd2xx.so", 1);
    // The reload fails on the path set just above. Every wrapper then returns kFTFunctionMissing,
    // and the report reads "all functions" instead of naming each one.
    FTReloadLibrary();
    EXPECT_FALSE(FTLibraryLoaded());
    EXPECT_EQ(FTMissingFunctions(), QStringLiteral("all functions"));
    EXPECT_EQ(FTD2XXCall::CreateDeviceInfoList(nullptr), kFTFunctionMissing);
}

TEST_F(FtdiLookup, WithoutListFunctionsTheTransportNeverOpens) {
    FakeD2xx::Load(nullptr, "FT_CreateDeviceInfoList");
    auto dev = New<TFTDIDevice>(0);
    // With FT_CreateDeviceInfoList absent the device gets no serial number, and so an empty name.
    EXPECT_EQ(dev->GetName(), QString());
    EXPECT_FALSE(dev->Open()); // no serial number: refused without asking the library
    EXPECT_EQ(FakeD2xx::Query(QStringLiteral("calls FT_OpenEx")), 0);
    EXPECT_FALSE(dev->GetActive());
}

TEST_F(FtdiLookup, ConnectionKeysSelectADevice) {
    struct Case {
        const char* keys;
        int index; // -1: the error text below
        const char* error;
    };
    // Traced against the default devices: DEVICE matches part of the description ignoring case
    // ("converter" finds 1, "USB 4/4" finds 2). SERIAL_NUMBER must equal the whole serial,
    // ignoring case. VID and PID take 0x, $ or decimal (24577 is 0x6001, matching devices 0 and 1,
    // so 0 wins). All filters given must hold, and the first match is returned:
    // "DEVICE=RALVO;PID=0x6015" skips 0 and finds 2.
    const Case cases[] = {
        {"INDEX=1", 1, nullptr},
        {"INDEX=2;DEVICE=nothing", 2, nullptr}, // INDEX wins over the filters
        {"INDEX=3", -1, "FTD device index doesn't exists."},
        {"INDEX=-1", -1, "FTD device index doesn't exists."},
        {"DEVICE=ralvo", 0, nullptr},
        {"DEVICE=USB 4/4", 2, nullptr},
        {"DEVICE=converter", 1, nullptr},
        {"SERIAL_NUMBER=rlv00002", 2, nullptr},
        {"SERIAL_NUMBER=RLV0000", -1, "FTD device not found."}, // equal, not contained
        {"VID=0x0403;PID=0x6015", 2, nullptr},
        {"VID=$0403;PID=24577", 0, nullptr},
        {"DEVICE=RALVO;PID=0x6015", 2, nullptr},
        {"SERIAL_NUMBER=FT5XK3RJ;DEVICE=RALVO", -1, "FTD device not found."},
        {"VID=0x1234", -1, "FTD device not found."},
        {"", 0, nullptr}, // no filter: the first device
    };
    for (const Case& c : cases) {
        const TConnectionString cs(QStringLiteral("provider=FTD_USB;") + QLatin1String(c.keys));
        try {
            const int index = FTFindDeviceIndex(cs);
            // An error case that wrongly returns an index fails here, because its expected index
            // is -1.
            EXPECT_EQ(index, c.index) << c.keys;
        } catch (const ERalvoError& e) {
            EXPECT_EQ(c.index, -1) << c.keys << ": " << e.what();
            EXPECT_EQ(e.Message(), QLatin1String(c.error ? c.error : "")) << c.keys;
        }
    }
    // A non-numeric INDEX or VID throws EConvertError, not ERalvoError, so it would pass by the
    // catch used above.
    EXPECT_THROW(FTFindDeviceIndex(TConnectionString(QStringLiteral("INDEX=first"))), EConvertError);
    EXPECT_THROW(FTFindDeviceIndex(TConnectionString(QStringLiteral("VID=vendor"))), EConvertError);
}

TEST_F(FtdiLookup, SearchFailuresCarryTheLibraryText) {
    // The list call fails with status 4. Both an INDEX search and a DEVICE search report it with
    // the library's text instead of "not found".
    FakeD2xx::Control(QStringLiteral("fail FT_CreateDeviceInfoList 4"));
    for (const char* keys : {"INDEX=0", "DEVICE=RALVO"}) {
        try {
            FTFindDeviceIndex(TConnectionString(QLatin1String(keys)));
            ADD_FAILURE() << keys;
        } catch (const ERalvoError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("FTD error - IO Error.")) << keys;
        }
    }

    // A device without a serial number is found by the other filters, and only
    // a serial-number filter passes it by.
    FakeD2xx::Load("RALVO USB 8/8||0403:6001");
    struct Case {
        const char* keys;
        int index; // -1: "FTD device not found."
    };
    for (const Case& c : {Case{"DEVICE=RALVO", 0}, Case{"", 0}, Case{"VID=0x0403;PID=0x6001", 0},
                          Case{"SERIAL_NUMBER=RLV00001", -1}}) {
        try {
            EXPECT_EQ(FTFindDeviceIndex(TConnectionString(QLatin1String(c.keys))), c.index) << c.keys;
        } catch (const ERalvoError& e) {
            EXPECT_EQ(c.index, -1) << c.keys << ": " << e.what();
            EXPECT_EQ(e.Message(), QStringLiteral("FTD device not found.")) << c.keys;
        }
    }

    // An empty device list makes any filter end in "not found".
    FakeD2xx::Load("");
    try {
        FTFindDeviceIndex(TConnectionString(QStringLiteral("DEVICE=RALVO")));
        ADD_FAILURE();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("FTD device not found."));
    }
}

TEST_F(FtdiLookup, DeviceListHelpers) {
    ASSERT_EQ(FTDeviceCount(), 3);

    // Every flag check below depends only on what FTDeviceInfo writes, not on this start value.
    uint32_t flags = 9, type = 0, id = 0, location = 0;
    QString serial, description;
    ASSERT_TRUE(FTDeviceInfo(2, &flags, &type, &id, &location, &serial, &description));
    // VID in the high 16 bits, PID in the low: 0x0403 and 0x6015 give 0x04036015.
    EXPECT_EQ(id, 0x04036015u);
    EXPECT_EQ(serial, QStringLiteral("RLV00002"));
    EXPECT_EQ(description, QStringLiteral("RALVO USB 4/4"));
    EXPECT_EQ(flags & FT_FLAGS_OPENED, 0u);
    // All out-pointers null is accepted, since only the requested values are written.
    EXPECT_TRUE(FTDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    EXPECT_FALSE(FTDeviceInfo(7, nullptr, nullptr, &id, nullptr, nullptr, nullptr));
    // Status codes are shifted into the program's range: device-not-found, D2XX status 2, becomes
    // 0x20000066, as FT_IO_ERROR 4 becomes 0x20000068 below.
    EXPECT_EQ(FTLastError(), 0x20000066u);
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("FTD error - Device not found."));

    // Sizes first, then a short buffer, then the text.
    int length = 0;
    // A null buffer only asks for the size. length returns the text length plus its terminating
    // zero.
    ASSERT_TRUE(FTDeviceDescription(2, nullptr, length));
    EXPECT_EQ(length, 14); // "RALVO USB 4/4" + terminating zero
    char small[8] = {};
    length = sizeof small;
    // A short buffer fails with kFTErrBufferSize but still reports the 14 bytes needed, so the
    // caller can retry with a larger one.
    EXPECT_FALSE(FTDeviceDescription(2, small, length));
    EXPECT_EQ(length, 14);
    EXPECT_EQ(FTLastError(), uint32_t(kFTErrBufferSize));
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("Need more buffer size."));
    char buffer[256] = {};
    length = sizeof buffer;
    ASSERT_TRUE(FTDeviceDescription(2, buffer, length));
    EXPECT_STREQ(buffer, "RALVO USB 4/4");
    // The failure above is gone, because each helper resets the error state before it works.
    EXPECT_EQ(FTLastError(), 0u); // a helper clears the state first
    length = sizeof buffer;
    ASSERT_TRUE(FTDeviceSerialNumber(1, buffer, length));
    EXPECT_STREQ(buffer, "FT5XK3RJ");

    // What the new-connection dialog offers: descriptions holding RALVO.
    QList<int> offered;
    for (int i = 0; i < FTDeviceCount(); ++i) {
        // Reset on every pass, because each call overwrites length with the text size.
        length = sizeof buffer;
        // The byte match is case-sensitive. Devices 0 and 2 contain "RALVO", and the converter at
        // 1 does not.
        if (FTDeviceDescription(i, buffer, length) && QByteArray(buffer).contains("RALVO")) offered << i;
    }
    EXPECT_EQ(offered, (QList<int>{0, 2}));

    int index = -1;
    // Starting at 1 passes over device 0 even though it matches.
    EXPECT_TRUE(FindFTDevice(1, std::nullopt, QStringLiteral("ralvo"), std::nullopt, std::nullopt, index));
    EXPECT_EQ(index, 2); // the search starts at the given index
    // Start index 3 equals the device count. The result is false with an error text, not a thrown
    // error.
    EXPECT_FALSE(FindFTDevice(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, index));
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("Index out of band."));
}

TEST_F(FtdiLookup, ErrorTexts) {
    const std::pair<uint32_t, const char*> texts[] = {
        {0x20000000, "FTD Dll was not correctly loaded."},
        {0x20000006, "Bad parameters in connection string."},
        {0x20000010, "Device is not available."},
        {0x20000014, "Action not successfull."},
        {0x20000016, "Undefined critical error."},
        {0x20000065, "FTD error - Invalid handle."},
        {0x2000006a, "FTD error - Invalid parameter."},
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(FTErrorText(code), QLatin1String(text)) << std::hex << code;

    // FTSetStatusError adds 0x20000064 to a D2XX status: FT_IO_ERROR, 4, becomes 0x20000068.
    FTSetStatusError(FT_IO_ERROR);
    EXPECT_EQ(FTLastError(), 0x20000068u);
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("FTD error - IO Error."));
    // Own text replaces the table text for the code.
    FTSetError(kFTErrNoResponse, QStringLiteral("own text"));
    EXPECT_EQ(FTLastErrorText(), QStringLiteral("own text"));
    // Clearing resets the code to 0.
    FTClearError();
    EXPECT_EQ(FTLastError(), 0u);
}

} // namespace
