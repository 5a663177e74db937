/*
 * Turns successive polling rounds of module values into CSV change rows and queues them for
 * appending to a log file, optionally one file per day. TChangeRecorder::Changes compares each
 * round with the values it kept, Rows stamps the changes with time, module and point names, and
 * TChangeLogFile::Record buffers those rows in chunks per target file. Flush writes the chunks in
 * order, stops at the first failure and keeps the rest for the next call; the destructor flushes
 * once more.
 */
#include "u_ChangeLog.h"

#include <QFile>
#include <QFileInfo>

namespace {
// Produces the text of the kind column; the empty return is reached only for a value outside the
// enum.
QString KindName(TChangeKind kind) {
    switch (kind) {
    case TChangeKind::Input:
        return QStringLiteral("input");
    case TChangeKind::Output:
        return QStringLiteral("output");
    case TChangeKind::Counter:
        return QStringLiteral("counter");
    case TChangeKind::Temperature:
        return QStringLiteral("temperature");
    }
    return {};
}

// Points of one part that changed; a part the round did not read is skipped.
template <class T, class Text>
void CompareSeries(TChangeKind kind, const QVector<T>& now, QVector<T>& last, Text text,
                   QVector<TChange>& out) {
    // An empty series means the round did not read this part: last is left as it was, so the next
    // reading is compared with the value from before the gap.
    if (now.isEmpty()) return;
    // Only indexes present in both vectors are compared, so while last is still empty the first
    // reading yields no rows and is only stored.
    for (qsizetype i = 0; i < now.size() && i < last.size(); ++i)
        if (now[i] != last[i]) out.append({kind, int(i + 1), text(now[i])});
    last = now;
}
} // namespace

QByteArray ChangeLogHeader() {
    return QByteArrayLiteral("time,module,kind,number,name,value\n");
}

// Applies the usual CSV quoting rule: b"c becomes "b""c", and abc is returned unchanged.
QString CsvField(const QString& text) {
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = false;
    for (const QChar c : text)
        if (special.contains(c)) {
            quote = true;
            break;
        }
    if (!quote) return text;
    QString doubled = text;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QString ChangeTimeText(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

QVector<TChange> TChangeRecorder::Changes(const TModuleValues& values) {
    QVector<TChange> out;
    auto onOff = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    CompareSeries(TChangeKind::Input, values.inputs, last_.inputs, onOff, out);
    CompareSeries(TChangeKind::Output, values.outputs, last_.outputs, onOff, out);
    CompareSeries(
        TChangeKind::Counter, values.counters, last_.counters, [](uint32_t v) { return QString::number(v); },
        out);
    // A round without a temperature leaves the last text in place.
    if (values.hasTemperature) {
        // The module reports tenths of a degree.
        const QString text = QString::number(double(values.temperature), 'f', 1);
        // The formatted text is compared, so 21.04 and 21.02 both print as 21.0 and give no row;
        // the first reading only sets temperatureText_.
        if (!temperatureText_.isEmpty() && text != temperatureText_)
            out.append({TChangeKind::Temperature, 1, text});
        temperatureText_ = text;
    }
    return out;
}

QByteArray TChangeRecorder::Rows(const QVector<TChange>& changes, const QDateTime& at) const {
    if (changes.isEmpty()) return {};
    // The time and module fields are the same for every row of one call, so they are built once.
    const QString lead = ChangeTimeText(at) + QLatin1Char(',') + CsvField(module_) + QLatin1Char(',');
    QString text;
    for (const TChange& c : changes) {
        // Without a name callback the name field stays empty.
        const QString name = names_ ? names_(c.kind, c.number) : QString();
        text += lead + KindName(c.kind) + QLatin1Char(',') + QString::number(c.number) + QLatin1Char(',') +
                CsvField(name) + QLatin1Char(',') + CsvField(c.value) + QLatin1Char('\n');
    }
    return text.toUtf8();
}

// ---- the file

TChangeLogFile::TChangeLogFile(const QString& path, bool daily, TClock clock)
    : path_(path), daily_(daily), clock_(std::move(clock)) {
    // Without a clock the rows are stamped with the current local time.
    if (!clock_) clock_ = [] { return QDateTime::currentDateTime(); };
}

TChangeLogFile::~TChangeLogFile() {
    Flush();
}

QString TChangeLogFile::FileFor(const QString& path, bool daily, const QDate& day) {
    if (!daily) return path;
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    const QString name = info.completeBaseName() + QLatin1Char('-') + day.toString(Qt::ISODate) +
                         (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    // A path without a slash keeps no directory part, because lastIndexOf returns -1 and left(0)
    // is empty; completeBaseName keeps every suffix but the last, so "a.b.csv" becomes "a.b-" plus
    // the date plus ".csv".
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1) + name;
}

bool TChangeLogFile::Open() {
    // Writing an empty chunk creates the file and gives it the header when it is empty.
    return WriteChunk(FileFor(path_, daily_, clock_().date()), {});
}

// Returns 0 both when nothing changed and when the rows were dropped for lack of room; only
// droppedRows_ tells these two cases apart.
int TChangeLogFile::Record(const TModuleValues& values) {
    const QVector<TChange> changes = recorder_.Changes(values);
    if (changes.isEmpty()) return 0;
    const QDateTime at = clock_();
    const QByteArray rows = recorder_.Rows(changes, at);
    // A batch is dropped whole, never split: with 10 bytes of room left, a 50-byte batch is lost
    // entirely.
    if (waitingBytes_ + rows.size() > kMaxWaitingBytes) {
        droppedRows_ += changes.size();
        return 0;
    }
    // Each row goes to the file of its own day.
    const QString file = FileFor(path_, daily_, at.date());
    // Rows for the same file join the last chunk; once the date moves on in daily mode a new chunk
    // starts, so each chunk targets a single file.
    if (waiting_.isEmpty() || waiting_.last().file != file)
        waiting_.append({file, rows});
    else
        waiting_.last().rows += rows;
    waitingBytes_ += rows.size();
    return int(changes.size());
}

TChangeLogFile::TFlush TChangeLogFile::Flush() {
    while (!waiting_.isEmpty()) {
        const TChunk& chunk = waiting_.first();
        // Stops at the first failed chunk so that later rows are never written ahead of earlier
        // ones.
        if (!WriteChunk(chunk.file, chunk.rows)) {
            // Only the switch from working to failing reports Failed, so the user is told once per
            // outage.
            const bool first = !failing_;
            failing_ = true;
            return first ? TFlush::Failed : TFlush::StillFailing;
        }
        // A chunk leaves the queue only after it was written in full.
        waitingBytes_ -= chunk.rows.size();
        waiting_.removeFirst();
    }
    failing_ = false;
    return TFlush::Ok;
}

bool TChangeLogFile::WriteChunk(const QString& file, const QByteArray& rows) {
    // Opened for each flush: a file removed or a disk put back meanwhile is found again.
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        lastError_ = f.errorString();
        return false;
    }
    const qint64 before = f.size();
    // The header goes in only when the file is empty at open, so appending to an existing log adds
    // no second header.
    const QByteArray data = before == 0 ? ChangeLogHeader() + rows : rows;
    const qint64 written = f.write(data);
    if (written == data.size()) return true;
    lastError_ = f.errorString();
    // A row cut short by a full disk is taken back: the file holds whole rows only.
    if (written > 0) f.resize(before);
    return false;
}
