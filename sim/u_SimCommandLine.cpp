/*
 * Turns the program's arguments into a TSimCommandLine. Parse walks the arguments once, accepting
 * "--name value" or "--name=value", and checks each value against its range or format with the
 * small helpers. On success it fills out, adding a default TCP endpoint when no channel was asked
 * for. On failure it fills error with a one-line message.
 */
#include "u_SimCommandLine.h"

#include "u_SimEthModule.h"

#include <arpa/inet.h>

namespace {

// Accepts only text that toInt parses completely and that lies within lo..hi inclusive. On failure
// value is left unchanged, so "70000" with hi 65535 returns false and keeps the old number.
bool ToInt(const QString& text, int lo, int hi, int& value) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi) return false;
    value = v;
    return true;
}

// inet_pton accepts only a literal dotted IPv4 address, so host names and IPv6 text are rejected.
bool IsIPv4(const QString& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.toLatin1().constData(), &a) == 1;
}

// "00-20-4a-01-02-03", with ":" or without separators.
bool ToMac(QString text, QByteArray& mac) {
    // After the '-' and ':' separators are removed, exactly 12 characters must remain. For example
    // "00-20-4a-01-02-03" becomes "00204a010203".
    text.remove(QLatin1Char('-')).remove(QLatin1Char(':'));
    if (text.size() != 12) return false;
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    // fromHex skips characters that are not hex digits. Decoding back with toHex and comparing
    // against the lowercased text therefore rejects any input that had such a character but still
    // produced six bytes.
    if (bytes.size() != 6 || bytes.toHex() != text.toLower().toLatin1()) return false;
    mac = bytes;
    return true;
}

} // namespace

// Prints to stdout for --help and to stderr after a parse error.
QString TSimCommandLine::Usage() {
    return QStringLiteral(
        "usage: ralvo-sim [--tcp HOST:PORT] [--udp HOST:PORT] [--pty] [--baud N] [--pace]\n"
        "                 [--address A] [--type TEXT] [--read-only-names]\n"
        "                 [--inputs N] [--outputs N] [--no-names] [--no-counters] [--no-thermometer]\n"
        "                 [--legacy] [--latency MS] [--drop RATE] [--noise] [--toggle-inputs MS]\n"
        "                 [--silent] [--wrong-signatures] [--cfg HOST[:PORT]] [--mac MAC]\n"
        "                 [--iface NAME] [--unit-ip A] [--unit-port N]\n"
        "                 [--mode tcp|udp] [--password TEXT] [--device-type N] [--device-version N]\n"
        "                 [--devid-prefix N] [--restart-ms MS] [--help]\n"
        "A simulated Ralvo module. Without a channel it listens on TCP 127.0.0.1:10001.\n"
        "  --tcp HOST:PORT      serve TCP clients (port 0: any free port); may repeat\n"
        "  --udp HOST:PORT      serve UDP datagrams; may repeat\n"
        "  --pty                serve a pseudo-terminal and print its path; may repeat\n"
        "  --baud N             the pseudo-terminals understand requests only while the program has\n"
        "                       set the line to N baud; at any other speed they are ignored, as a\n"
        "                       module at another speed sees only garbage (default: any speed)\n"
        "  --pace               the pseudo-terminals carry bytes at the speed and frame format the\n"
        "                       program set on the line (10 bits a byte for 8N1): a request is\n"
        "                       answered once all of it could have arrived, and the answer's bytes\n"
        "                       follow one by one (default: every byte at once)\n"
        "  --address A          bus address 0..253 (default 49)\n"
        "  --type TEXT          answer to the type request (default \"RALVO ETH 8/8; v0102.03.04; f97; "
        "t1\")\n"
        "  --inputs N, --outputs N   counts 0..127 (default: from the type text)\n"
        "  --no-names, --no-counters, --no-thermometer   leave those instructions unsupported\n"
        "  --read-only-names    answer name reads, refuse name writes (acknowledge 2)\n"
        "  --legacy             behave as an old module (\"Ralvo; v0094.01; x\", 8/8, no counters)\n"
        "  --latency MS         delay every answer\n"
        "  --drop RATE          leave this share (0..1) of requests unanswered\n"
        "  --noise              put garbage and broken frames on the line around answers\n"
        "  --toggle-inputs MS   change an input every MS milliseconds\n"
        "  --silent             receive requests but answer none\n"
        "  --wrong-signatures   answer with a signature other than the request's\n"
        "  --cfg HOST[:PORT]    an Ethernet module: answer the configuration protocol on UDP HOST:PORT\n"
        "                       (port 30718 when left out, 0: any free port; host 0.0.0.0 also hears\n"
        "                       broadcasts) and serve the data channel where its records say\n"
        "  --mac MAC            its MAC address (default: the --iface's, else 02-52-4c-00-00-01)\n"
        "  --iface NAME         also take configuration datagrams sent to its MAC on this interface\n"
        "                       for an address the host does not have, as a module does when a\n"
        "                       static ARP entry points that address at it (needs root)\n"
        "  --unit-ip A          its IP address in the records (default: the --cfg host, for 0.0.0.0\n"
        "                       the --iface's address)\n"
        "  --unit-port N        its data port 1..65535 (default: any free TCP port)\n"
        "  --mode tcp|udp       data channel as TCP server (default) or UDP\n"
        "  --password TEXT      its password, up to 4 characters (default: none)\n"
        "  --device-type N      device type 0..65535 (default 231; 236 and 305 are supported too)\n"
        "  --device-version N   device version 0..255 (default 1)\n"
        "  --devid-prefix N     identity prefix 0..65535 (default 60931; another value: not recognised)\n"
        "  --restart-ms MS      how long a mode change keeps it off the network (default 1500)\n"
        "Prints one line per channel when ready (\"listening tcp HOST:PORT\", \"listening udp HOST:PORT\",\n"
        "\"listening pty PATH\", \"listening cfg HOST:PORT\"), one more whenever the Ethernet module's\n"
        "records move a channel, and runs until SIGINT or SIGTERM.\n");
}

