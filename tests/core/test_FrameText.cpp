// The frame table in words, fed by a real stack whose line is the simulated
// module (in process): every instruction the program sends and every fault kind.
#include "support/LoopbackInterface.h"
#include "u_FrameText.h"
#include "u_Ralvo.h"
#include "u_SimModule.h"
#include "u_TesselStack.h"
#include "u_TesselStackDevice.h"

#include <gtest/gtest.h>
#include <mutex>

namespace {

// Lines as a monitor would get them, decoded as they are reported.
struct TRecorder : ITrafficObserver {
    std::mutex lock; // guards decoder and lines
    TTrafficDecoder decoder;
    std::vector<TTrafficLine> lines;
    void Traffic(const TTrafficEvent& e) override {
        std::lock_guard g(lock);
        lines.push_back(decoder.Decode(e));
    }
    std::vector<TTrafficLine> Take() {
        std::lock_guard g(lock);
        return std::exchange(lines, {});
    }
};

struct FrameTextFixture : ::testing::Test {
    TSimModule sim{TSimOptions{}};
    TIntfPtr<TLoopbackInterface> line = New<TLoopbackInterface>();
    TIntfPtr<TTesselStack> stack = New<TTesselStack>();
    TIntfPtr<TTesselStackDevice> device = New<TTesselStackDevice>(uint8_t(49));
    std::shared_ptr<TRecorder> recorder = std::make_shared<TRecorder>();

    void SetUp() override {
        line->SetResponder([this](const QByteArray& written) { return sim.HandleFrame(written); });
        line->Open();
        stack->SetCommInterface(ICommunicationInterfacePtr(line.get()));
        stack->AddDevice(ITesselStackDevicePtr(device.get()));
        stack->SetTrafficObserver(recorder);
    }
    void TearDown() override { stack->RemoveDevice(ITesselStackDevicePtr(device.get())); }

