/*
 * Runs a stack device at address 5 against a loopback line whose responder parses each request,
 * records it and answers with the fixture's ack and data, or with nothing when silent is set.
 * SetUp joins link, stack and device, and TearDown undoes this. Meanwhile the default answer
 * timeout is 100 ms, so silent cases end quickly. The tests cover error codes and their texts, the
 * data layout of write requests, decoding of answers, address changes, the routing of unsolicited
 * frames and late answers, and the reuse of signatures.
 */
#include "support/LoopbackInterface.h"
#include "u_TesselStack.h"
#include "u_TesselStackDevice.h"

#include <gtest/gtest.h>

namespace {
// Counts the frames handed to AutoMessage, so a test can see which acknowledge codes are treated
// as automatic messages.
class TAutoDevice : public TTesselStackDevice {
public:
    using TTesselStackDevice::TTesselStackDevice;
    int autoMessages = 0;

protected:
    void AutoMessage(const TTesselFormat97&) override { ++autoMessages; }
};

// A device on a loopback line whose module answers with fixed acknowledge and data.
struct DeviceFixture : ::testing::Test {
    TIntfPtr<TLoopbackInterface> link = New<TLoopbackInterface>();
    TIntfPtr<TTesselStack> stack = New<TTesselStack>();
    TIntfPtr<TAutoDevice> dev = New<TAutoDevice>(5);
    uint8_t ack = 0;
    QByteArray data;
    bool silent = false;
    QList<TTesselFormat97> requests;

    void SetUp() override {
        link->Open();
        // Each answer reuses the request's address and signature, which lets the stack match it to
        // the waiting request.
        link->SetResponder([this](const QByteArray& w) {
            const TTesselFormat97 r = ParseFrame(w);
            requests.append(r);
            return silent ? QByteArray() : BuildFrame(r.address, r.signature, ack, data);
        });
        stack->SetCommInterface(ICommunicationInterfacePtr(link.get()));
        stack->AddDevice(ITesselStackDevicePtr(dev.get()));
        // This is a global value. TearDown restores it to 1000 so later tests see the normal
        // timeout.
        g_DefaultAnswerTimeout = 100;
    }
    void TearDown() override {
        g_DefaultAnswerTimeout = 1000;
        stack->RemoveDevice(ITesselStackDevicePtr(dev.get()));
        stack->SetCommInterface(nullptr);
    }
};

TEST_F(DeviceFixture, ResultsAndLastError) {
    // While silent, ExecE3 fails after at least the 100 ms timeout, with error rrTimeout and ack
    // -1.
    silent = true;
    const int64_t t0 = TickCountMs();
    EXPECT_FALSE(dev->ExecE3());
    EXPECT_GE(TickCountMs() - t0, 100);
    EXPECT_EQ(dev->GetLastError(), rrTimeout);
    EXPECT_EQ(dev->GetLastAck(), -1);
    EXPECT_EQ(CommErrorText(dev->GetLastError(), dev->GetLastAck()), QStringLiteral("Zařízení neodpovídá (Timeout)."));

    silent = false;
    ack = 2;
    TTesselFormat97 answer;
    // With ack 2, Request still returns true but records rrBadAck along with the ack, and ExecE3
    // treats the same answer as a failure. RequestRaw hands the raw ack back without judging it.
    EXPECT_TRUE(dev->Request(0xE3, {}, {}, true, -1, answer));
    EXPECT_EQ(dev->GetLastError(), rrBadAck);
    EXPECT_EQ(dev->GetLastAck(), 2);
    EXPECT_FALSE(dev->ExecE3());
    EXPECT_EQ(CommErrorText(dev->GetLastError(), dev->GetLastAck()), QStringLiteral("Chybný kód odpovědi (ACK 2)."));
    uint8_t rawAck = 0;
    QByteArray rawData;
    EXPECT_TRUE(dev->RequestRaw(0x77, {}, 100, rawAck, rawData));
    EXPECT_EQ(rawAck, 2);

    ack = 0;
    EXPECT_TRUE(dev->ExecE3());
    EXPECT_EQ(dev->GetLastError(), rrOk);
    EXPECT_EQ(CommErrorText(rrNone, -1), QStringLiteral("Neznámá chyba v komunikaci."));
    EXPECT_EQ(CommErrorText(rrBadFrame, -1), QStringLiteral("Chyba v datech v odpovědi."));
    EXPECT_EQ(CommErrorText(rrDataError, -1), QStringLiteral("Chyba v komunikaci."));
}

TEST_F(DeviceFixture, RequestLayouts) {
    struct Case {
        const char* what;
        std::function<void()> call;
        uint8_t instruction;
        QByteArray sent;
    };
    // User data is a zero byte followed by the text. Twenty characters are cut to 16, and a
    // shorter text ends with one zero byte. The speed request carries the address and then the
    // code 0x0a for 115200.
    const Case cases[] = {
        {"user data, long", [&] { dev->WriteUserData("ABCDEFGHIJKLMNOPQRST"); }, 0xE2,
         QByteArray(1, '\0') + "ABCDEFGHIJKLMNOP"},
        {"user data, short", [&] { dev->WriteUserData("AB"); }, 0xE2, QByteArray("\0AB\0", 4)},
        {"flag", [&] { dev->WriteFlagEE(true); }, 0xEE, QByteArray(1, '\x01')},
        {"option", [&] { dev->WriteOptionE1(0x42); }, 0xE1, QByteArray(1, '\x42')},
        {"speed", [&] { dev->SetCommParams(7, 115200); }, 0xE0, QByteArray("\x07\x0a", 2)},
    };
    for (const auto& c : cases) {
        requests.clear();
        c.call();
        ASSERT_FALSE(requests.isEmpty()) << c.what;
        EXPECT_EQ(requests.last().instruction, c.instruction) << c.what;
        EXPECT_EQ(requests.last().data, c.sent) << c.what;
    }
    // The speed case cleared requests before its call, so its first request shows that E4 was sent
    // before E0.
    EXPECT_EQ(dev->GetAddress(), 7); // the speed change also moved the device
    EXPECT_EQ(requests.first().instruction, 0xE4);
}

TEST_F(DeviceFixture, AnswerDecoding) {
    // The values are read big-endian: 000F gives product 15, 0102 gives serial 258 and 0000002A
    // gives 42. Four bytes alone are too short, and the read fails.
    data = QByteArray::fromHex("000F01020000002A");
    uint16_t product = 0, serial = 0;
    uint32_t extra = 0;
    EXPECT_TRUE(dev->ReadMfgData(product, serial, extra));
    EXPECT_EQ(product, 15);
    EXPECT_EQ(serial, 258);
    EXPECT_EQ(extra, 42u);
    data = QByteArray::fromHex("000F0102");
    EXPECT_FALSE(dev->ReadMfgData(product, serial, extra));

    // The type text splits at "; " into the name, the version without its leading v, and the rest
    // as suffix. Text without separators becomes the suffix alone, with an empty name.
    data = "Device 2/2; v0123.45.67; f97";
    EXPECT_TRUE(dev->ReadType());
    EXPECT_EQ(dev->TypeName(), QStringLiteral("Device 2/2"));
    EXPECT_EQ(dev->Version(), QStringLiteral("0123.45.67"));
    EXPECT_EQ(dev->TypeSuffix(), QStringLiteral("f97"));
    data = "no separators";
    EXPECT_TRUE(dev->ReadType());
    EXPECT_EQ(dev->TypeName(), QString());
    EXPECT_EQ(dev->TypeSuffix(), QStringLiteral("no separators"));

    // The answer is the address and then the speed code. 0x0a reads as 115200, and a code missing
    // from the table gives 0 while the read itself still succeeds.
    data = QByteArray::fromHex("090a");
    int baud = 0;
    uint8_t addr = 0;
    EXPECT_TRUE(dev->ReadCommParams(addr, baud));
    EXPECT_EQ(addr, 9);
    EXPECT_EQ(baud, 115200);
    data = QByteArray::fromHex("0a63");
    EXPECT_TRUE(dev->ReadCommParams(addr, baud));
    EXPECT_EQ(baud, 0); // a code outside the table

    data = QByteArray::fromHex("01");
    bool flag = false;
    EXPECT_TRUE(dev->ReadFlagFE(flag));
    EXPECT_TRUE(flag);
}

TEST_F(DeviceFixture, AddressChanges) {
    requests.clear();
    // 100 is not a line speed, so the call fails before anything is sent.
    EXPECT_FALSE(dev->SetCommParams(9, 100)); // not a line speed: nothing is sent
    EXPECT_TRUE(requests.isEmpty());

    dev->SetAddress(5);
    silent = true;
    // The request goes to address 254 with product, serial and the new address (0x14, that is 20)
    // in its data. The device keeps address 5 unless the module answers.
    EXPECT_FALSE(dev->SetAddressByMfgData(15, 258, 20));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].address, 254);
    EXPECT_EQ(requests[0].instruction, 0xEB);
    EXPECT_EQ(requests[0].data, QByteArray::fromHex("000F010214"));
    EXPECT_EQ(dev->GetAddress(), 5);
    silent = false;
    EXPECT_TRUE(dev->SetAddressByMfgData(15, 258, 20));
    EXPECT_EQ(dev->GetAddress(), 20);

    dev->SetAddress(5);
    // ChangeAddress sends three requests. The second is E4, and the third carries the new address
    // 0x1e (30) followed by the speed code 06 taken from the answer, so the line speed is kept.
    data = QByteArray::fromHex("0506");
    requests.clear();
    EXPECT_TRUE(dev->ChangeAddress(30));
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].instruction, 0xE4);
    EXPECT_EQ(requests[2].data, QByteArray::fromHex("1e06"));
    EXPECT_EQ(dev->GetAddress(), 30);
}