// Everything is parsed into the local r, and out is assigned only at the very end. Any error
// therefore leaves out as it was, with error set.
bool TSimCommandLine::Parse(const QStringList& args, TSimCommandLine& out, QString& error) {
    TSimCommandLine r;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        bool inlineValue = false;
        // Only arguments starting with "--" are split at the first '='. For example, "--baud=9600"
        // gives name "--baud" and value "9600". "-h=1" is not split and falls through to the
        // unknown-argument branch.
        if (const qsizetype eq = name.indexOf(QLatin1Char('='));
            name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inlineValue = true;
        }
        // Without an inline value, the next argument is consumed and i is advanced. So "--type
        // --silent" takes "--silent" as the type text. A missing value at the end of the list is
        // an error.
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
        // Switches reject an inline value, so "--pty=1" fails with "takes no value" instead of
        // being ignored.
        auto flag = [&](bool& target) {
            if (inlineValue) {
                error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            target = true;
            return true;
        };
        int n = 0;
        // --help only sets a flag, and parsing goes on. A later bad argument still makes Parse
        // fail.
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            r.help = true;
        } else if (name == QLatin1String("--tcp") || name == QLatin1String("--udp")) {
            TSimEndpoint e;
            // TSimEndpoint::Parse writes its own error text. Only when it succeeds is the endpoint
            // appended to the TCP or UDP list.
            if (!takeValue() || !TSimEndpoint::Parse(value, e, error)) return false;
            (name == QLatin1String("--tcp") ? r.tcp : r.udp).push_back(e);
        } else if (name == QLatin1String("--pty")) {
            // The flag target here is a throwaway. Each --pty only raises the count, so "--pty
            // --pty" asks for two pseudo-terminals.
            bool on = false;
            if (!flag(on)) return false;
            ++r.ptys;
        } else if (name == QLatin1String("--baud")) {
            if (!takeValue()) return false;
            // The accepted rate range is 1..4000000.
            if (!ToInt(value, 1, 4000000, n)) return badValue();
            r.ptyBaud = uint32_t(n);
        } else if (name == QLatin1String("--pace")) {
            if (!flag(r.ptyPaced)) return false;
        } else if (name == QLatin1String("--address")) {
            if (!takeValue()) return false;
            // The accepted bus address range is 0..253.
            if (!ToInt(value, 0, 253, n)) return badValue();
            r.options.address = uint8_t(n);
        } else if (name == QLatin1String("--type")) {
            if (!takeValue()) return false;
            // An empty text, such as from "--type=", is rejected.
            if (value.isEmpty()) return badValue();
            r.options.typeText = value;
        } else if (name == QLatin1String("--inputs") || name == QLatin1String("--outputs")) {
            if (!takeValue()) return false;
            // Both counts share the range 0..127, and one branch writes whichever field the name
            // picked.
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
            // The negated range test also rejects NaN, because every comparison with NaN is false.
            // So "nan" is refused as well as "1.5".
            if (!ok || !(rate >= 0.0 && rate <= 1.0)) return badValue();
            r.options.dropRate = rate;
        } else if (name == QLatin1String("--no-names")) {
            bool off = false;
            if (!flag(off)) return false;
            r.options.names = false;
        } else if (name == QLatin1String("--read-only-names")) {
            bool on = false;
            if (!flag(on)) return false;
            r.options.readOnlyNames = true;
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
        } else if (name == QLatin1String("--wrong-signatures")) {
            if (!flag(r.options.wrongSignatures)) return false;
        } else if (name == QLatin1String("--cfg")) {
            if (!takeValue()) return false;
            TSimEndpoint e;
            if (value.contains(QLatin1Char(':'))) {
                if (!TSimEndpoint::Parse(value, e, error)) return false;
            } else {
                e.host = value;
                e.port = TSimEthModule::kConfigPort;
            }
            // In both forms the host must be a literal IPv4 address.
            if (!IsIPv4(e.host)) return badValue();
            r.cfg = e;
            r.ethernet = true;
        } else if (name == QLatin1String("--mac")) {
            if (!takeValue()) return false;
            // ToMac writes r.eth.mac only when the text is valid.
            if (!ToMac(value, r.eth.mac)) return badValue();
        } else if (name == QLatin1String("--iface")) {
            if (!takeValue()) return false;
            if (value.isEmpty()) return badValue();
            r.eth.iface = value;
        } else if (name == QLatin1String("--unit-ip")) {
            if (!takeValue()) return false;
            if (!IsIPv4(value)) return badValue();
            r.eth.unitIp = value;
        } else if (name == QLatin1String("--unit-port")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 1, 65535, n)) return badValue();
            r.eth.unitPort = n;
        } else if (name == QLatin1String("--mode")) {
            if (!takeValue()) return false;
            // Only the words "tcp" and "udp" are accepted, and they are stored as the mode codes 0
            // and 2.
            if (value == QLatin1String("tcp"))
                r.eth.mode = 0;
            else if (value == QLatin1String("udp"))
                r.eth.mode = 2;
            else
                return badValue();
        } else if (name == QLatin1String("--password")) {
            if (!takeValue()) return false;
            const QByteArray bytes = value.toLatin1();
            // The password may be at most 4 bytes with no NUL. The round trip through Latin-1
            // rejects characters that toLatin1 cannot represent, because they come back changed.
            if (bytes.size() > 4 || bytes.contains('\0') || QString::fromLatin1(bytes) != value)
                return badValue();
            r.eth.password = bytes;
        } else if (name == QLatin1String("--device-type") || name == QLatin1String("--devid-prefix")) {
            if (!takeValue()) return false;
            // Device type and identity prefix share the 16-bit range 0..65535.
            if (!ToInt(value, 0, 65535, n)) return badValue();
            (name == QLatin1String("--device-type") ? r.eth.deviceType : r.eth.devidPrefix) = uint16_t(n);
        } else if (name == QLatin1String("--device-version")) {
            if (!takeValue()) return false;
            if (!ToInt(value, 0, 255, n)) return badValue();
            // The accepted device version range is 0..255.
            r.eth.deviceVersion = uint8_t(n);
        } else if (name == QLatin1String("--restart-ms")) {
            if (!takeValue()) return false;
            // The accepted restart time range is 0..600000 ms.
            if (!ToInt(value, 0, 600000, n)) return badValue();
            r.eth.restartMs = n;
        } else {
            // The message quotes the raw argument, including any "=value" part.
            error = QStringLiteral("unknown argument '%1'").arg(args[i]);
            return false;
        }
    }
    // A TCP endpoint on port 10001 is added only when there is no TCP, UDP, pseudo-terminal or
    // --cfg channel. A lone --cfg therefore gets no default TCP listener.
    if (r.tcp.empty() && r.udp.empty() && r.ptys == 0 && !r.ethernet) {
        TSimEndpoint e;
        e.port = 10001;
        r.tcp.push_back(e);
    }
    out = r;
    return true;
}
