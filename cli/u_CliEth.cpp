/*
 * Implements the eth verbs of the command line (search, show, set and set-ip) against Ethernet
 * modules. RunEthCommand builds one EthCli, which splits the verb's words with EthArgs and checks
 * addresses and numbers. It then applies --timeout, --port and --bind, and only after that builds
 * a definition manager and a TCliExchange bound to it. The exchange fills the manager's records,
 * which are printed as text lines or as compact JSON. Problems are thrown rather than returned
 * (ECliUsage for bad arguments, ERalvoError for failed traffic), so every verb that returns yields
 * kExitOk.
 */
#include "u_CliEth.h"

#include "u_ARPManager.h"
#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_EthExchange.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>
#include <algorithm>
#include <set>
#include <vector>

namespace {

constexpr int kExitOk = 0;

// Options of an eth verb: flags and "--name value" pairs, and positional words.
struct EthArgs {
    // Words that are neither known options nor start with "--", in their original order; a
    // single-dash word like "-x" lands here too.
    QStringList positional;
    // An option given twice keeps its last value, because QHash::insert replaces the earlier
    // entry.
    QHash<QString, QString> named;
    QSet<QString> flags;

    EthArgs(const QStringList& rest, const QStringList& withValue, const QStringList& flagNames) {
        for (int i = 0; i < rest.size(); ++i) {
            const QString& a = rest[i];
            // --json counts as a flag for every verb, even when the verb does not list it.
            if (flagNames.contains(a) || a == QLatin1String("--json")) {
                flags.insert(a);
            } else if (withValue.contains(a)) {
                if (i + 1 >= rest.size()) throw ECliUsage(a + QStringLiteral(" needs a value"));
                // The following word is taken as the value even if it starts with "--", so "--ip
                // --port" sets ip to "--port".
                named.insert(a, rest[++i]);
            } else if (a.startsWith(QLatin1String("--"))) {
                throw ECliUsage(QStringLiteral("unknown option ") + a);
            } else {
                positional.append(a);
            }
        }
    }
    bool Has(const char* name) const { return named.contains(QLatin1String(name)); }
    QString Value(const char* name) const { return named.value(QLatin1String(name)); }
};

bool IsIPv4Text(const QString& text) {
    static const QRegularExpression re(QStringLiteral(
        "^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
    return re.match(text).hasMatch();
}

QString IPArg(const EthArgs& a, const char* name) {
    const QString v = a.Value(name).trimmed();
    if (!IsIPv4Text(v))
        throw ECliUsage(QStringLiteral("invalid %1: '%2' (expected a.b.c.d)").arg(QLatin1String(name), v));
    return v;
}

// Bounds are inclusive; non-numeric text fails toInt and gives the same usage error as an
// out-of-range number.
int IntArg(const QString& text, const QString& what, int lo, int hi) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < lo || v > hi)
        throw ECliUsage(QStringLiteral("invalid %1: '%2' (expected %3..%4)").arg(what, text).arg(lo).arg(hi));
    return v;
}

// Returns the MAC re-rendered by MACBytesToText, so every accepted spelling prints in one form; a
// conversion error is reported as a usage error.
QString MACArg(const QString& text) {
    uint8_t bytes[6] = {};
    bool ok = false;
    try {
        // Six hex pairs, with ':' or '-' between them or none.
        ok = QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{2}([-:]?[0-9A-Fa-f]{2}){5}$"))
                 .match(text.trimmed())
                 .hasMatch() &&
             TextToMAC(QString(text.trimmed()).replace(QLatin1Char(':'), QLatin1Char('-')), bytes);
    } catch (const EConvertError&) {
        ok = false;
    }
    if (!ok) throw ECliUsage(QStringLiteral("invalid MAC address: '%1'").arg(text));
    return TARPManager::MACBytesToText(bytes, 6);
}

// The exchange on this thread, without dialogs: questions are answered by
// --yes or refused, and every question goes to stderr so that a script's log shows it.
class TCliExchange : public TEthExchange {
public:
    // err is captured by reference, so the stream must outlive the exchange.
    TCliExchange(uint16_t port, TDataManager* manager, bool yes, QTextStream& err)
        : TEthExchange(port, manager) {
        // CRLF inside a question becomes a space so that each question takes one stderr line; the
        // return value is the answer given to the exchange.
        OnQuestion = [this, yes, &err](const QString& text, unsigned, const QString&) {
            QString oneLine = text;
            oneLine.replace(QLatin1String("\r\n"), QLatin1String(" "));
            err << oneLine << (yes ? " -> yes (--yes)" : " -> no") << '\n';
            err.flush();
            // Only the first refused question is kept; SetIP reports it as the reason for failure.
            if (!yes && refused.isEmpty()) refused = oneLine;
            return yes;
        };
    }
    QString refused;
};

class EthCli {
public:
    // json and timeoutMs come from the caller and can still be overridden by the verb's own --json
    // and --timeout in CommonOptions.
    EthCli(bool json, std::optional<int> timeoutMs, QTextStream& out, QTextStream& err)
        : json_(json), timeoutMs_(timeoutMs), out_(out), err_(err) {}