TEST_F(DeviceFixture, FramesByAcknowledgeCode) {
    // A frame with ack 14 reaches AutoMessage, and one with ack 9 does not.
    stack->ProcessReceived(BuildFrame(5, 0, 14, "x"));
    stack->ProcessReceived(BuildFrame(5, 0, 9, "x"));
    EXPECT_EQ(dev->autoMessages, 1);
}

TEST_F(DeviceFixture, LateAnswersGoToHandlersOnly) {
    silent = true;
    int handled = 0;
    struct Sink {
        int* n;
        void On(const TTesselFormat97& req, const TTesselFormat97& ans) {
            if (req.instruction == 0x31 && ans.data == "late") ++*n;
        }
    } sink{&handled};
    TTesselFormat97 answer;
    // With waiting false, Request returns at once. The late answer with the matching signature
    // goes to the handler, and a second copy finds the entry free and does not reach it.
    EXPECT_TRUE(dev->Request(0x31, {}, TAnswerHandler(&sink, &Sink::On), false, 1000, answer));
    ASSERT_EQ(requests.size(), 1);
    stack->ProcessReceived(BuildFrame(5, requests[0].signature, 0, "late"));
    EXPECT_EQ(handled, 1);
    stack->ProcessReceived(BuildFrame(5, requests[0].signature, 0, "late")); // the entry is free again
    EXPECT_EQ(handled, 1);
}

TEST_F(DeviceFixture, SignaturesAreReusedAfterTheirRequest) {
    // 300 waiting requests in a row never exhaust the 256 signatures.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(dev->ExecE3()) << i;
}
} // namespace
