// The traffic monitor window on its own, fed through its observer as a stack
// feeds it: pause, clear, the filter, copying, saving and the ring's bound.
#include "u_Ralvo.h"
#include "ufTrafficMonitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TTrafficEvent Event(TTrafficEvent::TKind kind, const QByteArray& bytes, int64_t us) {
    TTrafficEvent e;
    e.kind = kind;
    e.bytes = bytes;
    e.tickUs = us;
    return e;
}

struct TrafficMonitor : ::testing::Test {
    std::unique_ptr<TfTrafficMonitor> m = std::make_unique<TfTrafficMonitor>();
    int64_t us = TrafficTickUs();

    // One exchange: a request, its answer, an automatic message, a time-out and noise.
    void Exchange(uint8_t sig) {
        const QByteArray request = BuildFrame(49, sig, 0x31, {});
        m->Observer()->Traffic(Event(TTrafficEvent::Sent, request, us += 1000));
        m->Observer()->Traffic(
            Event(TTrafficEvent::Frame, BuildFrame(49, sig, 0, QByteArray(1, '\0')), us += 1000));
        m->Observer()->Traffic(Event(TTrafficEvent::Frame, BuildFrame(49, 0, 13, "\x04"), us += 1000));
        const QByteArray second = BuildFrame(49, uint8_t(sig + 1), 0x30, {});
        m->Observer()->Traffic(Event(TTrafficEvent::Sent, second, us += 1000));
        m->Observer()->Traffic(Event(TTrafficEvent::Timeout, second, us += 1000));
        m->Observer()->Traffic(Event(TTrafficEvent::Noise, "\x01\x02", us += 1000));
        m->FlushNow();
    }
    QString Meanings() const {
        QStringList out;
        for (int r = 0; r < m->Model().rowCount(); ++r)
            out << TrafficColumns(m->Model().Row(r)).meaning;
        return out.join(QStringLiteral(" | "));
    }
};

TEST_F(TrafficMonitor, FilterPauseAndClear) {
    Exchange(1);
    EXPECT_EQ(Meanings(),
              QStringLiteral("čtení vstupů | všechny vstupy rozepnuty | automatická zpráva: vstup 3 sepnut | "
                             "čtení výstupů | odpověď nepřišla (time-out): čtení výstupů | "
                             "bajty, které nejsou rámcem"));
    struct Case {
        QCheckBox* box;
        const char* left; // with only this group shown
    };
    const Case cases[] = {
        {m->cbRequests, "čtení vstupů | čtení výstupů"},
        {m->cbAnswers, "všechny vstupy rozepnuty"},
        {m->cbAutoMessages, "automatická zpráva: vstup 3 sepnut"},
        {m->cbFaults, "odpověď nepřišla (time-out): čtení výstupů | bajty, které nejsou rámcem"},
    };
    for (const Case& only : cases) {
        for (const Case& c : cases)
            c.box->setChecked(c.box == only.box);
        EXPECT_EQ(Meanings(), QString::fromUtf8(only.left)) << only.box->text().toStdString();
    }
    // Lines that arrive under a filter are filtered too.
    Exchange(3);
    EXPECT_EQ(m->Model().rowCount(), 4);
    for (const Case& c : cases)
        c.box->setChecked(true);
    EXPECT_EQ(m->Model().rowCount(), 12);

    // Paused, the rows stay as they are; what came meanwhile follows the pause.
    QTest::mouseClick(m->btnPause, Qt::LeftButton);
    EXPECT_EQ(m->btnPause->text(), QStringLiteral("Pokračovat"));
    Exchange(5);
    EXPECT_EQ(m->Model().rowCount(), 12);
    EXPECT_EQ(m->HeldLines(), 6u);
    EXPECT_TRUE(m->lblCount->text().contains(QStringLiteral("6 čeká")));
    QTest::mouseClick(m->btnPause, Qt::LeftButton);
    EXPECT_EQ(m->Model().rowCount(), 18);
    EXPECT_EQ(m->HeldLines(), 0u);
    EXPECT_EQ(TrafficColumns(m->Model().Row(17)).meaning, QStringLiteral("bajty, které nejsou rámcem"));

    QTest::mouseClick(m->btnClear, Qt::LeftButton);
    EXPECT_EQ(m->Model().rowCount(), 0);
    Exchange(7);
    EXPECT_EQ(m->Model().rowCount(), 6);
}