    int Run(const QStringList& rest) {
        if (rest.isEmpty()) throw ECliUsage(QStringLiteral("eth needs a verb: search, show, set or set-ip"));
        const QString verb = rest.first();
        const QStringList args = rest.mid(1);
        if (verb == QLatin1String("search")) return Search(args);
        if (verb == QLatin1String("show")) return Show(args);
        if (verb == QLatin1String("set")) return Set(args);
        if (verb == QLatin1String("set-ip")) return SetIP(args);
        throw ECliUsage(QStringLiteral("unknown eth verb ") + verb);
    }

private:
    // With JSON each call writes one compact object per line; flushing after every line lets a
    // reader see modules as they answer.
    void Emit(const QJsonObject& json, const QString& text) {
        if (json_)
            out_ << QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) << '\n';
        else
            out_ << text << '\n';
        out_.flush();
    }

    // Must run before Sender, which reads port_ and timeoutMs_. --bind goes through
    // SetEthLocalAdapterIP, so it is not held by this object.
    void CommonOptions(const EthArgs& a) {
        if (a.flags.contains(QStringLiteral("--json"))) json_ = true;
        if (a.Has("--timeout"))
            timeoutMs_ = IntArg(a.Value("--timeout"), QStringLiteral("timeout"), 1, 600000);
        if (a.Has("--port")) port_ = uint16_t(IntArg(a.Value("--port"), QStringLiteral("port"), 1, 65535));
        if (a.Has("--bind")) SetEthLocalAdapterIP(TextToIPAddr(IPArg(a, "--bind")));
    }

    // yes decides every question the exchange asks, see TCliExchange; without --timeout the
    // exchange keeps its own Timeout.
    std::unique_ptr<TCliExchange> Sender(TDataManager* manager, bool yes = false) {
        auto s = std::make_unique<TCliExchange>(port_, manager, yes, err_);
        if (timeoutMs_) s->Timeout = *timeoutMs_;
        return s;
    }

