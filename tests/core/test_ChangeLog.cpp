// The change log's rows and its file: quoting, what counts as a change, the
// header once per file, a new file at midnight, a full or vanished disk.
#include "u_ChangeLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Returns the file's bytes, or the marker "<missing>" when the file cannot be opened, so an absent
// file shows up as a readable mismatch in the comparison.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Builds one round of module values. An empty optional means no temperature, giving hasTemperature
// false and temperature 0.
TModuleValues Values(QVector<bool> inputs, QVector<bool> outputs, QVector<uint32_t> counters,
                     std::optional<float> temperature) {
    TModuleValues v;
    v.inputs = std::move(inputs);
    v.outputs = std::move(outputs);
    v.counters = std::move(counters);
    v.hasTemperature = temperature.has_value();
    v.temperature = temperature.value_or(0);
    return v;
}

// Name callback for the recorder. Inputs and counters numbered 2 get a name with a comma and
// quotes so that their CSV field must be quoted. Other inputs and counters get "Vstup n", and
// outputs and the temperature get one fixed name each.
QString Names(TChangeKind kind, int number) {
    switch (kind) {
    case TChangeKind::Input:
    case TChangeKind::Counter:
        return number == 2 ? QStringLiteral("Čerpadlo, \"sever\"") : QStringLiteral("Vstup %1").arg(number);
    case TChangeKind::Output:
        return QStringLiteral("Zvonek");
    case TChangeKind::Temperature:
        return QStringLiteral("Teploměr");
    }
    return {};
}

TEST(ChangeLog, CsvFieldsAreQuotedOnlyWhereNeeded) {
    // Pairs of text and expected field. Only a comma, a double quote, LF or CR leads to quoting,
    // and inner quotes are doubled. An empty text stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Vstup 1", "Vstup 1"},
        {"Čerpadlo – sever", "Čerpadlo – sever"}, // diacritics need no quotes
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
    };
    for (const auto& [text, field] : cases)
        EXPECT_EQ(CsvField(QString::fromUtf8(text)), QString::fromUtf8(field)) << text;
    EXPECT_EQ(ChangeLogHeader(), QByteArray("time,module,kind,number,name,value\n"));
    // Milliseconds are padded to three digits, so 25 ms is written as .025.
    EXPECT_EQ(ChangeTimeText(QDateTime(QDate(2026, 3, 1), QTime(7, 5, 9, 25))),
              QStringLiteral("2026-03-01T07:05:09.025"));
}

// Each round against the one before: the first only learns, a part not read
// changes nothing, the temperature counts in tenths.
TEST(ChangeLog, RowsForEachChangeOfARound) {
    TChangeRecorder r;
    // The module name holds a semicolon and diacritics, yet the lead string shows it goes into
    // every row unquoted.
    r.SetModule(QStringLiteral("Dílna; hala B"));
    r.SetNames(&Names);
    const QDateTime at(QDate(2026, 3, 1), QTime(14, 5, 9, 250));
    const QString lead = QStringLiteral("2026-03-01T14:05:09.250,Dílna; hala B,");
    struct Round {
        TModuleValues values;
        QStringList rows;
    };
    // Round 1 only sets the baseline. In round 2, input 2 and output 1 turn on and counter 1 goes
    // from 5 to 6, while 21.0 to 21.04 is under a tenth and gives no row. Round 3 reads no parts
    // and gives nothing, so round 4 still compares with round 2: input 2 off, counter 2 at the
    // 32-bit maximum, and the temperature at 21.5. Round 5 changes only the temperature, to -3.2.
    // Within a round, rows come as inputs, outputs, counters, temperature.
    const Round rounds[] = {
        {Values({false, false}, {false, true}, {5, 0}, 21.0f), {}},
        {Values({false, true}, {true, true}, {6, 0}, 21.04f),
         {"input,2,\"Čerpadlo, \"\"sever\"\"\",1", "output,1,Zvonek,1", "counter,1,Vstup 1,6"}},
        {Values({}, {}, {}, std::nullopt), {}},
        {Values({false, false}, {true, true}, {6, 4294967295u}, 21.5f),
         {"input,2,\"Čerpadlo, \"\"sever\"\"\",0", "counter,2,\"Čerpadlo, \"\"sever\"\"\",4294967295",
          "temperature,1,Teploměr,21.5"}},
        {Values({false, false}, {true, true}, {6, 4294967295u}, -3.2f), {"temperature,1,Teploměr,-3.2"}},
    };
    int n = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(++n);
        QString expected;
        for (const QString& row : round.rows)
            expected += lead + row + QLatin1Char('\n');
        // Changes compares each round with the previous one it stored, and Rows formats the result
        // with the one time stamp.
        EXPECT_EQ(QString::fromUtf8(r.Rows(r.Changes(round.values), at)), expected);
    }
}