TEST_F(TrafficMonitor, CopyTheSelectedLinesAndSaveWholeOrNothing) {
    Exchange(1);
    TTrafficModel& model = m->Model();
    m->tvLines->selectionModel()->select(model.index(4, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m->tvLines->selectionModel()->select(model.index(1, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::mouseClick(m->btnCopy, Qt::LeftButton);
    const QStringList copied = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(copied.size(), 2);
    // In row order, as `ralvo --trace` prints them: time, direction, address, signature, instruction,
    // meaning, bytes.
    EXPECT_EQ(copied[0], TrafficLineText(model.Row(1), model.OriginUs()));
    EXPECT_EQ(
        copied[0].split(QLatin1Char('\t')).mid(1),
        (QStringList{"←", "49", "1", "0x31", "všechny vstupy rozepnuty", "2A 61 00 06 31 01 00 00 3C 0D"}));
    EXPECT_TRUE(copied[1].contains(QStringLiteral("odpověď nepřišla (time-out)")));

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("komunikace.txt"));
    m->cbAutoMessages->setChecked(false); // what is shown is saved
    ASSERT_TRUE(m->SaveTo(file));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList saved = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    f.close();
    ASSERT_EQ(saved.size(), 6);
    EXPECT_EQ(saved[0], TrafficHeaderText());
    EXPECT_EQ(saved[1], TrafficLineText(model.Row(0), model.OriginUs()));

    // A place that cannot take the file: a reason, and the old file stays as it was.
    QString reason;
    EXPECT_FALSE(m->SaveTo(dir.filePath(QStringLiteral("missing/komunikace.txt")), &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("missing"))));
}

TEST_F(TrafficMonitor, TheRingKeepsTheNewestLines) {
    TTrafficModel model(0, 0);
    const size_t n = TTrafficModel::kCapacity;
    auto lines = [](size_t count, int64_t firstUs, TTrafficKind kind) {
        std::vector<TTrafficLine> v(count);
        for (size_t i = 0; i < count; ++i) {
            v[i].tickUs = firstUs + int64_t(i);
            v[i].kind = kind;
        }
        return v;
    };
    model.SetFilter(tgFaults);
    model.Append(lines(n - 10, 0, TTrafficKind::Request));
    model.Append(lines(20, int64_t(n), TTrafficKind::Noise));
    EXPECT_EQ(model.LineCount(), n);
    EXPECT_EQ(model.rowCount(), 20);
    // Twenty more: the oldest requests go, and with them no shown row ...
    model.Append(lines(20, int64_t(n) + 20, TTrafficKind::Request));
    EXPECT_EQ(model.rowCount(), 20);
    // ... until the ring has turned past the faults.
    model.Append(lines(n - 30, 2 * int64_t(n), TTrafficKind::Request));
    EXPECT_EQ(model.LineCount(), n);
    EXPECT_EQ(model.rowCount(), 10);
    EXPECT_EQ(model.Row(0).tickUs, int64_t(n) + 10);
    model.SetFilter(tgAll);
    EXPECT_EQ(model.Row(0).tickUs, int64_t(n) + 10);
    EXPECT_EQ(model.Row(int(n) - 1).tickUs, 2 * int64_t(n) + int64_t(n) - 31);
    // One batch larger than the ring: its newest lines.
    model.Append(lines(n + 5, 5 * int64_t(n), TTrafficKind::Answer));
    EXPECT_EQ(model.LineCount(), n);
    EXPECT_EQ(model.Row(0).tickUs, 5 * int64_t(n) + 5);
}

} // namespace
