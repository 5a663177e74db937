// The configuration exchange against a UDP peer on 127.0.0.1 that answers as
// the module's configuration side. Nothing leaves the loopback interface: the
// MAC search is aimed at 127.0.0.1 instead of the broadcast address.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "u_ARPManager.h"
#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_MySocket.h"
#include "uf_DataSender.h"

namespace {

// The MAC the simulated module reports in its searching_record; every search below looks for it.
const QString kModuleMAC = QStringLiteral("00-20-4a-8b-01-02");

// A UDP peer on 127.0.0.1 that hands every datagram to a reply function and
// sends its replies back to the sender.
class TUdpPeer {
public:
    using TReply = std::function<std::vector<QByteArray>(const QByteArray&)>;

    // Binding to port 0 lets the system pick a free port. getsockname reads it back into port_, so
    // Port() is valid once the constructor returns.
    explicit TUdpPeer(TReply reply, uint32_t address = INADDR_LOOPBACK, uint16_t port = 0)
        : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port_ are set, because Run reads fd_.
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ between polls of at most 20 ms, so join returns shortly. The socket is
    // closed only after the thread has ended.
    ~TUdpPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }
    // Returns a copy taken under the lock, since the peer thread may append while the test reads.
    std::vector<QByteArray> Received() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }

private:
    void Run() {
        // 65536 bytes hold any UDP datagram whole.
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout or error loops back to check stop_ again.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const QByteArray data(buf.data(), n);
            {
                // Recorded before replying, so a datagram is already in Received() when the sender
                // sees its answer.
                std::lock_guard<std::mutex> g(lock_);
                received_.push_back(data);
            }
            // Replies go back in order to the address and port the datagram came from.
            for (const QByteArray& r : reply_(data))
                ::sendto(fd_, r.constData(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    TReply reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_; // guards received_
    std::vector<QByteArray> received_;
};

// The module's side: answers queries with its records and takes set datagrams.
// Only the peer thread touches the records while the peer runs.
struct TModule {
    // The records the module answers from; their values are set once, in the constructor.
    std::unique_ptr<TDataManager> records = CreateDefaultManager();
    // When false, set datagrams get no confirmation.
    bool answerSets = true;

    TModule() {
        TDataPacket* s = records->FindPacket(QStringLiteral("searching_record"));
        TDataItem* mac = s->FindItem(QStringLiteral("unit_mac"));
        // unit_mac is read-only, so it is unlocked for this write and locked again.
        mac->SetReadOnly(false);
        mac->SetValue(kModuleMAC);
        mac->SetReadOnly(true);
        // These values are what the reading tests expect to find: the address and device name in
        // the setup records, and the settings in setip_record.
        records->SetValue(QStringLiteral("SetupRecord0.unit_ip"), QStringLiteral("127.0.0.1"));
        records->SetValue(QStringLiteral("SetupRecord5.device_name"), QStringLiteral("Sklad"));
        records->SetValue(QStringLiteral("setip_record.unit_ip"), QStringLiteral("192.0.2.7"));
        records->SetValue(QStringLiteral("setip_record.gateway_ip"), QStringLiteral("192.0.2.1"));
        records->SetValue(QStringLiteral("setip_record.num_host_bits"), 8);
    }
    // A query gets the whole matching record under the answer code. A set datagram gets only the
    // four header bytes with the set-answer code, and its data is not stored. Anything else gets
    // no reply.
    std::vector<QByteArray> Answer(const QByteArray& d) {
        int i = records->FindPacketByHeader(d, hkQuery);
        if (i >= 0) return {records->Packet(i)->DatagramAs(hkAnswer)};
        i = records->FindPacketByHeader(d, hkSet);
        if (i >= 0 && answerSets) return {records->Packet(i)->HeaderBytes(hkSetAnswer)};
        return {};
    }
};

// Answers questions without a dialog.
class TTestSender : public TfDataSender {
public:
    TTestSender(uint16_t port, TDataManager* manager) : TfDataSender(nullptr, port, manager) {}
    // The reply every question gets; No unless a test changes it.
    QMessageBox::StandardButton answer = QMessageBox::No;
    QStringList questions;

protected:
    // Records each question as "caption: text" and returns answer at once, so no dialog blocks the
    // test.
    QMessageBox::StandardButton Question(const QString& text, unsigned, const QString& caption) override {
        questions << caption + QStringLiteral(": ") + text;
        return answer;
    }
};

struct DataSenderTest : ::testing::Test {
    std::unique_ptr<TTestSender> Sender(uint16_t port, TDataManager* manager = nullptr) {
        auto s = std::make_unique<TTestSender>(port, manager);
        // The unique_ptr owns the window, so closing it must not delete it too.
        s->setAttribute(Qt::WA_DeleteOnClose, false);
        s->TargetIP = QStringLiteral("127.0.0.1");
        return s;
    }
};

// The record's datagram under kind k, built without changing the record.
QByteArray Record(TDataManager& m, const char* name, THeaderKind k) {
    return m.FindPacket(QString::fromLatin1(name))->DatagramAs(k);
}

} // namespace

TEST(DataSenderPercent, RoundsHalvesToEven) {
    const struct {
        int done, total, percent;
    } cases[] = {{0, 4, 0}, {1, 3, 33}, {2, 3, 67}, {1, 8, 12}, {3, 8, 38}, {4, 4, 100}, {0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PercentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST_F(DataSenderTest, SearchByIPGivesTheModulesMAC) {
    TModule module;
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); });
    auto s = Sender(peer.Port());
    QString mac;
    // The module answers the search query with searching_record, whose unit_mac becomes mac.
    EXPECT_TRUE(s->SearchByIP(QStringLiteral("127.0.0.1"), {}, mac));
    EXPECT_EQ(mac, kModuleMAC);
    EXPECT_TRUE(s->Answered);
    EXPECT_EQ(s->lblCaption->text(), QStringLiteral("Vyhledávám zařízení 127.0.0.1..."));
    ASSERT_FALSE(peer.Received().empty());
    // The first datagram sent is the bare query header for that record.
    EXPECT_EQ(peer.Received().front(), QByteArray::fromHex("000000f6"));
}

// The MAC search aimed at the peer (keepSocket) instead of the broadcast address.
TEST_F(DataSenderTest, SearchByMACTakesOnlyAFullAnswerWithTheWantedMAC) {
    // 'other' is a second module whose record carries a different MAC.
    TModule module;
    TModule other;
    TDataItem* otherMac = other.records->FindItem(QStringLiteral("searching_record.unit_mac"));
    otherMac->SetReadOnly(false);
    otherMac->SetValue(QStringLiteral("00-20-4a-00-00-09"));
    const QByteArray right = Record(*module.records, "searching_record", hkAnswer);
    // A full answer is 30 bytes; the cases check that only such an answer carrying the wanted MAC
    // counts.
    ASSERT_EQ(right.size(), 30);
    const QByteArray wrong = Record(*other.records, "searching_record", hkAnswer);
    const struct {
        const char* what;
        std::vector<QByteArray> replies;
        bool found;
    } cases[] = {
        {"other MAC first", {wrong, right}, true},
        {"other MAC only", {wrong}, false},
        {"query code instead of answer", {Record(*module.records, "searching_record", hkQuery)}, false},
        // A bare answer code must not inherit the MAC of the datagram before it.
        {"header only after the right MAC",
         {Record(*module.records, "searching_record", hkQuery), QByteArray::fromHex("000000f7")},
         false},
    };
    for (const auto& c : cases) {
        // The peer sends the case's replies, in order, to whatever it receives.
        TUdpPeer peer([&](const QByteArray&) { return c.replies; });
        auto s = Sender(peer.Port());
        // A short timeout keeps the failing cases quick.
        s->Timeout = 200;
        // With keepSocket true the search uses this socket, already aimed at and bound for the
        // peer, instead of the broadcast address.
        s->Socket().SetRemoteIP(QStringLiteral("127.0.0.1"));
        s->Socket().SetRemotePort(peer.Port());
        s->Socket().Bind();
        QString ip;
        // The wanted MAC is upper-case and the module's is lower-case, so the comparison ignores
        // case.
        EXPECT_EQ(s->SearchByMAC(kModuleMAC.toUpper(), QStringLiteral("Hledám"), ip, true), c.found)
            << c.what;
        EXPECT_EQ(ip, c.found ? QStringLiteral("127.0.0.1") : QString()) << c.what;
        EXPECT_EQ(s->FoundIP, ip) << c.what;
        // Broadcast reception is left off afterwards, whether the module was found or not.
        EXPECT_FALSE(s->Socket().BroadCastAccept()) << c.what;
    }
}

TEST_F(DataSenderTest, ReadAndWriteAllSetupRecords) {
    TModule module;
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); });
    auto manager = CreateDefinitionManager();
    auto s = Sender(peer.Port(), manager.get());
    // All four setup records are queried and loaded from the module's answers.
    EXPECT_EQ(s->ReadSetupRecords(), 4);
    EXPECT_EQ(s->RecordsTotal, 4);
    EXPECT_EQ(s->RecordsDone, 4);
    EXPECT_EQ(s->lblCaption->text(), QStringLiteral("4 z 4 záznam(ů) přijato."));
    EXPECT_EQ(manager->GetValue("SetupRecord0.unit_port").toUInt(), 10001u);
    EXPECT_EQ(manager->GetValue("SetupRecord5.device_name").toString(), QStringLiteral("Sklad"));

    manager->SetValue("SetupRecord5.device_name", QStringLiteral("Hala"));
    // Every loaded record is sent with the set code, and each is confirmed.
    EXPECT_EQ(s->WriteSetupRecords(true), 4);
    EXPECT_EQ(s->lblCaption->text(), QStringLiteral("Všechny záznamy uloženy (4)"));
    std::vector<QByteArray> sets;
    for (const QByteArray& d : peer.Received())
        if (module.records->FindPacketByHeader(d, hkSet) >= 0) sets.push_back(d);
    ASSERT_EQ(sets.size(), 4u);
    // Byte 1 of each set datagram is 1 while more records follow and 0 on the last.
    const char moreFollow[] = {1, 1, 1, 0};
    for (size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(sets[i].at(1), moreFollow[i]) << i;
        // The first record is 124 bytes and the other three are 130.
        EXPECT_EQ(sets[i].size(), i == 0 ? 124 : 130) << i;
    }
    // Bytes 81 to 84 of the last record hold the changed device name.
    EXPECT_EQ(sets[3].mid(81, 4), QByteArray("Hala"));
}

