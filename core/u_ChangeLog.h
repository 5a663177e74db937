#pragma once
// The change log: one CSV row for every change of an input, an output, a
// counter or the temperature between two polling rounds. The device window
// writes the rows to a file of the user's (TChangeLogFile, optionally one file
// a day); `ralvo watch --csv` prints the same rows to standard output.

#include "u_RalvoAgreg.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVector>
#include <functional>

enum class TChangeKind { Input, Output, Counter, Temperature };

struct TChange {
    TChangeKind kind = TChangeKind::Input;
    int number = 0; // 1-based; the thermometer is 1
    QString value;  // 1/0 for inputs and outputs, the count, °C with one decimal
};

// "time,module,kind,number,name,value" and a line end.
QByteArray ChangeLogHeader();
// A CSV field: quoted (quotes doubled) when it holds a comma, a quote or a line break.
QString CsvField(const QString& text);
// Local time as ISO 8601 with milliseconds: 2026-03-01T14:05:09.250.
QString ChangeTimeText(const QDateTime& at);

// Turns polling rounds into rows. Each point's first value is only learnt; a
// part that a round did not read changes nothing and keeps the last value.
class TChangeRecorder {
public:
    // The caption of a point as the user knows it (a panel's name), or empty.
    using TNameOf = std::function<QString(TChangeKind kind, int number)>;

    void SetModule(const QString& module) { module_ = module; }
    const QString& Module() const { return module_; }
    void SetNames(TNameOf names) { names_ = std::move(names); }

    // What changed since the last round.
    QVector<TChange> Changes(const TModuleValues& values);
    // The rows of one change each, stamped `at`, UTF-8 with line ends.
    QByteArray Rows(const QVector<TChange>& changes, const QDateTime& at) const;

private:
    TModuleValues last_;
    QString temperatureText_; // as written: float noise below a tenth is no change
    QString module_;
    TNameOf names_;
};

// The rows in a file: kept in memory and written out whole rows at a time
// (Flush, each second), a header at the top of every new or empty file. While
// the disk is full or gone the rows wait (up to kMaxWaitingBytes) and the next
// Flush tries again; a file that went away is made anew.
class TChangeLogFile {
public:
    using TClock = std::function<QDateTime()>;
    static constexpr qsizetype kMaxWaitingBytes = 4 * 1024 * 1024;

    // clock: the time rows are stamped with and whose date picks the daily file.
    explicit TChangeLogFile(const QString& path, bool daily = false, TClock clock = {});
    ~TChangeLogFile(); // writes what waits
    TChangeLogFile(const TChangeLogFile&) = delete;
    TChangeLogFile& operator=(const TChangeLogFile&) = delete;

    // The file the rows of `day` go to: `path` itself, or with "-YYYY-MM-DD"
    // before its suffix when a new file starts every day.
    static QString FileFor(const QString& path, bool daily, const QDate& day);
    const QString& Path() const { return path_; }
    bool Daily() const { return daily_; }
    void SetDaily(bool on) { daily_ = on; }
    TChangeRecorder& Recorder() { return recorder_; }

    // Makes today's file (with its header) when it is not there: whether it can be written.
    bool Open();
    // Rows for what changed since the last round, stamped now; returns how many.
    int Record(const TModuleValues& values);

    enum class TFlush {
        Ok,          // nothing waits
        Failed,      // the first failure since the last success: tell the user
        StillFailing // as before; the rows still wait
    };
    TFlush Flush();
    // The system's reason for the last failure.
    const QString& LastError() const { return lastError_; }
    // Rows given up because too many waited.
    qint64 DroppedRows() const { return droppedRows_; }

private:
    bool WriteChunk(const QString& file, const QByteArray& rows);

    QString path_;
    bool daily_ = false;
    TClock clock_;
    TChangeRecorder recorder_;
    struct TChunk {
        QString file;
        QByteArray rows;
    };
    QVector<TChunk> waiting_; // in time order, one chunk per file
    qsizetype waitingBytes_ = 0;
    bool failing_ = false;
    QString lastError_;
    qint64 droppedRows_ = 0;
};
