// The traffic monitor of the device window against the simulated module on
// loopback TCP: what the line did, in order, decoded, with faults in red.
#include "test_DeviceWindowFixture.h"
#include "u_TesselStack.h"
#include "ufTrafficMonitor.h"

#include <QBrush>
#include <QTableView>

namespace {

struct DeviceWindowTraffic : DeviceWindowFixture {
    static TfTrafficMonitor* OpenMonitor(TfRalvoB* w) {
        w->mTrafficMonitor->trigger();
        TfTrafficMonitor* m = w->TrafficMonitor();
        EXPECT_TRUE(m && m->isVisible());
        return m;
    }
    // Index of the first row at or after from whose kind and meaning match, or -1.
    static int Find(TTrafficModel& model, TTrafficKind kind, const QString& meaningPart, int from = 0) {
        for (int r = from; r < model.rowCount(); ++r)
            if (model.Row(r).kind == kind && TrafficColumns(model.Row(r)).meaning.contains(meaningPart))
                return r;
        return -1;
    }
    static bool WaitForRow(TfTrafficMonitor* m, TTrafficKind kind, const QString& meaningPart, int from = 0) {
        return QTest::qWaitFor([&] { return Find(m->Model(), kind, meaningPart, from) >= 0; }, 10000);
    }
};

TEST_F(DeviceWindowTraffic, RequestsAnswersAnAutomaticMessageAndATimeOutInOrder) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    TfTrafficMonitor* m = OpenMonitor(w);
    ASSERT_TRUE(m);
    TTrafficModel& model = m->Model();
    OnLink(w, [](TRalvoAgreg& s) { s.Device()->SetAutoSend(true); });
    Tick(w);
    ASSERT_TRUE(WaitForRow(m, TTrafficKind::Answer, QStringLiteral("všechny vstupy rozepnuty")));
    sim->SetInput(2, true);
    ASSERT_TRUE(WaitForRow(m, TTrafficKind::AutoMessage, QStringLiteral("vstup 2 sepnut")));
    sim->SetSilent(true);
    Tick(w);
    ASSERT_TRUE(WaitForRow(m, TTrafficKind::Timeout, QStringLiteral("time-out")));

    const int request = Find(model, TTrafficKind::Request, QStringLiteral("čtení vstupů"));
    const int answer = Find(model, TTrafficKind::Answer, QStringLiteral("všechny vstupy rozepnuty"), request);
    const int automatic =
        Find(model, TTrafficKind::AutoMessage, QStringLiteral("automatická zpráva: vstup 2 sepnut"));
    const int timeout =
        Find(model, TTrafficKind::Timeout, QStringLiteral("odpověď nepřišla (time-out): čtení"));
    EXPECT_GE(request, 0);
    EXPECT_GT(answer, request);
    EXPECT_GT(automatic, answer);
    EXPECT_GT(timeout, automatic);
    // The request of the time-out is the row before it.
    EXPECT_EQ(model.Row(timeout - 1).kind, TTrafficKind::Request);

    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, column), role);
    };
    EXPECT_EQ(cell(request, TTrafficModel::colAddress).toString(), QStringLiteral("49"));
    EXPECT_EQ(cell(request, TTrafficModel::colInstruction).toString(), QStringLiteral("0x31"));
    EXPECT_EQ(cell(request, TTrafficModel::colSignature), cell(answer, TTrafficModel::colSignature));
    EXPECT_TRUE(cell(answer, TTrafficModel::colBytes).toString().startsWith(QStringLiteral("2A 61 ")));
    EXPECT_FALSE(cell(answer, TTrafficModel::colMeaning, Qt::ForegroundRole).isValid());
    EXPECT_EQ(cell(timeout, TTrafficModel::colMeaning, Qt::ForegroundRole).value<QBrush>().color(),
              QColor(200, 0, 0));
    // Times count from the opening, in order; the tooltip has the time of day.
    EXPECT_LE(cell(answer, 0).toString().toDouble(), cell(timeout, 0).toString().toDouble());
    EXPECT_TRUE(QDateTime::fromString(cell(timeout, 0, Qt::ToolTipRole).toString(),
                                      QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                    .isValid());
}

TEST_F(DeviceWindowTraffic, FaultsOfTheLineShowAsTheirKind) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    TfTrafficMonitor* m = OpenMonitor(w);
    ASSERT_TRUE(m);
    struct Case {
        const char* what;
        std::function<void(TSimModule&, bool)> set;
        TTrafficKind kind;
    };
    const Case cases[] = {
        {"noise", [](TSimModule& s, bool on) { s.SetNoise(on); }, TTrafficKind::Noise},
        {"broken frames", [](TSimModule& s, bool on) { s.SetNoise(on); }, TTrafficKind::Broken},
        {"wrong signatures", [](TSimModule& s, bool on) { s.SetWrongSignatures(on); },
         TTrafficKind::OtherFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(*sim, true);
        const int from = m->Model().rowCount();
        // A few rounds: the simulated noise comes at random (seeded).
        for (int i = 0; i < 5 && Find(m->Model(), c.kind, {}, from) < 0; ++i) {
            Tick(w);
            m->FlushNow();
        }
        EXPECT_GE(Find(m->Model(), c.kind, {}, from), 0);
        c.set(*sim, false);
    }
}

TEST_F(DeviceWindowTraffic, ClosedMonitorLeavesTheStackAndANewLinkIsHeard) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    QPointer<TfTrafficMonitor> m = OpenMonitor(w);
    // The button in the header opens the same window.
    w->cmdMonitor->Button->click();
    EXPECT_EQ(w->TrafficMonitor(), m.data());
    m->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.isNull(); }, 5000));
    // The session's stack has no observer any more: a closed monitor costs nothing.
    Tick(w);
    bool observed = true;
    OnLink(w, [&](TRalvoAgreg& s) {
        auto* stack = dynamic_cast<TTesselStack*>(s.Device()->GetStack().get());
        observed = !stack || stack->HasTrafficObserver();
    });
    EXPECT_FALSE(observed);

    // Open again, then connect anew: the new link's stack reports to it.
    m = OpenMonitor(w);
    ASSERT_TRUE(w->ConnectModule(Conn(), 49));
    ASSERT_TRUE(WaitForRow(m, TTrafficKind::Answer, QStringLiteral("typ „RALVO")));
}

} // namespace