TEST_F(DataSenderTest, BadAnswersLeaveRecordsUnread) {
    TModule module;
    const QByteArray r0 = Record(*module.records, "SetupRecord0", hkAnswer);
    const QByteArray r2 = Record(*module.records, "SetupRecord2", hkAnswer);
    const QByteArray r4 = Record(*module.records, "SetupRecord4", hkAnswer);
    const QByteArray r5 = Record(*module.records, "SetupRecord5", hkAnswer);
    // Only SetupRecord4 and SetupRecord5 answer properly (the latter oversized).
    TUdpPeer peer([&](const QByteArray& d) -> std::vector<QByteArray> {
        // SetupRecord0's query gets a cut answer, an empty datagram and a bare answer header; none
        // of them loads it.
        if (d == QByteArray::fromHex("000000e0"))
            return {r0.left(100), QByteArray(), QByteArray::fromHex("000000d0")};
        // SetupRecord2 gets a set datagram back instead of an answer.
        if (d == QByteArray::fromHex("000000e2")) return {Record(*module.records, "SetupRecord2", hkSet)};
        if (d == QByteArray::fromHex("000000e4")) return {r4};
        // The oversized answer is taken with its excess dropped, so SetupRecord5 still loads.
        if (d == QByteArray::fromHex("000000e5")) return {r5 + QByteArray(40, 'x')};
        return {};
    });
    (void)r2;
    auto manager = CreateDefinitionManager();
    auto s = Sender(peer.Port(), manager.get());
    s->Timeout = 200;
    // Only SetupRecord4 and SetupRecord5 count toward the result.
    EXPECT_EQ(s->ReadSetupRecords(), 2);
    EXPECT_FALSE(manager->FindPacket("SetupRecord0")->Loaded());
    EXPECT_FALSE(manager->FindPacket("SetupRecord2")->Loaded());
    EXPECT_TRUE(manager->FindPacket("SetupRecord4")->Loaded());
    EXPECT_TRUE(manager->FindPacket("SetupRecord5")->Loaded());
    EXPECT_EQ(manager->GetValue("SetupRecord5.device_name").toString(), QStringLiteral("Sklad"));
}

