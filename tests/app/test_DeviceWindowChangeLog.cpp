// The device window's change log and trends against the simulated module: a row
// for each kind of change, a folder that vanishes and comes back, the chart fed
// by the polling rounds.
#include "test_DeviceWindowFixture.h"

#include "u_TrendStore.h"
#include "ufTrends.h"

#include <QDir>
#include <QFileDialog>
#include <QLineSeries>
#include <QRegularExpression>

namespace {

const QString kModule = QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1");

QStringList Lines(const QString& file) {
    return QString::fromUtf8(ReadAll(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A step a user (or the line) takes, and the rows it must leave.
struct TChangeStep {
    const char* name;
    std::function<void(DeviceWindowFixture&, TfRalvoB*)> act;
    QStringList rows; // kind,number,name,value
};

TEST_F(DeviceWindowFixture, ChangeLogWritesARowForEachChange) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("změny.csv"));
    {
        TModalScript script({[&](QWidget* m) {
            ASSERT_TRUE(qobject_cast<QFileDialog*>(m));
            auto* name = m->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_TRUE(name);
            name->setText(file);
            QTest::keyClick(name, Qt::Key_Return);
        }});
        w->mChangeLog->trigger();
    }
    ASSERT_EQ(w->ChangeLogPath(), file);
    EXPECT_TRUE(w->mChangeLog->isChecked());
    EXPECT_TRUE(w->timChangeLog->isActive());
    EXPECT_EQ(Lines(file), QStringList{QStringLiteral("time,module,kind,number,name,value")});
    Tick(w); // the present states are learnt, not written

    const TChangeStep steps[] = {
        // The module counts the input's rising edge too.
        {"input",
         [](DeviceWindowFixture& f, TfRalvoB*) { f.sim->SetInput(3, true); },
         {"input,3,Vstup 3,1", "counter,3,Vstup 3,1"}},
        {"output switched",
         [](DeviceWindowFixture&, TfRalvoB* w) {
             OnLink(w, [](TRalvoAgreg& s) { ASSERT_TRUE(s.Device()->SetOutput(1, true, 0, true)); });
         },
         {"output,1,Zvonek,1"}},
        {"counter",
         [](DeviceWindowFixture& f, TfRalvoB*) { f.sim->SetCounter(4, 42); },
         {"counter,4,Vstup 4,42"}},
        {"temperature",
         [](DeviceWindowFixture& f, TfRalvoB*) { f.sim->SetTemperature(21.0); },
         {QStringLiteral("temperature,1,Teploměr,21.0")}},
    };
    const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
    int expectedLines = 1;
    for (const TChangeStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*this, w);
        Tick(w);
        w->timChangeLogTimer();
        const QStringList lines = Lines(file);
        ASSERT_EQ(lines.size(), expectedLines + step.rows.size())
            << lines.join(QLatin1Char('\n')).toStdString();
        for (const QString& expected : step.rows) {
            const QString& row = lines[expectedLines++];
            const int afterTime = int(row.indexOf(QLatin1Char(',')));
            EXPECT_TRUE(time.match(row.left(afterTime)).hasMatch()) << row.toStdString();
            EXPECT_EQ(row.mid(afterTime + 1), kModule + QLatin1Char(',') + expected);
        }
    }

    // Off again from the menu: the file stays as written.
    w->mChangeLog->trigger();
    EXPECT_TRUE(w->ChangeLogPath().isEmpty());
    EXPECT_FALSE(w->mChangeLog->isChecked());
    sim->SetInput(3, false);
    Tick(w);
    EXPECT_EQ(Lines(file).size(), expectedLines);
}

// The folder of the log goes away (a stick pulled out): told once in the
// indicator while polling goes on; once it is back the waiting rows follow.
TEST_F(DeviceWindowFixture, ChangeLogOnAVanishedFolderIsToldOnceAndResumes) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("stick"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/log.csv");
    ASSERT_TRUE(w->StartChangeLog(file, false));
    Tick(w);
    ASSERT_TRUE(QDir(folder).removeRecursively());

    sim->SetCounter(1, 7);
    Tick(w);
    w->timChangeLogTimer();
    EXPECT_EQ(w->ErrorKind(), 0);
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Záznam změn"));
    EXPECT_TRUE(w->ErrorText().startsWith(QStringLiteral("Změny nelze zapsat do souboru ") + file))
        << w->ErrorText().toStdString();
    w->HideError();
    sim->SetCounter(2, 8);
    const int rounds = w->RoundsDone();
    Tick(w);
    w->timChangeLogTimer();
    EXPECT_EQ(w->ErrorKind(), -1) << "told again";
    EXPECT_GT(w->RoundsDone(), rounds);
    EXPECT_TRUE(w->LinkOK());

    ASSERT_TRUE(QDir().mkpath(folder));
    w->timChangeLogTimer();
    const QStringList lines = Lines(file);
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("time,module,kind,number,name,value"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(",counter,1,Tlacitko,7"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",counter,2,Vstup 2,8"))) << lines[2].toStdString();
}

// The chart is fed by the rounds the window runs anyway.
TEST_F(DeviceWindowFixture, TrendsFollowThePollingRounds) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    sim->SetCounter(2, 5);
    Tick(w);
    const int requests = sim->RequestCount();
    w->mTrends->trigger();
    TfTrends* t = w->Trends();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isVisible());
    EXPECT_EQ(sim->RequestCount(), requests) << "the chart asked the module itself";
    ASSERT_EQ(t->counterSeries.size(), 8);
    ASSERT_TRUE(t->temperatureSeries);
    EXPECT_EQ(t->CounterLegend(1), QStringLiteral("Čítač 2 (Vstup 2): 5"));
    const int before = int(t->counterSeries[1]->count());
    sim->SetCounter(2, 6);
    Tick(w);
    EXPECT_EQ(t->CounterLegend(1), QStringLiteral("Čítač 2 (Vstup 2): 6"));
    EXPECT_EQ(t->counterSeries[1]->count(), before + 1);
    EXPECT_TRUE(t->windowTitle().endsWith(kModule));
}

} // namespace