    // Bytes arriving on their own, as a transport reports them.
    void Arrive(const QByteArray& bytes) {
        line->Inject(bytes);
        line->RaiseDataReceived();
    }
    static std::string Kinds(const std::vector<TTrafficLine>& lines) {
        static const char* const names[] = {"request", "answer", "auto", "other",
                                            "timeout", "broken", "noise"};
        QStringList out;
        for (const TTrafficLine& l : lines)
            out << QString::fromLatin1(names[int(l.kind)]);
        return out.join(QLatin1Char(' ')).toStdString();
    }
};

QByteArray Name(const QString& name, uint8_t kind = 0) {
    QByteArray record;
    EXPECT_TRUE(EncodeNameRecord(name, kind, record));
    return record;
}

TEST_F(FrameTextFixture, EveryInstructionAsTheModuleAnswersIt) {
    sim.SetInput(2, true);
    sim.SetInput(5, true);
    TRalvoThermostatSettings t;
    t.F0 = 1;
    t.Upper = 23;
    t.Lower = 19.5;
    struct Case {
        uint8_t code;
        QByteArray data;
        const char* request;
        const char* answer;
    };
    // In this order: some requests change what later ones read.
    const Case cases[] = {
        {0x10, "\x01", "zapnutí automatických zpráv", "potvrzeno"},
        {0x11, {}, "čtení automatických zpráv", "automatické zprávy zapnuty"},
        {0x1A, QByteArray(1, 2) + EncodeThermostat(t, 2), "zápis termostatu výstupu 2", "potvrzeno"},
        {0x1B, QByteArray(1, 2), "čtení termostatu výstupu 2", "termostat výstupu 2 zapnut, 19,5 až 23 °C"},
        {0x20, "\x83", "výstup 3 zapnut", "potvrzeno"},
        {0x30, {}, "čtení výstupů", "zapnuté výstupy: 3"},
        {0x23, QByteArray::fromHex("8405"), "výstup 4 zapnut na 5 s", "potvrzeno"},
        {0x25, "\x01", "pulz výstupu 1", "potvrzeno"},
        {0x26, QByteArray::fromHex("030203"), "zápis pulzu výstupu 3: kladný pulz 1,5 s", "potvrzeno"},
        {0x36, QByteArray(1, 3), "čtení pulzu výstupu 3", "3: kladný pulz 1,5 s"},
        {0x38, QByteArray(1, 2), "čtení režimu výstupu 2", "režimy výstupů: A0"},
        {0x2A, QByteArray(1, 5) + Name(QStringLiteral("Brána"), 2), "zápis názvu výstupu 5: „Brána“",
         "potvrzeno"},
        {0x3A, QByteArray(1, 5), "čtení názvu výstupu 5", "název „Brána“, druh 2"},
        {0x2B, QByteArray(1, 1) + Name(QStringLiteral("Tlačítko")), "zápis názvu vstupu 1: „Tlačítko“",
         "potvrzeno"},
        {0x3B, QByteArray(1, 1), "čtení názvu vstupu 1", "název „Tlačítko“, druh 0"},
        {0x31, {}, "čtení vstupů", "sepnuté vstupy: 2, 5"},
        {0x51, "\x01", "čtení teploty", "teplota 21,5 °C"},
        {0x60, "\x82", "čtení a nulování čítače 2", "čítače 2: 1"},
        {0x60, QByteArray(1, 0), "čtení všech čítačů",
         "čítače 1: 0, 2: 0, 3: 0, 4: 0, 5: 1, 6: 0, 7: 0, 8: 0"},
        {0x6A, "\xC3", "nastavení čítače 3: obě hrany", "potvrzeno"},
        {0x6B, "\x03", "čtení nastavení čítače 3", "čítače 3: obě hrany"},
        {0xE1, "\x05", "zápis volby 0x05", "potvrzeno"},
        {0xF1, {}, "čtení volby", "volba 0x05"},
        {0xE2, QByteArray("\0Kotelna\0", 9), "zápis uživatelských dat „Kotelna“", "potvrzeno"},
        {0xF2, {}, "čtení uživatelských dat", "uživatelská data „Kotelna“"},
        {0xE3, {}, "příkaz E3", "potvrzeno"},
        {0xEE, "\x01", "zápis příznaku 1", "potvrzeno"},
        {0xFE, {}, "čtení příznaku", "příznak 1"},
        {0xF3, {}, "čtení typu modulu", "typ „RALVO ETH 8/8; v0102.03.04; f97; t1“"},
        {0xFA, {}, "čtení výrobních údajů", "výrobek 15, sériové číslo 258"},
        {0xEB, QByteArray::fromHex("000F010231"),
         "adresa podle výrobních údajů (výrobek 15, sériové číslo 258) na 49", "potvrzeno"},
        {0xF0, {}, "čtení adresy a rychlosti", "adresa 49, 9600 Bd"},
        {0xE4, {}, "odemčení změny adresy", "potvrzeno"},
        {0xE0, QByteArray::fromHex("310A"), "zápis adresy 49 a rychlosti 115200 Bd", "potvrzeno"},
        // Refusals: an instruction the module does not know, data out of range.
        {0x77, {}, "instrukce 0x77", "odmítnuto: instrukce není podporována (ACK 2)"},
        {0x25, QByteArray(1, 99), "pulz výstupu 99", "odmítnuto: chybná data požadavku (ACK 3)"},
    };
    QSet<uint8_t> tested;
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::number(c.code, 16).toStdString());
        uint8_t ack = 0;
        QByteArray answer;
        ASSERT_TRUE(device->RequestRaw(c.code, c.data, 1000, ack, answer));
        const std::vector<TTrafficLine> lines = recorder->Take();
        ASSERT_EQ(Kinds(lines), "request answer");
        const TTrafficColumns request = TrafficColumns(lines[0]), reply = TrafficColumns(lines[1]);
        EXPECT_EQ(request.meaning.toStdString(), c.request);
        EXPECT_EQ(reply.meaning.toStdString(), c.answer);
        EXPECT_EQ(request.address, QStringLiteral("49"));
        EXPECT_EQ(request.signature, reply.signature);
        EXPECT_EQ(request.direction, QStringLiteral("→"));
        EXPECT_EQ(reply.direction, QStringLiteral("←"));
        EXPECT_FALSE(request.fault || reply.fault);
        EXPECT_EQ(request.hex, QString::fromLatin1(lines[0].bytes.toHex(' ').toUpper()));
        tested.insert(c.code);
    }
    for (uint8_t code : KnownInstructions())
        EXPECT_TRUE(tested.contains(code)) << "instruction 0x" << std::hex << int(code) << " has no case";
}

