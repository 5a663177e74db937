// Profile files and connection specifications: a profile read from arbitrary
// bytes, written back and read again, and the specifications it holds.
#include "fuzz_support.h"
#include "u_Profiles.h"

#include <QFile>
#include <QTemporaryDir>

namespace {
QTemporaryDir* gDir = nullptr;

void Spec(const QString& spec) {
    QString kind, rest;
    // OPEN: names a file; these targets read only their own.
    if (SplitSpec(spec, kind, rest) && kind == QLatin1String("OPEN")) return;
    TConnectRec rec;
    (void)DescribeSpec(spec, true);
    if (!ParseSpec(spec, rec)) return;
    (void)DescribeRecord(rec, true, true);
    const QString built = BuildSpec(rec);
    if (built.isEmpty()) return;
    // What was built from a record parses to the same record.
    TConnectRec again;
    FUZZ_CHECK(ParseSpec(built, again));
    FUZZ_CHECK(BuildSpec(again) == built);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = FuzzTempDir("fuzz_profile"); // every input is written, saved and read back
    qputenv("XDG_DATA_HOME", gDir->path().toUtf8());
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    Spec(QString::fromUtf8(bytes));

    const QString file = gDir->filePath(QStringLiteral("in.rdk"));
    {
        QFile f(file);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString connDef, name, description;
    if (!LoadProfile(file, connDef, name, description)) return 0;
    Spec(connDef);
    // Saving what was read over the file it came from keeps every value.
    FUZZ_CHECK(SaveProfile(file, connDef, name, description));
    QString c2, n2, d2;
    FUZZ_CHECK(LoadProfile(file, c2, n2, d2));
    FUZZ_CHECK(c2 == connDef);
    FUZZ_CHECK(n2 == name);
    FUZZ_CHECK(d2 == description);
    return 0;
}