// The clock returns the member now, so a test moves time by assigning now. It starts 100 ms before
// midnight.
struct ChangeLogFile : ::testing::Test {
    QTemporaryDir dir;
    QDateTime now{QDate(2026, 3, 1), QTime(23, 59, 59, 900)};
    TChangeLogFile::TClock clock = [this] { return now; };
    QString Path(const QString& name) const { return dir.filePath(name); }
    // Prime records a round with input 1 off as the baseline. The next Record with input 1 on then
    // yields exactly one row.
    static void Prime(TChangeLogFile& log) {
        log.Recorder().SetModule(QStringLiteral("M"));
        log.Recorder().SetNames(&Names);
        log.Record(Values({false}, {}, {}, std::nullopt));
    }
};

// A file that is there already gets rows, not a second header; at midnight the
// rows go to the next day's file, each row to the file of its own day.
TEST_F(ChangeLogFile, HeaderOncePerFileAndANewFileEachDay) {
    {
        TChangeLogFile log(Path("plain.csv"), false, clock);
        Prime(log);
        EXPECT_TRUE(log.Open());
        // Record returns the number of rows it produced, which is one here.
        EXPECT_EQ(log.Record(Values({true}, {}, {}, std::nullopt)), 1);
        EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::Ok);
    }
    {
        // A second log object on the same file adds no header. Its row is written when the object
        // is destroyed, without an explicit Flush.
        TChangeLogFile log(Path("plain.csv"), false, clock);
        Prime(log);
        EXPECT_TRUE(log.Open());
        log.Record(Values({true}, {}, {}, std::nullopt));
    } // written when it goes
    EXPECT_EQ(ReadFile(Path("plain.csv")), "time,module,kind,number,name,value\n"
                                           "2026-03-01T23:59:59.900,M,input,1,Vstup 1,1\n"
                                           "2026-03-01T23:59:59.900,M,input,1,Vstup 1,1\n");

    // Daily mode: 23:59:59.900 plus 200 ms is 00:00:00.100 of the next day. The two rows therefore
    // land in two dated files, each with its own header, and the undated name is never created.
    TChangeLogFile log(Path("daily.csv"), true, clock);
    Prime(log);
    log.Record(Values({true}, {}, {}, std::nullopt));
    now = now.addMSecs(200);
    log.Record(Values({false}, {}, {}, std::nullopt));
    EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::Ok);
    EXPECT_FALSE(QFile::exists(Path("daily.csv")));
    EXPECT_EQ(ReadFile(Path("daily-2026-03-01.csv")), "time,module,kind,number,name,value\n"
                                                      "2026-03-01T23:59:59.900,M,input,1,Vstup 1,1\n");
    EXPECT_EQ(ReadFile(Path("daily-2026-03-02.csv")), "time,module,kind,number,name,value\n"
                                                      "2026-03-02T00:00:00.100,M,input,1,Vstup 1,0\n");
    EXPECT_EQ(TChangeLogFile::FileFor(QStringLiteral("/d/log"), true, QDate(2026, 1, 2)),
              QStringLiteral("/d/log-2026-01-02"));
}

// A full disk and a folder that went away: told once, the rows wait, and when
// the file can be written again they come whole and in order, after a header.
TEST_F(ChangeLogFile, AFullOrVanishedDiskIsToldOnceAndWritingResumes) {
    // /dev/full fails writes, and here even Open reports false. The first failed Flush is Failed
    // with an error text, and a repeat is StillFailing, so the failure is reported once.
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        TChangeLogFile full(QStringLiteral("/dev/full"), false, clock);
        EXPECT_FALSE(full.Open());
        Prime(full);
        full.Record(Values({true}, {}, {}, std::nullopt));
        EXPECT_EQ(full.Flush(), TChangeLogFile::TFlush::Failed);
        EXPECT_FALSE(full.LastError().isEmpty());
        EXPECT_EQ(full.Flush(), TChangeLogFile::TFlush::StillFailing);
    }

    const QString folder = Path("stick");
    ASSERT_TRUE(QDir().mkpath(folder));
    TChangeLogFile log(folder + QStringLiteral("/log.csv"), false, clock);
    Prime(log);
    log.Record(Values({true}, {}, {}, std::nullopt));
    ASSERT_EQ(log.Flush(), TChangeLogFile::TFlush::Ok);
    // Removing the folder makes Flush fail. The rows recorded meanwhile (off, then on) are kept
    // and written in order once the folder exists again, under a header because the file is new.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    log.Record(Values({false}, {}, {}, std::nullopt));
    EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::Failed);
    log.Record(Values({true}, {}, {}, std::nullopt));
    EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::StillFailing);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::Ok);
    EXPECT_EQ(ReadFile(folder + QStringLiteral("/log.csv")), "time,module,kind,number,name,value\n"
                                                             "2026-03-01T23:59:59.900,M,input,1,Vstup 1,0\n"
                                                             "2026-03-01T23:59:59.900,M,input,1,Vstup 1,1\n");
    // Failing again later is told again.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // After a successful Flush, a new failure is reported as Failed again rather than
    // StillFailing.
    log.Record(Values({false}, {}, {}, std::nullopt));
    EXPECT_EQ(log.Flush(), TChangeLogFile::TFlush::Failed);
}

} // namespace