TEST_F(DataSenderTest, WriteCountsEachRecordOnceAndSendsNothingWithoutLoadedRecords) {
    const QByteArray confirm0 = QByteArray::fromHex("000000b0");
    // Every datagram gets three set-answer confirmations, all carrying SetupRecord0's code.
    TUdpPeer peer([&](const QByteArray&) { return std::vector<QByteArray>{confirm0, confirm0, confirm0}; });
    auto manager = CreateDefinitionManager();
    auto s = Sender(peer.Port(), manager.get());
    s->Timeout = 200;
    // With no record loaded, nothing is written and the total is 0.
    EXPECT_EQ(s->WriteSetupRecords(true), 0);
    EXPECT_EQ(s->RecordsTotal, 0);
    // Only loaded records are written, so marking two gives two set datagrams.
    manager->FindPacket("SetupRecord0")->SetLoaded(true);
    manager->FindPacket("SetupRecord2")->SetLoaded(true);
    EXPECT_EQ(s->WriteSetupRecords(true), 1); // only SetupRecord0 is confirmed, three times
    EXPECT_EQ(peer.Received().size(), 2u);
}

TEST_F(DataSenderTest, ReadIPSettingsFromTheModule) {
    TModule module;
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); });
    // The settings must come back the same with a definition manager and without one.
    for (bool withManager : {true, false}) {
        auto manager = CreateDefinitionManager();
        auto s = Sender(peer.Port(), withManager ? manager.get() : nullptr);
        // ip names the module to ask and receives the address it reports.
        QString ip = QStringLiteral("127.0.0.1"), gateway;
        uint32_t mask = 0;
        ASSERT_TRUE(s->ReadIPSettings(ip, gateway, mask)) << withManager;
        EXPECT_EQ(ip, QStringLiteral("192.0.2.7"));
        EXPECT_EQ(gateway, QStringLiteral("192.0.2.1"));
        // num_host_bits of 8 leaves 24 network bits, which is 255.255.255.0.
        EXPECT_EQ(IPAddrToText(mask), QStringLiteral("255.255.255.0"));
        EXPECT_EQ(s->pbProgress->value(), 100);
    }
}

