#include "u_SimCommandLine.h"

namespace {

bool ToInt(const QString& text, int lo, int hi, int& value) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi) return false;
    value = v;
    return true;
}

} // namespace

QString TSimCommandLine::Usage() {
    return QStringLiteral(
        "usage: ralvo-sim [--tcp HOST:PORT] [--udp HOST:PORT] [--pty] [--address A] [--type TEXT]\n"
        "                 [--inputs N] [--outputs N] [--no-names] [--no-counters] [--no-thermometer]\n"
        "                 [--legacy] [--latency MS] [--drop RATE] [--noise] [--toggle-inputs MS]\n"
        "                 [--silent] [--help]\n"
        "A simulated Ralvo module. Without a channel it listens on TCP 127.0.0.1:10001.\n"
        "  --tcp HOST:PORT      serve TCP clients (port 0: any free port); may repeat\n"
        "  --udp HOST:PORT      serve UDP datagrams; may repeat\n"
        "  --pty                serve a pseudo-terminal and print its path; may repeat\n"
        "  --address A          bus address 0..253 (default 49)\n"
        "  --type TEXT          answer to the type request (default \"RALVO ETH 8/8; v0102.03.04; f97; "
        "t1\")\n"
        "  --inputs N, --outputs N   counts 0..127 (default: from the type text)\n"
        "  --no-names, --no-counters, --no-thermometer   leave those instructions unsupported\n"
        "  --legacy             behave as an old module (\"Ralvo; v0094.01; x\", 8/8, no counters)\n"
        "  --latency MS         delay every answer\n"
        "  --drop RATE          leave this share (0..1) of requests unanswered\n"
        "  --noise              put garbage and broken frames on the line around answers\n"
        "  --toggle-inputs MS   change an input every MS milliseconds\n"
        "  --silent             receive requests but answer none\n"
        "Prints one line per channel when ready (\"listening tcp HOST:PORT\", \"listening udp HOST:PORT\",\n"
        "\"listening pty PATH\") and runs until SIGINT or SIGTERM.\n");
}

bool TSimCommandLine::Parse(const QStringList& args, TSimCommandLine& out, QString& error) {
    TSimCommandLine r;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        bool inlineValue = false;
        if (const qsizetype eq = name.indexOf(QLatin1Char('='));
            name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= args.size()) {
                error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            value = args[++i];
            return true;
        };
        auto badValue = [&] {
            error = QStringLiteral("bad value for %1: '%2'").arg(name, value);
            return false;
        };
        auto flag = [&](bool& target) {
            if (inlineValue) {
                error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            target = true;
            return true;
        };
        int n = 0;
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            r.help = true;
        } else if (name == QLatin1String("--tcp") || name == QLatin1String("--udp")) {
            TSimEndpoint e;
            if (!takeValue() || !TSimEndpoint::Parse(value, e, error)) return false;
            (name == QLatin1String("--tcp") ? r.tcp : r.udp).push_back(e);
        } else if (name == QLatin1String("--pty")) {
            bool on = false;
            if (!flag(on)) return false;
            ++r.ptys;
        } else if (name == QLatin1String("--address")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 0, 253, n)) return badValue();
            r.options.address = uint8_t(n);
        } else if (name == QLatin1String("--type")) {
            if (!takeValue()) return false;
            if (value.isEmpty()) return badValue();
            r.options.typeText = value;
        } else if (name == QLatin1String("--inputs") || name == QLatin1String("--outputs")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 0, 127, n)) return badValue();
            (name == QLatin1String("--inputs") ? r.options.inputs : r.options.outputs) = n;
        } else if (name == QLatin1String("--latency")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 0, 60000, n)) return badValue();
            r.options.latencyMs = n;
        } else if (name == QLatin1String("--toggle-inputs")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 0, 3600000, n)) return badValue();
            r.options.toggleInputsMs = n;
        } else if (name == QLatin1String("--drop")) {
            if (!takeValue()) return false;
            bool ok = false;
            const double rate = value.toDouble(&ok);
            if (!ok || !(rate >= 0.0 && rate <= 1.0)) return badValue();
            r.options.dropRate = rate;
        } else if (name == QLatin1String("--no-names")) {
            bool off = false;
            if (!flag(off)) return false;
            r.options.names = false;
        } else if (name == QLatin1String("--no-counters")) {
            bool off = false;
            if (!flag(off)) return false;
            r.options.counters = false;
        } else if (name == QLatin1String("--no-thermometer")) {
            bool off = false;
            if (!flag(off)) return false;
            r.options.thermometer = false;
        } else if (name == QLatin1String("--legacy")) {
            if (!flag(r.options.legacy)) return false;
        } else if (name == QLatin1String("--noise")) {
            if (!flag(r.options.noise)) return false;
        } else if (name == QLatin1String("--silent")) {
            if (!flag(r.silent)) return false;
        } else {
            error = QStringLiteral("unknown argument '%1'").arg(args[i]);
            return false;
        }
    }
    if (r.tcp.empty() && r.udp.empty() && r.ptys == 0) {
        TSimEndpoint e;
        e.port = 10001;
        r.tcp.push_back(e);
    }
    out = r;
    return true;
}
