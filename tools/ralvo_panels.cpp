// ralvo-panels: loads a module through the device session into a panel list on
// an off-screen window of a given size and writes the picture as PNG. It is how
// the look of the panels is reviewed.
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_PanelPreview.h"
#include "u_Providers.h"
#include "u_RPanelListHost.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTextStream>

namespace {
// Prints the syntax and returns 2, which keeps bad arguments apart from load or write failures,
// which return 1.
int Usage(QTextStream& err) {
    err << "Usage: ralvo-panels --conn STRING [--addr A] --size WxH --out FILE.png\n";
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    // Offscreen is chosen only when the caller has named no platform, and it must be set before
    // QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream err(stderr);
    QString conn, out;
    uint8_t addr = 254;
    QSize size;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // A flag given as the last argument has no value and falls through to Usage; for example,
        // a trailing "--out" is refused.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--conn") && hasValue) {
            conn = args[++i];
        } else if (a == QLatin1String("--addr") && hasValue) {
            if (!StrToByteEx(args[++i], addr)) return Usage(err);
        } else if (a == QLatin1String("--size") && hasValue) {
            // Each side needs 2 to 5 digits, so "800x600" gives QSize(800, 600) and "8x600" is
            // refused.
            const auto m = QRegularExpression(QStringLiteral("^(\\d{2,5})x(\\d{2,5})$")).match(args[++i]);
            if (!m.hasMatch()) return Usage(err);
            size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        } else if (a == QLatin1String("--out") && hasValue) {
            out = args[++i];
        } else {
            return Usage(err);
        }
    }
    // A default QSize is invalid, so --size is required just as --conn and --out are.
    if (conn.isEmpty() || out.isEmpty() || !size.isValid()) return Usage(err);

    RegisterTransportProviders();
    TRalvoAgreg session;
    QString failure;
    // Errors from loading are caught inside the callback, so only their message is kept; an image
    // is still returned but is discarded when failure is set.
    const QImage image = RenderPanelList(0, 0, size, [&](TRPanelList& list) {
        TRPanelListHost host(session, list);
        try {
            session.Load(conn, addr);
            session.Refresh();
        } catch (const ERalvoError& e) {
            failure = e.Message();
        }
    });
    // Runs after rendering whether or not the load failed.
    session.TearDown();
    if (!failure.isEmpty()) {
        err << failure << '\n';
        return 1;
    }
    if (!image.save(out, "PNG")) {
        err << "Cannot write " << out << '\n';
        return 1;
    }
    return 0;
}