TEST_F(DataSenderTest, SetIPWithoutQuerySendsDefaultsAndTheNewAddress) {
    TModule module;
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); });
    auto manager = CreateDefinitionManager();
    // A value set in the manager. The checks below expect zeros at bytes 12 to 15, so what is sent
    // does not come from the manager.
    manager->SetValue("setip_record._telnet_password", QStringLiteral("abcd"));
    auto s = Sender(peer.Port(), manager.get());
    // With the third argument true no query goes first, so the one datagram the peer sees is the
    // set.
    EXPECT_TRUE(s->SetIP(QStringLiteral("127.0.0.1"), QStringLiteral("192.0.2.50"), true, true,
                         TextToIPAddr(QStringLiteral("255.255.255.0")), QStringLiteral("192.0.2.1")));
    EXPECT_TRUE(s->Answered);
    EXPECT_TRUE(s->questions.isEmpty());
    const auto received = peer.Received();
    ASSERT_EQ(received.size(), 1u);
    const QByteArray d = received[0];
    ASSERT_EQ(d.size(), 124);
    EXPECT_EQ(d.left(4), QByteArray::fromHex("000000fd"));
    EXPECT_EQ(d.mid(4, 4), QByteArray::fromHex("c0000232"));
    EXPECT_EQ(d.mid(16, 4), QByteArray::fromHex("c0000201"));
    EXPECT_EQ(uint8_t(d.at(10)), 8);
    EXPECT_EQ(d.mid(12, 4), QByteArray(4, '\0'));
    EXPECT_EQ(d.mid(24, 2), QByteArray::fromHex("1127"));
}

