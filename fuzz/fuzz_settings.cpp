// The settings document read from arbitrary bytes: a readable one is written
// back and reads again as the same document (or is not written at all); an
// unreadable one stays untouched.
#include "fuzz_support.h"
#include "u_Helpers.h"
#include "udmDM.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

namespace {
QTemporaryDir* gDir = nullptr;

QByteArray ReadAll(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// An element as text with its attributes in name order: the DOM keeps them in
// a hash, so a saved file need not list them in the order they were read.
void WriteCanonical(const QDomNode& node, QTextStream& out) {
    if (!node.isElement()) {
        node.save(out, 0);
        return;
    }
    const QDomElement e = node.toElement();
    const QDomNamedNodeMap attributes = e.attributes();
    QStringList sorted;
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr a = attributes.item(i).toAttr();
        sorted << a.name() + QStringLiteral("=\"") + a.value() + QLatin1Char('"');
    }
    sorted.sort();
    out << '<' << e.tagName() << ' ' << sorted.join(QLatin1Char(' ')) << '>';
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
        WriteCanonical(c, out);
    out << "</" << e.tagName() << '>';
}

// The document without its declaration (whose quoting the parser does not
// keep) and without white space (indentation changes it in mixed content).
QString ElementText(const QDomDocument& doc) {
    QString text;
    QTextStream out(&text);
    WriteCanonical(doc.documentElement(), out);
    out.flush();
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = FuzzTempDir("fuzz_settings");
    qputenv("XDG_DATA_HOME", gDir->path().toUtf8());
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString file = gDir->filePath(QStringLiteral("RConfig.xml"));
    {
        QFile f(file);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString first;
    {
        TDM dm(file);
        if (!dm.SettingsActive) {
            FUZZ_CHECK(!dm.Save());
        } else {
            const QDomElement g = SettingsElement(QStringLiteral("global"));
            for (const char* a : {"pwd", "pwdeth", "pwdrst", "repeat", "assoc"})
                (void)VarToBoolDef(g.attribute(QString::fromLatin1(a)), false);
            (void)SettingsElement(QStringLiteral("recentvalues"), true);
            if (dm.Save()) {
                first = ElementText(dm.Settings);
            } else {
                // Refused: the document would not read back; the file stays as it was.
                FUZZ_CHECK(ReadAll(file) == bytes);
                dm.SettingsActive = false;
            }
        }
    } // the destructor saves
    if (first.isNull()) {
        FUZZ_CHECK(ReadAll(file) == bytes); // a file we cannot read is left as it was
        return 0;
    }
    TDM again(file);
    FUZZ_CHECK(again.SettingsActive);
    const QString second = ElementText(again.Settings);
    if (second != first)
        fprintf(stderr, "written:\n%s\nread back:\n%s\n", qPrintable(first), qPrintable(second));
    FUZZ_CHECK(second == first);
    return 0;
}