    // firmware_info carries text on the modules seen so far; anything else is shown as hex.
    static QString FirmwareText(const TDataPacket* record) {
        // An absent item gives an empty string, which EmitModule prints as "-".
        const TDataItem* item = record->FindItem(QStringLiteral("firmware_info"));
        if (!item) return {};
        QByteArray raw = item->GetRawBytes();
        // Trailing NULs and spaces are padding, so "V1.2\0\0" becomes "V1.2".
        while (!raw.isEmpty() && (raw.endsWith('\0') || raw.endsWith(' ')))
            raw.chop(1);
        const bool printable =
            std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0x20 - 1 && c < 0x7F; });
        // The hex fallback uses the untrimmed bytes, so an all-zero field prints as hex zeros.
        return printable && !raw.isEmpty() ? QString::fromLatin1(raw) : BytesToHex(item->GetRawBytes());
    }

    void EmitModule(const TDataPacket* record, const QString& ip) {
        const QString mac = record->GetItemValue(QStringLiteral("unit_mac")).toString();
        const QString firmware = FirmwareText(record);
        const qint64 serial = record->GetItemValue(QStringLiteral("serial_info")).toLongLong();
        // The text line is "mac ip firmware serial"; JSON keeps serial as a number.
        Emit({{"mac", mac}, {"ip", ip}, {"firmware", firmware}, {"serial", serial}},
             QStringLiteral("%1 %2 %3 %4")
                 .arg(mac, ip, firmware.isEmpty() ? QStringLiteral("-") : firmware)
                 .arg(serial));
    }

    // Address syntax is checked before CommonOptions, so an invalid --mac or --ip is reported
    // before --port or --timeout are looked at.
    int Search(const QStringList& rest) {
        const EthArgs a(rest, {"--mac", "--ip", "--port", "--bind", "--timeout"}, {});
        if (!a.positional.isEmpty())
            throw ECliUsage(QStringLiteral("unexpected argument ") + a.positional[0]);
        const QString mac = a.Has("--mac") ? MACArg(a.Value("--mac")) : QString();
        const QString ip = a.Has("--ip") ? IPArg(a, "--ip") : QString();
        CommonOptions(a);
        auto manager = CreateDefinitionManager();
        auto sender = Sender(manager.get());
        // The record comes from the same manager the sender was built on, so EmitModule prints
        // what the exchange put there.
        TDataPacket* record = manager->FindPacket(QStringLiteral("searching_record"));
        // With --ip only that address is asked; --mac then only has to match the MAC found there,
        // compared as integers so that separators and case do not matter.
        if (!ip.isEmpty()) {
            QString found;
            try {
                sender->SearchByIP(ip, {}, found);
            } catch (const ERalvoError& e) {
                throw ERalvoError(QStringLiteral("No module answered at %1: %2").arg(ip, e.Message()));
            }
            if (found.isEmpty() ||
                (!mac.isEmpty() && TARPManager::MACToInt64(found) != TARPManager::MACToInt64(mac)))
                throw ERalvoError(QStringLiteral("No module answered at %1.").arg(ip));
            EmitModule(record, ip);
            return kExitOk;
        }
        // With --mac alone, found holds the module's address and is printed as its IP.
        if (!mac.isEmpty()) {
            QString found;
            sender->SearchByMAC(mac, {}, found);
            if (found.isEmpty()) throw ERalvoError(QStringLiteral("No module %1 answered.").arg(mac));
            EmitModule(record, found);
            return kExitOk;
        }
        return SearchAll(*sender, record);
    }

    // Every module that answers a broadcast search within the time-out, each once.
    int SearchAll(TCliExchange& sender, TDataPacket* record) {
        // The callback runs once for each module that answers, so lines appear as answers arrive.
        sender.SearchAll(QStringLiteral("255.255.255.255"), record,
                         [this](const TDataPacket& found, const QString& ip) { EmitModule(&found, ip); });
        return kExitOk;
    }

    // Setup records in the manager's own order, which is also the order show prints them in.
    static std::vector<TDataPacket*> SetupRecords(const TDataManager& m) {
        std::vector<TDataPacket*> records;
        for (int i = 0; i < m.PacketCount(); ++i)
            if (m.Packet(i)->Kind() == pkSetup) records.push_back(m.Packet(i));
        return records;
    }

    // The header is the record's frame, not a setting.
    static bool IsSetting(const TDataItem* item) { return !item->Name().startsWith(QLatin1Char('$')); }

    // reveal is passed to ValueText; EthUsage says passwords show as *** without it.
    void EmitItem(const TDataPacket* record, const TDataItem* item, bool reveal) {
        const QString path = record->Name() + QLatin1Char('.') + item->Name();
        const QString value = item->ValueText(reveal);
        Emit({{"item", path}, {"value", value}}, path + QLatin1Char('=') + value);
    }

    // Reads every setup record; fails unless all of them answered.
    void ReadAll(TCliExchange& sender, TDataManager& manager, const QString& ip) {
        // PrepareTransfer targets ip before the read. Example: with 5 setup records and 4 read,
        // the error says "Only 4 of 5".
        sender.PrepareTransfer(ip);
        const int total = int(SetupRecords(manager).size());
        const int loaded = sender.ReadSetupRecords();
        if (loaded < total)
            throw ERalvoError(QStringLiteral("Only %1 of %2 setup records were read from %3.")
                                  .arg(loaded)
                                  .arg(total)
                                  .arg(ip));
    }

    int Show(const QStringList& rest) {
        const EthArgs a(rest, {"--ip", "--port", "--bind", "--timeout"}, {"--show-secrets"});
        if (!a.positional.isEmpty())
            throw ECliUsage(QStringLiteral("unexpected argument ") + a.positional[0]);
        if (!a.Has("--ip")) throw ECliUsage(QStringLiteral("--ip is required"));
        const QString ip = IPArg(a, "--ip");
        CommonOptions(a);
        auto manager = CreateDefinitionManager();
        auto sender = Sender(manager.get());
        ReadAll(*sender, *manager, ip);
        const bool reveal = a.flags.contains(QStringLiteral("--show-secrets"));
        // Items whose names start with '$' are skipped, see IsSetting.
        for (TDataPacket* p : SetupRecords(*manager))
            for (int i = 0; i < p->ItemCount(); ++i)
                if (IsSetting(p->Item(i))) EmitItem(p, p->Item(i), reveal);
        return kExitOk;
    }

    // path and value come from the command line; Locate fills record and item for one particular
    // manager.
    struct Assignment {
        QString path, value;
        TDataPacket* record = nullptr;
        TDataItem* item = nullptr;
    };

    // "record.item" of a setup record, else a usage error naming it.
    static void Locate(const TDataManager& m, Assignment& as) {
        // The text before the first dot names the record, so "net.ip" means record "net" and item
        // "ip". A path with no dot or starting with a dot finds nothing and is reported as an
        // unknown item.
        const qsizetype dot = as.path.indexOf(QLatin1Char('.'));
        TDataPacket* record = dot > 0 ? m.FindPacket(as.path.left(dot)) : nullptr;
        TDataItem* item =
            record && record->Kind() == pkSetup ? record->FindItem(as.path.mid(dot + 1)) : nullptr;
        if (!item || !IsSetting(item)) throw ECliUsage(QStringLiteral("unknown item ") + as.path);
        if (item->ReadOnly()) throw ECliUsage(QStringLiteral("item %1 is read-only").arg(as.path));
        // Overwrites any earlier pointers, so the same Assignment can be located again in another
        // manager.
        as.record = record;
        as.item = item;
    }

    // Sets the item through the record model, with the checks the model leaves
    // to its callers (address and MAC syntax, hex length, the item's range); the
    // model refuses a text longer than its field itself.
    static void Apply(const Assignment& as) {
        TDataItem* item = as.item;
        const QString& v = as.value;
        // The value of a secret item is printed as *** in the error.
        auto bad = [&](const QString& why) {
            return ECliUsage(
                QStringLiteral("invalid value for %1: '%2'%3")
                    .arg(as.path, item->IsSecret() ? QStringLiteral("***") : v,
                         why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')));
        };
        switch (item->Kind()) {
        case ikIPAddress:
            if (!IsIPv4Text(v.trimmed())) throw bad(QStringLiteral("expected a.b.c.d"));
            break;
        case ikMACAddress:
            try {
                MACArg(v);
            } catch (const ECliUsage&) {
                throw bad(QStringLiteral("expected six hex pairs"));
            }
            break;
        case ikHexa: {
            // Dashes, dots and whitespace are ignored. With ByteSize 4, "de-ad-be-ef" gives 8
            // digits and passes, while "deadbeef00" gives 10 and fails; an empty value passes.
            const QString hex = QString(v).remove(QRegularExpression(QStringLiteral("[-\\s.]")));
            if (hex.size() % 2 != 0 || hex.size() > 2 * item->ByteSize() ||
                !QRegularExpression(QStringLiteral("^[0-9A-Fa-f]*$")).match(hex).hasMatch())
                throw bad(QStringLiteral("at most %1 hexadecimal bytes").arg(item->ByteSize()));
            break;
        }
        default:
            break;
        }
        try {
            // Only strings keep their spaces; every other kind is trimmed before it is set.
            item->SetValue(QVariant(item->Kind() == ikString ? v : v.trimmed()));
        } catch (const ERalvoError& e) {
            throw bad(e.Message());
        }
        // The range is checked after SetValue on the converted value, so a rejected number has
        // already been stored in the item when the error is thrown.
        if (item->Kind() == ikEnum || item->Kind() == ikUnsigned || item->Kind() == ikSigned) {
            const qint64 now = item->GetValue().toLongLong();
            if (now < item->MinValue() || now > item->MaxValue())
                throw bad(QStringLiteral("expected %1..%2").arg(item->MinValue()).arg(item->MaxValue()));
        }
    }

    int Set(const QStringList& rest) {
        // Words other than options are the assignments, so no positional check is made here.
        const EthArgs a(rest, {"--ip", "--port", "--bind", "--timeout"}, {"--show-secrets"});
        if (!a.Has("--ip")) throw ECliUsage(QStringLiteral("--ip is required"));
        if (a.positional.isEmpty()) throw ECliUsage(QStringLiteral("set needs record.item=value arguments"));
        const QString ip = IPArg(a, "--ip");
        CommonOptions(a);
        std::vector<Assignment> list;
        for (const QString& word : a.positional) {
            const qsizetype eq = word.indexOf(QLatin1Char('='));
            // eq <= 0 rejects words without '=' and words with an empty path. The value may be
            // empty or contain further '=' signs, because only the first '=' splits.
            if (eq <= 0) throw ECliUsage(QStringLiteral("expected record.item=value, got '%1'").arg(word));
            list.push_back({word.left(eq), word.mid(eq + 1)});
        }
        // Every assignment is checked on blank records first: a mistake costs no traffic.
        {
            // Scratch records are discarded at the end of the block; the pointers Locate stored in
            // list belong to them and are replaced below.
            auto scratch = CreateDefinitionManager();
            for (Assignment& as : list) {
                Locate(*scratch, as);
                Apply(as);
            }
        }
        auto manager = CreateDefinitionManager();
        auto sender = Sender(manager.get());
        ReadAll(*sender, *manager, ip);
        std::set<TDataPacket*> changed;
        // Assignments are applied in command-line order, so when one item is assigned twice the
        // later value is what gets written.
        for (Assignment& as : list) {
            Locate(*manager, as);
            Apply(as);
            // A record changed by several assignments counts once, so total is the number of
            // distinct records.
            changed.insert(as.record);
        }
        // Only the changed records go back; the others keep what the module holds.
        for (TDataPacket* p : SetupRecords(*manager))
            p->SetLoaded(changed.count(p) != 0);
        const int total = int(changed.size());
        // written is compared with the number of changed records; fewer confirmations is a failure
        // even though some records may have been written.
        const int written = sender->WriteSetupRecords(true);
        if (written < total)
            throw ERalvoError(QStringLiteral("Only %1 of %2 changed records were confirmed by %3.")
                                  .arg(written)
                                  .arg(total)
                                  .arg(ip));
        try {
            // Reading back takes all setup records again, so the items printed are what the module
            // holds after the write.
            ReadAll(*sender, *manager, ip);
        } catch (const ERalvoError& e) {
            throw ERalvoError(QStringLiteral("The records were written, but reading them back failed: ") +
                              e.Message());
        }
        const bool reveal = a.flags.contains(QStringLiteral("--show-secrets"));
        std::set<TDataItem*> shown;
        for (Assignment& as : list) {
            Locate(*manager, as);
            // Each item is printed once, in the order of its first assignment, even if it was
            // assigned more than once.
            if (shown.insert(as.item).second) EmitItem(as.record, as.item, reveal);
        }
        return kExitOk;
    }

    int SetIP(const QStringList& rest) {
        const EthArgs a(rest, {"--mac", "--ip", "--mask", "--gateway", "--bind", "--port", "--timeout"},
                        {"--yes"});
        if (!a.positional.isEmpty())
            throw ECliUsage(QStringLiteral("unexpected argument ") + a.positional[0]);
        if (!a.Has("--mac")) throw ECliUsage(QStringLiteral("--mac is required"));
        if (!a.Has("--ip")) throw ECliUsage(QStringLiteral("--ip is required"));
        const QString mac = MACArg(a.Value("--mac"));
        const QString ip = IPArg(a, "--ip");
        uint32_t mask = 0; // the module's standard mask
        if (a.Has("--mask")) {
            const QString m = IPArg(a, "--mask");
            const uint32_t host = qFromBigEndian(TextToIPAddr(m)); // first octet highest
            const uint32_t inverted = ~host;
            if (host == 0 || (inverted & (inverted + 1)) != 0)
                throw ECliUsage(QStringLiteral("invalid --mask: '%1' (not a network mask)").arg(m));
            // The value sent is the one TextToIPAddr returns, not the host-order copy used for the
            // test.
            mask = TextToIPAddr(m);
        }
        const QString gateway = a.Has("--gateway") ? IPArg(a, "--gateway") : QStringLiteral("0.0.0.0");
        CommonOptions(a);
        auto manager = CreateDefinitionManager();
        auto sender = Sender(manager.get(), a.flags.contains(QStringLiteral("--yes")));
        // Failure reasons are checked in a set order: a refused question first, then an ARP error
        // from the exchange, then the generic message.
        if (!sender->AssignIPToMAC(mac, ip, mask, gateway)) {
            if (!sender->refused.isEmpty())
                throw ERalvoError(QStringLiteral("Refused (--yes answers it): ") + sender->refused);
            if (!sender->ARPError.isEmpty())
                throw ERalvoError(
                    QStringLiteral("Dočasný záznam ARP pro zařízení nelze vytvořit:\n") +
                    QString(sender->ARPError).replace(QLatin1String("\r\n"), QLatin1String("\n")));
            throw ERalvoError(QStringLiteral("The module %1 did not take the address %2.").arg(mac, ip));
        }
        Emit({{"mac", mac}, {"ip", ip}}, mac + QLatin1Char(' ') + ip);
        return kExitOk;
    }

    // Can be switched on by CommonOptions but is never switched back off.
    bool json_;
    std::optional<int> timeoutMs_;
    QTextStream& out_;
    QTextStream& err_;
    // Replaced by --port in CommonOptions before any exchange is built.
    uint16_t port_ = DefaultConfigPort;
};

} // namespace