TEST_F(FrameTextFixture, EveryFaultKindInRedAndInLineOrder) {
    QByteArray badSum = BuildFrame(49, 7, 0, "\x01");
    badSum[badSum.size() - 2] = char(badSum[badSum.size() - 2] ^ 0x5A);
    QByteArray badEnd = BuildFrame(49, 7, 0, "\x01");
    badEnd[badEnd.size() - 1] = '\n';
    struct Case {
        const char* what;
        std::function<void()> cause;
        const char* kinds;
        const char* meaning; // of the first fault line
    };
    uint8_t ack = 0;
    QByteArray answer;
    const Case cases[] = {
        {"silent module",
         [&] {
             sim.SetSilent(true);
             device->RequestRaw(0x31, {}, 30, ack, answer);
         },
         "request timeout", "odpověď nepřišla (time-out): čtení vstupů"},
        // The answer that came under another signature shows before the time-out it causes.
        {"wrong signature",
         [&] {
             sim.SetSilent(false);
             sim.SetWrongSignatures(true);
             device->RequestRaw(0x30, {}, 30, ack, answer);
             sim.SetWrongSignatures(false);
         },
         "request other timeout", "rámec pro jiný požadavek (podpis nebo adresa nesouhlasí)"},
        {"another module's answer", [&] { Arrive(BuildFrame(12, 9, 0, {})); }, "other",
         "rámec pro jiný požadavek (podpis nebo adresa nesouhlasí)"},
        {"noise", [&] { Arrive("\x01\x02xyz"); }, "noise", "bajty, které nejsou rámcem"},
        {"broken checksum", [&] { Arrive(badSum); }, "broken", "poškozený rámec: chybný kontrolní součet"},
        {"no end byte", [&] { Arrive(badEnd + BuildFrame(49, 0, 13, "\x02")); }, "broken auto",
         "poškozený rámec: chybí koncový znak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.cause();
        const std::vector<TTrafficLine> lines = recorder->Take();
        EXPECT_EQ(Kinds(lines), c.kinds);
        for (const TTrafficLine& l : lines) {
            if (!IsTrafficFault(l.kind)) continue;
            const TTrafficColumns col = TrafficColumns(l);
            EXPECT_TRUE(col.fault);
            EXPECT_EQ(col.meaning.toStdString(), c.meaning);
            break;
        }
    }
}

TEST_F(FrameTextFixture, AutomaticMessagesTellWhatChanged) {
    struct Case {
        QByteArray field;
        const char* meaning;
    };
    const Case cases[] = {
        {"\x02", "automatická zpráva: sepnuté vstupy 2"}, // nothing known before
        {"\x06", "automatická zpráva: vstup 3 sepnut"},
        {"\x05", "automatická zpráva: vstup 1 sepnut, vstup 2 rozepnut"},
        {"\x05", "automatická zpráva: vstupy beze změny"},
    };
    for (const Case& c : cases) {
        Arrive(BuildFrame(49, 0, 13, c.field));
        const std::vector<TTrafficLine> lines = recorder->Take();
        ASSERT_EQ(Kinds(lines), "auto");
        EXPECT_EQ(TrafficColumns(lines[0]).meaning.toStdString(), c.meaning);
    }
    // An input read counts as known too.
    sim.SetInput(1, false);
    uint8_t ack = 0;
    QByteArray answer;
    ASSERT_TRUE(device->RequestRaw(0x31, {}, 1000, ack, answer));
    recorder->Take();
    Arrive(BuildFrame(49, 0, 13, "\x01"));
    EXPECT_EQ(TrafficColumns(recorder->Take().at(0)).meaning,
              QStringLiteral("automatická zpráva: vstup 1 sepnut"));
}

TEST_F(FrameTextFixture, NoObserverNoLines) {
    stack->SetTrafficObserver(nullptr);
    uint8_t ack = 0;
    QByteArray answer;
    ASSERT_TRUE(device->RequestRaw(0x31, {}, 1000, ack, answer));
    Arrive("noise");
    EXPECT_TRUE(recorder->Take().empty());
}

} // namespace