TEST_F(DataSenderTest, SetIPAsksBeforeOverwritingAnUnreadRecord) {
    // A silent peer, so the query goes unanswered.
    TUdpPeer peer([](const QByteArray&) { return std::vector<QByteArray>{}; });
    auto s = Sender(peer.Port());
    s->Timeout = 100;
    // With the third argument false a query goes first. With no answer, the sender asks before
    // overwriting, gets No, and sends nothing more.
    EXPECT_FALSE(s->SetIP(QStringLiteral("127.0.0.1"), QStringLiteral("192.0.2.50"), false, true, 0, {}));
    ASSERT_EQ(s->questions.size(), 1);
    EXPECT_EQ(s->questions[0],
              QStringLiteral("Upozornění: Nastavení může způsobit přepsání původního nastavení.\r\n"
                             "Chcete pokračovat?"));
    EXPECT_EQ(peer.Received().size(), 1u); // the query only, no set datagram
}

TEST_F(DataSenderTest, WaitCyclesFollowTheTimeout) {
    TUdpPeer peer([](const QByteArray&) { return std::vector<QByteArray>{}; });
    auto manager = CreateDefinitionManager();
    // cycles is the expected WaitCycles for a 300 ms timeout: 4 for the search by IP (300/100+1),
    // 16 for one query (300/20+1) and 17 for the bulk read.
    const struct {
        const char* what;
        std::function<void(TTestSender&)> run;
        int cycles;
    } cases[] = {
        {"search by IP",
         [](TTestSender& s) {
             QString m;
             s.SearchByIP({}, {}, m);
         },
         300 / 100 + 1},
        {"query", [&](TTestSender& s) { s.QueryRecord(manager->Packet(0), true, true); }, 300 / 20 + 1},
        {"bulk read", [](TTestSender& s) { s.ReadSetupRecords(); }, 300 / 20 + 2},
    };
    for (const auto& c : cases) {
        auto s = Sender(peer.Port(), manager.get());
        s->Timeout = 300;
        c.run(*s);
        EXPECT_EQ(s->WaitCycles(), c.cycles) << c.what;
    }
}

