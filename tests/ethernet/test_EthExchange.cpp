// The exchange engine on its own, against the simulated Ethernet module on
// loopback (MAC searches aimed at 127.0.0.1) and against a socket that never
// answers; cancelling from another thread; and the window keeping the
// user-interface thread free while the engine waits.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_EthExchange.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "uf_DataSender.h"

namespace {

const QString kSimMAC = QStringLiteral("02-52-4c-00-00-01");

// A configuration socket on 127.0.0.1 that takes datagrams and never answers.
class TSilentPeer {
public:
    TSilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TSilentPeer() { ::close(fd_); }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct EthExchangeTest : ::testing::Test {
    void SetUp() override { SetEthBroadcastAddress(QStringLiteral("127.0.0.1")); }
    void TearDown() override { SetEthBroadcastAddress(QStringLiteral("255.255.255.255")); }
};

// What an operation gave, as text, so that one table covers them all.
using TOperation = std::function<QString(TEthExchange&, TDataManager&)>;

struct TOperationCase {
    const char* what;
    TOperation run;
    QString answered; // against the simulated module
    QString silent;   // against a socket that never answers
};

const TOperationCase kOperations[] = {
    {"search by IP",
     [](TEthExchange& e, TDataManager&) {
         QString mac;
         return e.SearchByIP(QStringLiteral("127.0.0.1"), {}, mac) ? mac : QStringLiteral("-");
     },
     kSimMAC, QStringLiteral("-")},
    {"search by MAC",
     [](TEthExchange& e, TDataManager&) {
         QString ip;
         return e.SearchByMAC(kSimMAC, {}, ip) ? ip : QStringLiteral("-");
     },
     QStringLiteral("127.0.0.1"), QStringLiteral("-")},
    {"read setup records",
     [](TEthExchange& e, TDataManager&) {
         e.PrepareTransfer(QStringLiteral("127.0.0.1"));
         return QString::number(e.ReadSetupRecords());
     },
     QStringLiteral("4"), QStringLiteral("0")},
    {"read, change and write setup records",
     [](TEthExchange& e, TDataManager& m) {
         e.PrepareTransfer(QStringLiteral("127.0.0.1"));
         const int read = e.ReadSetupRecords();
         m.SetValue(QStringLiteral("SetupRecord5.device_name"), QStringLiteral("Hala"));
         return QStringLiteral("%1 %2").arg(read).arg(e.WriteSetupRecords(true));
     },
     QStringLiteral("4 4"), QStringLiteral("0 0")},
    {"read IP settings",
     [](TEthExchange& e, TDataManager&) {
         QString ip = QStringLiteral("127.0.0.1"), gateway;
         uint32_t mask = 0;
         return e.ReadIPSettings(ip, gateway, mask) ? ip : QStringLiteral("-");
     },
     QStringLiteral("127.0.0.1"), QStringLiteral("-")},
    // Read first, so that nothing is asked; the module keeps its address. The
    // silent one is asked about overwriting, and no handler answers no.
    {"set IP",
     [](TEthExchange& e, TDataManager&) {
         const bool ok = e.SetIP(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"), false, true,
                                 TextToIPAddr(QStringLiteral("255.0.0.0")), QStringLiteral("0.0.0.0"));
         return ok ? QStringLiteral("set") : QStringLiteral("-");
     },
     QStringLiteral("set"), QStringLiteral("-")},
};

} // namespace

// Every operation against the simulated module gives its answer, and against a
// socket that never answers fails after its time-out.
TEST_F(EthExchangeTest, OperationsAgainstTheSimulatedModuleAndASilentOne) {
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    TSilentPeer silent;
    for (const auto& op : kOperations) {
        for (const bool answering : {true, false}) {
            SCOPED_TRACE(std::string(op.what) + (answering ? ", module" : ", silent"));
            auto manager = CreateDefinitionManager();
            TEthExchange e(answering ? eth.ConfigEndpoint().port : silent.Port(), manager.get());
            e.TargetIP = QStringLiteral("127.0.0.1");
            e.Timeout = answering ? 3500 : 200;
            QStringList captions;
            e.OnCaption = [&](const QString& text) { captions << text; };
            EXPECT_EQ(op.run(e, *manager).toStdString(), (answering ? op.answered : op.silent).toStdString());
            EXPECT_FALSE(captions.isEmpty());
        }
    }
    EXPECT_EQ(eth.Records().Record(5).mid(81, 4), QByteArray("Hala"));
}

// Cancel from another thread ends every wait at once: the operation gives up
// as if nothing had answered and no wait slice runs after Cancel has returned.
// The time-out is far longer than the guard against a hang.
TEST_F(EthExchangeTest, CancelFromAnotherThreadEndsEveryOperation) {
    TSilentPeer silent;
    const struct {
        const char* what;
        std::function<bool(TEthExchange&, TDataManager&)> run; // true: claims success
    } cases[] = {
        {"search by IP",
         [](TEthExchange& e, TDataManager&) {
             QString mac;
             return e.SearchByIP(QStringLiteral("127.0.0.1"), {}, mac) || !mac.isEmpty();
         }},
        {"wait for MAC",
         [](TEthExchange& e, TDataManager&) {
             QString ip;
             return e.WaitForMAC(kSimMAC, {}, ip) || !ip.isEmpty();
         }},
        {"read", [](TEthExchange& e, TDataManager&) { return e.ReadSetupRecords() > 0; }},
        {"write",
         [](TEthExchange& e, TDataManager& m) {
             for (int i = 0; i < m.PacketCount(); ++i)
                 m.Packet(i)->SetLoaded(true);
             return e.WriteSetupRecords(true) > 0;
         }},
        {"set IP",
         [](TEthExchange& e, TDataManager&) {
             return e.SetIP(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), true, true, 0, {});
         }},
        // 0.0.0.0 asks nothing before its search; the question after it would be answered yes.
        {"assignment",
         [](TEthExchange& e, TDataManager&) {
             return e.AssignIPToMAC(kSimMAC, QStringLiteral("0.0.0.0"), 0, {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = CreateDefinitionManager();
        TEthExchange e(silent.Port(), manager.get());
        e.TargetIP = QStringLiteral("127.0.0.1");
        e.Timeout = 600000;
        QStringList questions;
        e.OnQuestion = [&](const QString& text, unsigned, const QString&) {
            questions << text;
            return true;
        };
        std::promise<void> waiting;
        bool announced = false;
        // The first caption comes before the first wait.
        e.OnCaption = [&](const QString&) {
            if (!std::exchange(announced, true)) waiting.set_value();
        };
        auto result = std::async(std::launch::async, [&] { return c.run(e, *manager); });
        ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        e.Cancel();
        const int cyclesAtCancel = e.WaitCycles();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "still waiting";
        EXPECT_FALSE(result.get());
        EXPECT_EQ(e.WaitCycles(), cyclesAtCancel);
        EXPECT_TRUE(questions.isEmpty()) << questions.join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(e.Cancelled());
    }
}

// While the window waits for a search nobody answers, the user-interface
// thread goes on running its timers: many more ticks than the engine has wait
// slices (a window that only looked at its events between slices would see at
// most one tick a slice).
TEST_F(EthExchangeTest, TheWindowKeepsTheUserInterfaceThreadRunning) {
    TSilentPeer silent;
    TfDataSender w(nullptr, silent.Port(), nullptr);
    w.setAttribute(Qt::WA_DeleteOnClose, false);
    w.Timeout = 1000;
    w.show();
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start();
    QString mac;
    EXPECT_FALSE(w.SearchByIP(QStringLiteral("127.0.0.1"), {}, mac));
    tick.stop();
    EXPECT_EQ(w.WaitCycles(), 1000 / 100 + 1);
    EXPECT_GT(ticks, 5 * w.WaitCycles()) << ticks << " ticks";
    EXPECT_EQ(w.lblCaption->text(), QStringLiteral("Vyhledávám zařízení 127.0.0.1..."));
    EXPECT_FALSE(w.aniSearch->isVisible());
    w.CloseSocket();
}