// A new EthCli is built for each call. ECliUsage and ERalvoError are not caught here and reach the
// caller; a normal return is always kExitOk.
int RunEthCommand(const QStringList& rest, bool json, std::optional<int> timeoutMs, QTextStream& out,
                  QTextStream& err) {
    EthCli cli(json, timeoutMs, out, err);
    return cli.Run(rest);
}

QString EthUsage() {
    return QStringLiteral(
        "Ethernet modules (no --conn; UDP to the configuration port, default 30718):\n"
        "  eth search [--ip IP] [--mac MAC] [--bind IP] [--port P] [--timeout MS]\n"
        "                               <mac> <ip> <firmware> <serial> per answering module;\n"
        "                               --ip asks one address, otherwise a broadcast on the local network\n"
        "  eth show --ip IP [--port P] [--show-secrets]\n"
        "                               record.item=value for every item of every setup record\n"
        "                               (passwords shown as *** unless --show-secrets)\n"
        "  eth set --ip IP [--port P] record.item=value...\n"
        "                               reads the records, sets the items, writes the changed records\n"
        "                               and prints the items read back\n"
        "  eth set-ip --mac MAC --ip A [--mask M] [--gateway G] [--bind IP] [--yes]\n"
        "                               gives the module with that MAC the address A; its questions are\n"
        "                               answered yes by --yes, otherwise refused\n");
}