TEST_F(DataSenderTest, TrafficLogMasksPasswords) {
    // Static so that the capture-less lambda used as the message handler can reach it.
    static QStringList lines;
    lines.clear();
    // Turns the traffic category on, so the exchange is logged through the handler below.
    QLoggingCategory::setFilterRules(QStringLiteral("ralvo.eth.traffic.debug=true"));
    // qInstallMessageHandler returns the previous handler, which is put back once the block has
    // run.
    const auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { lines << m; });
    {
        TModule module;
        // A password placed in SetupRecord5's answers; it must show in no log line.
        module.records->SetValue("SetupRecord5.smtp_password", QStringLiteral("tajne"));
        TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); });
        auto manager = CreateDefinitionManager();
        auto s = Sender(peer.Port(), manager.get());
        EXPECT_EQ(s->ReadSetupRecords(), 4);
        EXPECT_EQ(s->WriteSetupRecords(true), 4);
    }
    // Restored only after the block, so the destructors of the sender and peer run while capture
    // is still on.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QStringLiteral("ralvo.eth.traffic.debug=false"));
    // Logged datagrams are written as spaced hex; no line may contain secretHex.
    const QString secretHex = QStringLiteral("74 61 6a 6e 65");
    int withRecord5 = 0;
    for (const QString& l : lines) {
        EXPECT_FALSE(l.contains(secretHex)) << l.toStdString();
        // Counts lines showing SetupRecord5's answer header or its set header, with byte 1 either
        // 1 or 0.
        if (l.contains(QStringLiteral("00 00 00 d5")) || l.contains(QStringLiteral("00 01 00 c5")) ||
            l.contains(QStringLiteral("00 00 00 c5")))
            ++withRecord5;
    }
    EXPECT_EQ(withRecord5, 2); // the answer and the set datagram were logged, masked
}

// Closing the exchange window while it waits (its close button, the window
// manager's, or Escape) ends the exchange as cancelled: no more waiting, no question, the
// operation gives up, and the window goes only once no wait of it is running.
TEST_F(DataSenderTest, ClosingTheWindowDuringAnExchangeCancelsIt) {
    // The peer never answers, so each operation is inside a wait when the close arrives.
    TUdpPeer peer([](const QByteArray&) { return std::vector<QByteArray>{}; });
    // The MAC search broadcasts to loopback here; the real broadcast address is restored at the
    // end.
    SetEthBroadcastAddress(QStringLiteral("127.0.0.1"));
    using TRun = std::function<bool(TTestSender&, TDataManager&)>;
    const struct {
        const char* what;
        TRun run; // true when the operation claims success
    } operations[] = {
        {"search by IP",
         [](TTestSender& s, TDataManager&) {
             QString mac;
             return s.SearchByIP(QStringLiteral("127.0.0.1"), {}, mac) || !mac.isEmpty();
         }},
        {"search by MAC",
         [](TTestSender& s, TDataManager&) {
             QString ip;
             return s.SearchByMAC(kModuleMAC, {}, ip) || !ip.isEmpty();
         }},
        {"read", [](TTestSender& s, TDataManager&) { return s.ReadSetupRecords() > 0; }},
        {"write",
         [](TTestSender& s, TDataManager& m) {
             for (int i = 0; i < m.PacketCount(); ++i)
                 m.Packet(i)->SetLoaded(true);
             return s.WriteSetupRecords(true) > 0;
         }},
        // 0.0.0.0 asks nothing before the search; a module that is not found would be asked about.
        {"assignment",
         [](TTestSender& s, TDataManager&) {
             return s.AssignIPToMAC(kModuleMAC, QStringLiteral("0.0.0.0"), 0, {});
         }},
    };
    const struct {
        const char* how;
        std::function<void(QWidget*)> close;
    } ways[] = {
        {"close()", [](QWidget* w) { w->close(); }},
        {"window manager",
         [](QWidget* w) {
             QCloseEvent e;
             QCoreApplication::sendEvent(w->windowHandle(), &e);
         }},
        {"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
    };
    for (const auto& op : operations) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(op.what) + ", " + way.how);
            auto manager = CreateDefinitionManager();
            // As the windows use it: shown, and freeing itself when closed.
            QPointer<TTestSender> s = new TTestSender(peer.Port(), manager.get());
            s->TargetIP = QStringLiteral("127.0.0.1");
            s->show();
            int cyclesAtClose = -1;
            // 150 ms in, during the operation's wait, the window is closed and the wait count at
            // that moment is kept.
            QTimer::singleShot(150, s.data(), [&] {
                way.close(s);
                cyclesAtClose = s->WaitCycles();
            });
            // Every operation must report failure after the close.
            EXPECT_FALSE(op.run(*s, *manager));
            // Deletion has to wait until the operation has returned.
            ASSERT_TRUE(s) << "freed while its exchange ran";
            EXPECT_GE(cyclesAtClose, 1) << "not closed during a wait";
            EXPECT_EQ(s->WaitCycles(), cyclesAtClose) << "went on waiting after the close";
            EXPECT_FALSE(s->isVisible());
            EXPECT_TRUE(s->questions.isEmpty()) << s->questions.join(QStringLiteral(" | ")).toStdString();
            // Processing deferred deletes now must free the closed window.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(s.isNull()) << "left behind once the exchange ended";
            // Deletes nothing once the pointer is null; otherwise frees the window left behind.
            delete s.data();
        }
    }
    // Puts the broadcast address back for the tests that follow.
    SetEthBroadcastAddress(QStringLiteral("255.255.255.255"));
}

TEST(DataSenderNotice, CountsDownAndPressesOK) {
    // Flag 64 with a countdown of 5; ShowNotice returns the window it shows.
    QPointer<TfDataSender> w =
        TfDataSender::ShowNotice(nullptr, QStringLiteral("Hotovo"), QStringLiteral("OK"), false, 64, 5);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ResultImage(), 0);
    EXPECT_EQ(w->lblCaption->text(), QStringLiteral("Hotovo"));
    EXPECT_EQ(w->cmdOK->text(), QStringLiteral("OK [5]"));
    // Each tick lowers the count on the OK button by one, from 5 down to 0.
    for (int shown = 4; shown >= 0; --shown) {
        w->timCountDownTimer();
        EXPECT_EQ(w->cmdOK->text(), QStringLiteral("OK [%1]").arg(shown));
    }
    EXPECT_TRUE(w->isVisible());
    // A tick at 0 presses OK, which closes the window and schedules its deletion.
    w->timCountDownTimer();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull());
}

TEST(DataSenderNotice, IconFlagChoosesTheImage) {
    // Flags 1 and 5 give the same image, and 48 gives a different one from 16 or 32.
    const struct {
        unsigned flag;
        int image;
    } cases[] = {{0, 5}, {1, 4}, {5, 4}, {16, 2}, {32, 3}, {48, 1}, {64, 0}, {7, 0}};
    auto* w = new TfDataSender(nullptr, 0, nullptr);
    for (const auto& c : cases) {
        // 7 is no icon flag: the image of the previous notice stays.
        w->ShowNotice(QStringLiteral("x"), QStringLiteral("OK"), false, c.flag, 0);
        EXPECT_EQ(w->ResultImage(), c.image) << c.flag;
        EXPECT_EQ(w->cmdOK->text(), QStringLiteral("OK"));
    }
    // Port 0 given to the constructor yields DefaultConfigPort.
    EXPECT_EQ(w->Port, DefaultConfigPort);
    w->close();
}

TEST(DataSenderAssign, RefusesBadInputAtOnce) {
    const struct {
        const char* mac;
        const char* ip;
    } cases[] = {{"00:20:4a:01:02:03", "192.0.2.5"},
                 {"00-20-4a-01-02", "192.0.2.5"},
                 {"00-20-4a-01-02-03", "255.255.255.255"},
                 {"00-20-4a-01-02-03", "abc"}};
    // Colon separators, a five-byte MAC, the broadcast address and text that is no address must
    // each be refused.
    for (const auto& c : cases) {
        TTestSender s(0, nullptr);
        EXPECT_FALSE(s.AssignIPToMAC(QString::fromLatin1(c.mac), QString::fromLatin1(c.ip), 0, {}))
            << c.mac << c.ip;
        EXPECT_TRUE(s.questions.isEmpty());
        // Refused before any socket is opened.
        EXPECT_FALSE(s.Socket().HasHandle());
    }
}

namespace {

// A network namespace of the test's own with a veth pair (192.0.2.1 and
// 192.0.2.2), entered by the calling thread for the test's lifetime, so that a
// broadcast stays inside it. Needs root.
class TNetNamespace {
public:
    // The pid in the name keeps parallel runs apart. Without root nothing is created and Ok()
    // stays false.
    TNetNamespace() : name_(QStringLiteral("ralvo-e4-%1").arg(::getpid())) {
        if (::geteuid() != 0) return;
        const QString n = name_;
        if (!Run("ip netns add " + n)) return;
        // Set as soon as the namespace exists, so the destructor deletes it even if a later step
        // fails.
        created_ = true;
        ok_ = Run("ip -n " + n + " link set lo up") &&
              Run("ip -n " + n + " link add v0 type veth peer name v1") &&
              Run("ip -n " + n + " addr add 192.0.2.1/24 dev v0") &&
              Run("ip -n " + n + " addr add 192.0.2.2/24 dev v1") && Run("ip -n " + n + " link set v0 up") &&
              Run("ip -n " + n + " link set v1 up");
        if (!ok_) return;
        // The current namespace stays open so the destructor can switch back; setns moves only the
        // calling thread.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + n).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        ok_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~TNetNamespace() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        if (created_) Run("ip netns delete " + name_);
    }
    bool Ok() const { return ok_; }

private:
    // Runs a shell command with its errors hidden; returns true only on exit status 0.
    static bool Run(const QString& command) {
        return std::system((command + " 2>/dev/null").toLocal8Bit().constData()) == 0;
    }
    QString name_;
    bool created_ = false, ok_ = false;
    int original_ = -1;
};

} // namespace

TEST_F(DataSenderTest, BroadcastSearchInsideOwnNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a broadcast search needs a network namespace of its own, which needs root";
    TNetNamespace ns;
    if (!ns.Ok()) GTEST_SKIP() << "could not set up a network namespace";
    TModule module;
    // Created after entering the namespace, so its socket is inside it; bound to INADDR_ANY so the
    // broadcast reaches it.
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); }, INADDR_ANY);
    // The local adapter address is set only while the sender is being made.
    SetEthLocalAdapterIP(TextToIPAddr(QStringLiteral("192.0.2.1")));
    auto s = Sender(peer.Port());
    SetEthLocalAdapterIP(0);
    QString ip;
    EXPECT_TRUE(s->WaitForMAC(kModuleMAC, {}, ip));
    EXPECT_FALSE(ip.isEmpty());
    EXPECT_EQ(s->FoundIP, ip);
    // WaitForMAC leaves Timeout at 3500.
    EXPECT_EQ(s->Timeout, 3500);
    EXPECT_EQ(s->lblCaption->text(), QStringLiteral("Čekám na zařízení..."));
    s->CloseSocket();
}

TEST_F(DataSenderTest, AssignIPToAReachableModuleInsideOwnNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "an address assignment needs a network namespace of its own, which needs root";
    TNetNamespace ns;
    if (!ns.Ok()) GTEST_SKIP() << "could not set up a network namespace";
    TModule module;
    TUdpPeer peer([&](const QByteArray& d) { return module.Answer(d); }, INADDR_ANY);
    SetEthLocalAdapterIP(TextToIPAddr(QStringLiteral("192.0.2.1")));
    auto s = Sender(peer.Port());
    SetEthLocalAdapterIP(0);
    // Yes to every question the assignment asks.
    s->answer = QMessageBox::Yes;
    EXPECT_TRUE(s->AssignIPToMAC(kModuleMAC, QStringLiteral("192.0.2.50"),
                                 TextToIPAddr(QStringLiteral("255.255.255.0")), QStringLiteral("192.0.2.1")));
    s->CloseSocket();
    bool setSeen = false;
    for (const QByteArray& d : peer.Received())
        if (d.size() == 124 && uint8_t(d.at(3)) == 0xfd) {
            setSeen = true;
            EXPECT_EQ(d.mid(4, 4), QByteArray::fromHex("c0000232"));
        }
    EXPECT_TRUE(setSeen);
}
