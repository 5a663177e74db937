/*
 * Turns logged bus traffic into Czech text for a tab-separated traffic view.
 * TTrafficDecoder::Decode classifies each raw event as a request, answer, automatic message,
 * time-out or fault. It pairs an answer with the request waiting under the same signature and
 * keeps the last known input bits. TrafficColumns then splits a decoded line into direction,
 * address, signature, instruction, meaning and hex columns, taking request and answer texts from
 * kInstructions. Decode must see events in the order they happened, because waiting_ and inputs_
 * carry state from one event to the next.
 */
#include "u_FrameText.h"

#include "u_ModuleText.h"
#include "u_Ralvo.h"
#include "u_TesselStackDevice.h"

#include <cmath>

namespace {

// A number as the Czech texts write it: a decimal comma, no ",0".
QString Num(double v) {
    // One decimal place, then a trailing ",0" is dropped: 21.0 gives "21.0", chopped to "21"; 2.5
    // gives "2.5", which becomes "2,5".
    QString t = QString::number(v, 'f', 1);
    if (t.endsWith(QLatin1String(".0"))) t.chop(2);
    return t.replace(QLatin1Char('.'), QLatin1Char(','));
}

QString Hex2(uint8_t b) {
    // Only the digits are uppercased, so the prefix stays "0x": 10 gives "a", padded to "0a",
    // shown as "0x0A".
    return QStringLiteral("0x") + QString::number(b, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

int Byte0(const QByteArray& d) {
    // -1 marks missing data; otherwise the first byte is read unsigned, 0 to 255.
    return d.isEmpty() ? -1 : uint8_t(d[0]);
}

// Cuts the text at the first NUL and turns control bytes into spaces before conversion, so padding
// and stray bytes never reach the view.
QString Quoted(const QByteArray& bytes) {
    QByteArray b = bytes;
    const qsizetype zero = b.indexOf('\0');
    if (zero >= 0) b.truncate(zero);
    for (char& c : b)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = ' ';
    return QStringLiteral("„%1“").arg(ModuleBytesToText(b));
}

// "sepnuté vstupy: 2, 5" from a bit field.
QString OnList(const QByteArray& field, const QString& which, const QString& none) {
    // Bit i is shown as number i + 1, so set bits 1 and 4 read "2, 5"; with no bit set, `none` is
    // returned alone without the `which` prefix.
    const TRalvoIOArray bits = DecodeIOBits(field);
    QStringList on;
    for (qsizetype i = 0; i < bits.size(); ++i)
        if (bits[i]) on << QString::number(i + 1);
    return on.isEmpty() ? none : which + on.join(QStringLiteral(", "));
}

QString OutputByte(uint8_t b, const QString& tail = {}) {
    // The low seven bits are the output number and the top bit is the new state, so 0x85 reads
    // "výstup 5 zapnut"; `tail` is appended with no separator.
    return QStringLiteral("výstup %1 %2%3").arg(b & 0x7F).arg(b & 0x80 ? "zapnut" : "vypnut", tail);
}

QString Which(const QByteArray& d, const QString& one, const QString& all) {
    // A first byte of 0 means all items, so `all` is returned; missing data gives "?" in place of
    // the number.
    const int i = Byte0(d);
    if (i == 0) return all;
    return i < 0 ? one.arg(QStringLiteral("?")) : one.arg(i);
}

QString EdgeText(int mode) {
    // Only the low two bits count, so callers may pass a value with higher bits set; mode 0 means
    // the counter does not count.
    switch (mode & 3) {
    case 1:
        return QStringLiteral("sestupná hrana");
    case 2:
        return QStringLiteral("vzestupná hrana");
    case 3:
        return QStringLiteral("obě hrany");
    default:
        return QStringLiteral("nečítá");
    }
}

// The duration byte is in half seconds: 5 becomes 2.5 and is shown as "2,5 s". Codes other than 2
// and 3 mean no pulse, and their duration is ignored.
QString PulseText(uint8_t code, uint8_t halves) {
    switch (code) {
    case 2:
        return QStringLiteral("kladný pulz %1 s").arg(Num(halves / 2.0));
    case 3:
        return QStringLiteral("záporný pulz %1 s").arg(Num(halves / 2.0));
    default:
        return QStringLiteral("bez pulzu");
    }
}

// Codes past the end of kSpeedTable show the raw code rather than indexing out of range.
QString SpeedText(uint8_t code) {
    return code < kSpeedTable.size() ? QStringLiteral("%1 Bd").arg(kSpeedTable[code])
                                     : QStringLiteral("rychlost kód %1").arg(code);
}

// Expects at least 8 bytes at `r`: r[0] is the output number, and DecodeThermostat supplies the
// state and the two limits.
QString ThermostatText(const char* r) {
    const TRalvoThermostatSettings s = DecodeThermostat(r);
    return QStringLiteral("termostat výstupu %1 %2, %3 až %4 °C")
        .arg(uint8_t(r[0]))
        .arg(s.F0 ? "zapnut" : "vypnut")
        .arg(Num(s.Lower), Num(s.Upper));
}

// Space-separated uppercase pairs: bytes 0x0a 0xff give "0A FF".
QString HexBytes(const QByteArray& b) {
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

// The request is not used; a record that DecodeNameRecord rejects gets a fixed error text instead
// of a name.
QString NameAnswer(const QByteArray&, const QByteArray& d) {
    QString name;
    uint8_t kind = 0;
    if (!DecodeNameRecord(d, name, kind)) return QStringLiteral("název v chybném tvaru");
    return QStringLiteral("název „%1“, druh %2").arg(name).arg(kind);
}

// Big-endian; the caller must make sure at + 1 is inside `d`. Bytes 0x01 0x2C give 300.
int BE16(const QByteArray& d, int at) {
    return (uint8_t(d[at]) << 8) | uint8_t(d[at + 1]);
}

using TRequestText = QString (*)(const QByteArray& data);
// Answer with acknowledge 0: (request data, answer data).
using TAnswerText = QString (*)(const QByteArray& request, const QByteArray& data);

// One entry per instruction code. Every entry has a request text; the answer text is used only
// when the acknowledge is 0.
struct TInstruction {
    uint8_t code;
    TRequestText request;
    TAnswerText answer; // null: a command, confirmed
};

// Every instruction the program sends, in code order.
const TInstruction kInstructions[] = {
    {0x10,
     [](const QByteArray& d) {
         // Any nonzero first byte switches the messages on; an empty request (-1) counts as off.
         return Byte0(d) > 0 ? QStringLiteral("zapnutí automatických zpráv")
                             : QStringLiteral("vypnutí automatických zpráv");
     },
     nullptr},
    {0x11, [](const QByteArray&) { return QStringLiteral("čtení automatických zpráv"); },
     [](const QByteArray&, const QByteArray& d) {
         // Only the first byte equal to 0x61 counts as on; anything else, including no data, reads
         // as off.
         return Byte0(d) == 0x61 ? QStringLiteral("automatické zprávy zapnuty")
                                 : QStringLiteral("automatické zprávy vypnuty");
     }},
    {0x1A, [](const QByteArray& d) { return QStringLiteral("zápis termostatu výstupu %1").arg(Byte0(d)); },
     nullptr},
    {0x1B,
     [](const QByteArray& d) {
         return Which(d, QStringLiteral("čtení termostatu výstupu %1"),
                      QStringLiteral("čtení termostatů všech výstupů"));
     },
     [](const QByteArray&, const QByteArray& d) {
         QStringList parts;
         // Each thermostat takes 8 bytes, and a trailing partial record is skipped; for example 20
         // bytes give two thermostats.
         for (qsizetype at = 0; at + 8 <= d.size(); at += 8)
             parts << ThermostatText(d.constData() + at);
         return parts.isEmpty() ? QStringLiteral("žádný termostat") : parts.join(QStringLiteral("; "));
     }},
    {0x20,
     [](const QByteArray& d) {
         QStringList parts;
         for (char c : d)
             parts << OutputByte(uint8_t(c));
         return parts.isEmpty() ? QStringLiteral("přepnutí výstupů (bez dat)")
                                : parts.join(QStringLiteral(", "));
     },
     nullptr},
    {0x23,
     [](const QByteArray& d) {
         // The time byte is appended in seconds after the output text, e.g. 0x83 0x0A reads
         // "výstup 3 zapnut na 10 s".
         if (d.size() < 2) return QStringLiteral("časované přepnutí výstupu (neúplná data)");
         return OutputByte(uint8_t(d[0]), QStringLiteral(" na %1 s").arg(uint8_t(d[1])));
     },
     nullptr},
    {0x25, [](const QByteArray& d) { return QStringLiteral("pulz výstupu %1").arg(Byte0(d)); }, nullptr},
    {0x26,
     [](const QByteArray& d) {
         if (d.size() < 3) return QStringLiteral("zápis pulzu výstupu (neúplná data)");
         return QStringLiteral("zápis pulzu výstupu %1: %2")
             .arg(uint8_t(d[0]))
             .arg(PulseText(uint8_t(d[1]), uint8_t(d[2])));
     },
     nullptr},
    {0x2A,
     [](const QByteArray& d) {
         // The name starts at data byte 2; the byte after the output number is not shown.
         return QStringLiteral("zápis názvu výstupu %1: %2").arg(Byte0(d)).arg(Quoted(d.mid(2)));
     },
     nullptr},
    {0x2B,
     [](const QByteArray& d) {
         return QStringLiteral("zápis názvu vstupu %1: %2").arg(Byte0(d)).arg(Quoted(d.mid(2)));
     },
     nullptr},
    {0x30, [](const QByteArray&) { return QStringLiteral("čtení výstupů"); },
     [](const QByteArray&, const QByteArray& d) {
         return OnList(d, QStringLiteral("zapnuté výstupy: "), QStringLiteral("všechny výstupy vypnuty"));
     }},
    {0x31, [](const QByteArray&) { return QStringLiteral("čtení vstupů"); },
     [](const QByteArray&, const QByteArray& d) {
         return OnList(d, QStringLiteral("sepnuté vstupy: "), QStringLiteral("všechny vstupy rozepnuty"));
     }},
    {0x36,
     [](const QByteArray& d) {
         return Which(d, QStringLiteral("čtení pulzu výstupu %1"),
                      QStringLiteral("čtení pulzů všech výstupů"));
     },
     [](const QByteArray& req, const QByteArray& d) {
         QStringList parts;
         // Pairs are numbered from the requested output, or from 1 when all were asked for or the
         // request had no data. For example, request 3 with 4 answer bytes lists "3: …, 4: …".
         const int first = Byte0(req) > 0 ? Byte0(req) : 1;
         for (qsizetype at = 0; at + 2 <= d.size(); at += 2)
             parts << QStringLiteral("%1: %2")
                          .arg(first + at / 2)
                          .arg(PulseText(uint8_t(d[at]), uint8_t(d[at + 1])));
         return parts.join(QStringLiteral(", "));
     }},
    {0x38,
     [](const QByteArray& d) {
         return Which(d, QStringLiteral("čtení režimu výstupu %1"),
                      QStringLiteral("čtení režimů všech výstupů"));
     },
     [](const QByteArray&, const QByteArray& d) { return QStringLiteral("režimy výstupů: ") + HexBytes(d); }},
    {0x3A, [](const QByteArray& d) { return QStringLiteral("čtení názvu výstupu %1").arg(Byte0(d)); },
     NameAnswer},
    {0x3B, [](const QByteArray& d) { return QStringLiteral("čtení názvu vstupu %1").arg(Byte0(d)); },
     NameAnswer},
    {0x51, [](const QByteArray&) { return QStringLiteral("čtení teploty"); },
     [](const QByteArray&, const QByteArray& d) {
         if (d.size() < 3) return QStringLiteral("teplota v chybném tvaru");
         // Bytes 1 and 2 are a signed big-endian value in tenths of a degree, and byte 0 is
         // skipped: 0x00 0xEB gives 235, shown as "23,5 °C".
         return QStringLiteral("teplota %1 °C")
             .arg(Num(int16_t((uint8_t(d[1]) << 8) | uint8_t(d[2])) / 10.0));
     }},
    {0x60,
     [](const QByteArray& d) {
         const int b = Byte0(d);
         if (b <= 0) return QStringLiteral("čtení všech čítačů");
         // The top bit asks for a reset and the low six bits give the counter number, so 0x85
         // reads as "read and reset counter 5".
         return (b & 0x80 ? QStringLiteral("čtení a nulování čítače %1") : QStringLiteral("čtení čítače %1"))
             .arg(b & 0x3F);
     },
     [](const QByteArray& req, const QByteArray& d) {
         // The first answer byte is a width in bits, rounded to whole bytes per counter, e.g. 32
         // gives 4. The counters follow it, big-endian, and a trailing partial counter is dropped.
         const int width = Byte0(d);
         const int per = width > 0 ? int(std::lround(width / 8.0)) : 0;
         if (per <= 0) return QStringLiteral("čítače v chybném tvaru");
         // Numbering starts at the requested counter with the reset bit masked off, or at 1 for a
         // request for all counters.
         const int first = Byte0(req) > 0 ? (Byte0(req) & 0x3F) : 1;
         QStringList parts;
         for (qsizetype at = 1; at + per <= d.size(); at += per) {
             uint64_t v = 0;
             for (int i = 0; i < per; ++i)
                 v = (v << 8) | uint8_t(d[at + i]);
             // (at - 1) / per is the counter's position: with per 4, the bytes at 5 are the second
             // counter.
             parts << QStringLiteral("%1: %2").arg(first + (at - 1) / per).arg(v);
         }
         return QStringLiteral("čítače ") + parts.join(QStringLiteral(", "));
     }},
    {0x6A,
     [](const QByteArray& d) {
         const int b = Byte0(d);
         // Same packing as the answers to 0x6B: 0xC3 is counter 3 with mode 3, both edges.
         return QStringLiteral("nastavení čítače %1: %2").arg(b & 0x3F).arg(EdgeText(b >> 6));
     },
     nullptr},
    {0x6B,
     [](const QByteArray& d) {
         return Which(d, QStringLiteral("čtení nastavení čítače %1"),
                      QStringLiteral("čtení nastavení všech čítačů"));
     },
     [](const QByteArray&, const QByteArray& d) {
         QStringList parts;
         for (char c : d)
             parts << QStringLiteral("%1: %2").arg(uint8_t(c) & 0x3F).arg(EdgeText(uint8_t(c) >> 6));
         return QStringLiteral("čítače ") + parts.join(QStringLiteral(", "));
     }},
    {0xE0,
     [](const QByteArray& d) {
         // The address is byte 0; byte 1 is a speed code for SpeedText.
         if (d.size() < 2) return QStringLiteral("zápis adresy a rychlosti (neúplná data)");
         return QStringLiteral("zápis adresy %1 a rychlosti %2")
             .arg(uint8_t(d[0]))
             .arg(SpeedText(uint8_t(d[1])));
     },
     nullptr},
    {0xE1, [](const QByteArray& d) { return QStringLiteral("zápis volby %1").arg(Hex2(uint8_t(Byte0(d)))); },
     nullptr},
    {0xE2,
     [](const QByteArray& d) { return QStringLiteral("zápis uživatelských dat %1").arg(Quoted(d.mid(1))); },
     nullptr},
    {0xE3, [](const QByteArray&) { return QStringLiteral("příkaz E3"); }, nullptr},
    {0xE4, [](const QByteArray&) { return QStringLiteral("odemčení změny adresy"); }, nullptr},
    {0xEB,
     [](const QByteArray& d) {
         // Two big-endian words, product and serial number; an optional fifth byte is the address
         // to assign.
         if (d.size() < 4) return QStringLiteral("adresa podle výrobních údajů (neúplná data)");
         QString t = QStringLiteral("adresa podle výrobních údajů (výrobek %1, sériové číslo %2)")
                         .arg(BE16(d, 0))
                         .arg(BE16(d, 2));
         if (d.size() >= 5) t += QStringLiteral(" na %1").arg(uint8_t(d[4]));
         return t;
     },
     nullptr},
    {0xEE, [](const QByteArray& d) { return QStringLiteral("zápis příznaku %1").arg(Byte0(d) > 0 ? 1 : 0); },
     nullptr},
    {0xF0, [](const QByteArray&) { return QStringLiteral("čtení adresy a rychlosti"); },
     [](const QByteArray&, const QByteArray& d) {
         if (d.size() < 2) return QStringLiteral("adresa v chybném tvaru");
         return QStringLiteral("adresa %1, %2").arg(uint8_t(d[0])).arg(SpeedText(uint8_t(d[1])));
     }},
    {0xF1, [](const QByteArray&) { return QStringLiteral("čtení volby"); },
     [](const QByteArray&, const QByteArray& d) {
         // Empty data is clamped to 0, so it shows 0x00 instead of the -1 from Byte0.
         return QStringLiteral("volba %1").arg(Hex2(uint8_t(std::max(Byte0(d), 0))));
     }},
    {0xF2, [](const QByteArray&) { return QStringLiteral("čtení uživatelských dat"); },
     [](const QByteArray&, const QByteArray& d) {
         // Data byte 0 is skipped; the text starts at byte 1, as with the write request 0xE2.
         return QStringLiteral("uživatelská data %1").arg(Quoted(d.mid(1)));
     }},
    {0xF3, [](const QByteArray&) { return QStringLiteral("čtení typu modulu"); },
     [](const QByteArray&, const QByteArray& d) { return QStringLiteral("typ %1").arg(Quoted(d)); }},
    {0xFA, [](const QByteArray&) { return QStringLiteral("čtení výrobních údajů"); },
     [](const QByteArray&, const QByteArray& d) {
         // At least 8 bytes are required, although only the first four, product and serial number,
         // are shown.
         if (d.size() < 8) return QStringLiteral("výrobní údaje v chybném tvaru");
         return QStringLiteral("výrobek %1, sériové číslo %2").arg(BE16(d, 0)).arg(BE16(d, 2));
     }},
    {0xFE, [](const QByteArray&) { return QStringLiteral("čtení příznaku"); },
     [](const QByteArray&, const QByteArray& d) {
         return QStringLiteral("příznak %1").arg(Byte0(d) > 0 ? 1 : 0);
     }},
};

// Linear search; the table is small, and a code without an entry returns null.
const TInstruction* Find(uint8_t code) {
    for (const TInstruction& i : kInstructions)
        if (i.code == code) return &i;
    return nullptr;
}

// Used for every nonzero acknowledge whatever the instruction; only 2 and 3 have their own
// wording.
QString AckText(uint8_t ack) {
    switch (ack) {
    case 2:
        return QStringLiteral("odmítnuto: instrukce není podporována (ACK 2)");
    case 3:
        return QStringLiteral("odmítnuto: chybná data požadavku (ACK 3)");
    default:
        return QStringLiteral("odmítnuto (ACK %1)").arg(ack);
    }
}

// Header fields of a frame (at least 7 bytes), else -1.
int Field(const QByteArray& frame, int at) {
    // -1 when the frame is too short to hold byte `at`.
    return frame.size() > at ? uint8_t(frame[at]) : -1;
}
QByteArray FrameData(const QByteArray& frame) {
    // Drops the 7-byte header and the last two bytes; a 12-byte frame yields bytes 7 to 9, and a
    // frame under 9 bytes yields nothing.
    return frame.size() >= 9 ? frame.mid(7, frame.size() - 9) : QByteArray();
}

} // namespace

TTrafficGroup TrafficGroupOf(TTrafficKind kind) {
    // Every kind that is not a request, answer or automatic message falls into the fault group.
    switch (kind) {
    case TTrafficKind::Request:
        return tgRequests;
    case TTrafficKind::Answer:
        return tgAnswers;
    case TTrafficKind::AutoMessage:
        return tgAutoMessages;
    default:
        return tgFaults;
    }
}

QList<uint8_t> KnownInstructions() {
    // Codes in table order.
    QList<uint8_t> codes;
    for (const TInstruction& i : kInstructions)
        codes << i.code;
    return codes;
}

QString RequestMeaning(uint8_t instruction, const QByteArray& data) {
    const TInstruction* i = Find(instruction);
    // Codes without an entry are still shown, as "instrukce 0x…".
    return i ? i->request(data) : QStringLiteral("instrukce %1").arg(Hex2(instruction));
}

QString AnswerMeaning(uint8_t instruction, const QByteArray& requestData, uint8_t ack,
                      const QByteArray& data) {
    // A rejection is reported before the instruction is looked up, so even known instructions show
    // only the acknowledge text.
    if (ack != 0) return AckText(ack);
    const TInstruction* i = Find(instruction);
    // Unknown instructions show a raw hex dump when the answer carries data.
    if (!i)
        return data.isEmpty() ? QStringLiteral("potvrzeno") : QStringLiteral("odpověď: ") + HexBytes(data);
    return i->answer ? i->answer(requestData, data) : QStringLiteral("potvrzeno");
}

QString AutoMessageMeaning(uint8_t code, const QByteArray& data, const QByteArray& inputsBefore) {
    const QString head = QStringLiteral("automatická zpráva: ");
    // Only code 0x0D, whose data is an input bit field, is decoded; other codes show only their
    // number.
    if (code != 0x0D) return head + QStringLiteral("kód %1").arg(code);
    // With no earlier input state, the inputs that are closed now are listed instead of changes.
    if (inputsBefore.isEmpty())
        return head +
               OnList(data, QStringLiteral("sepnuté vstupy "), QStringLiteral("všechny vstupy rozepnuty"));
    const TRalvoIOArray now = DecodeIOBits(data), before = DecodeIOBits(inputsBefore);
    QStringList changes;
    // An input past the end of the earlier state counts as changed.
    for (qsizetype i = 0; i < now.size(); ++i)
        if (i >= before.size() || now[i] != before[i])
            changes << QStringLiteral("vstup %1 %2").arg(i + 1).arg(now[i] ? "sepnut" : "rozepnut");
    return head +
           (changes.isEmpty() ? QStringLiteral("vstupy beze změny") : changes.join(QStringLiteral(", ")));
}

QString FaultMeaning(TTrafficKind kind, uint8_t reason) {
    switch (kind) {
    case TTrafficKind::Timeout:
        return QStringLiteral("odpověď nepřišla (time-out)");
    case TTrafficKind::OtherFrame:
        return QStringLiteral("rámec pro jiný požadavek (podpis nebo adresa nesouhlasí)");
    case TTrafficKind::Noise:
        return QStringLiteral("bajty, které nejsou rámcem");
    case TTrafficKind::Broken:
        // Only reasons 5 and 6 have their own texts; any other reason gets the generic "poškozený
        // rámec".
        switch (reason) {
        case 5:
            return QStringLiteral("poškozený rámec: chybný kontrolní součet");
        case 6:
            return QStringLiteral("poškozený rámec: chybí koncový znak");
        default:
            return QStringLiteral("poškozený rámec");
        }
    default:
        // Kinds that are not faults have no fault text.
        return {};
    }
}

TTrafficColumns TrafficColumns(const TTrafficLine& line) {
    TTrafficColumns c;
    const QByteArray& b = line.bytes;
    c.fault = IsTrafficFault(line.kind);
    // Noise and broken lines are not trusted frames, so their address and signature columns stay
    // empty even when enough bytes exist.
    const bool framed = line.kind != TTrafficKind::Noise && line.kind != TTrafficKind::Broken;
    if (framed && b.size() >= 7) {
        c.address = QString::number(Field(b, 4));
        c.signature = QString::number(Field(b, 5));
    }
    // A frame with no byte 6 gives -1, clamped to 0 so that Hex2 and the lookups get a valid code.
    const uint8_t code = uint8_t(std::max(Field(b, 6), 0));
    switch (line.kind) {
    case TTrafficKind::Request:
        c.direction = QStringLiteral("→");
        c.instruction = Hex2(code);
        c.meaning = RequestMeaning(code, FrameData(b));
        break;
    case TTrafficKind::Answer:
        c.direction = QStringLiteral("←");
        // In an answer, byte 6 is the acknowledge, so the column shows the request's instruction
        // plus "ACK n" when it is not 0.
        c.instruction = line.hasRequest ? Hex2(line.request) : QString();
        if (code != 0) c.instruction += QStringLiteral(" ACK %1").arg(code);
        // requestData is the data of the paired request, which AnswerMeaning needs, for example to
        // number pulses and counters.
        c.meaning = line.hasRequest ? AnswerMeaning(line.request, line.context, code, FrameData(b))
                                    : QStringLiteral("odpověď");
        break;
    case TTrafficKind::AutoMessage:
        c.direction = QStringLiteral("←");
        c.instruction = QStringLiteral("ACK %1").arg(code);
        c.meaning = AutoMessageMeaning(code, FrameData(b), line.context);
        break;
    case TTrafficKind::OtherFrame:
        c.direction = QStringLiteral("←");
        c.instruction = QStringLiteral("ACK %1").arg(code);
        c.meaning = FaultMeaning(line.kind, line.reason);
        break;
    case TTrafficKind::Timeout:
        c.direction = QStringLiteral("×");
        c.instruction = Hex2(code);
        // A time-out carries the unanswered request's bytes, so its code and data are decoded as
        // that request.
        c.meaning =
            FaultMeaning(line.kind, line.reason) + QStringLiteral(": ") + RequestMeaning(code, FrameData(b));
        break;
    case TTrafficKind::Broken:
    case TTrafficKind::Noise:
        c.direction = QStringLiteral("←");
        c.meaning = FaultMeaning(line.kind, line.reason);
        break;
    }
    // A time-out's bytes are the request's, shown on the request's own line.
    if (line.kind != TTrafficKind::Timeout) c.hex = HexBytes(b);
    return c;
}

QString TrafficTimeText(const TTrafficLine& line, int64_t originUs) {
    // Microseconds to milliseconds with one decimal and a decimal point: 1234567 minus an origin
    // of 1000000 gives "234.6".
    return QString::number(double(line.tickUs - originUs) / 1000.0, 'f', 1);
}

QString TrafficLineText(const TTrafficLine& line, int64_t originUs) {
    const TTrafficColumns c = TrafficColumns(line);
    // Seven tab-separated fields, in the same order as TrafficHeaderText.
    return QStringList{
        TrafficTimeText(line, originUs), c.direction, c.address, c.signature, c.instruction, c.meaning, c.hex}
        .join(QLatin1Char('\t'));
}

QString TrafficHeaderText() {
    return QStringLiteral("čas [ms]\tsměr\tadresa\tpodpis\tinstrukce\tvýznam\tbajty");
}

TTrafficLine TTrafficDecoder::Decode(const TTrafficEvent& e) {
    TTrafficLine line;
    line.tickUs = e.tickUs;
    line.reason = e.reason;
    line.bytes = e.bytes;
    const int address = Field(e.bytes, 4), signature = Field(e.bytes, 5), code = Field(e.bytes, 6);
    switch (e.kind) {
    case TTrafficEvent::Sent:
        line.kind = TTrafficKind::Request;
        // Each signature has at most one outstanding request; a new send with the same signature
        // replaces the earlier one.
        if (signature >= 0) waiting_[signature] = {true, uint8_t(address), uint8_t(code), FrameData(e.bytes)};
        break;
    case TTrafficEvent::Timeout:
        line.kind = TTrafficKind::Timeout;
        if (signature >= 0) {
            line.hasRequest = true;
            line.request = uint8_t(code);
            // The request is no longer pending, so a late answer with this signature is classed as
            // another frame.
            waiting_[signature].waiting = false;
        }
        break;
    case TTrafficEvent::Frame: {
        // Automatic messages are checked before pairing, so they never use up a waiting request.
        if (code >= 0 && IsAutomaticMessageCode(uint8_t(code))) {
            line.kind = TTrafficKind::AutoMessage;
            // The line keeps the inputs known before the message, and AutoMessageMeaning compares
            // against them; only code 0x0D then updates that state.
            line.context = inputs_;
            if (code == 0x0D) inputs_ = FrameData(e.bytes);
            break;
        }
        TWaiting* w = signature >= 0 ? &waiting_[signature] : nullptr;
        // An answer must match a request still waiting under its signature and carry an answer
        // code. Its address must equal the request's, unless the request went to
        // kUniversalAddress.
        const bool answers = w && w->waiting && code >= 0 && IsAnswerCode(uint8_t(code)) &&
                             (w->address == kUniversalAddress || w->address == address);
        if (!answers) {
            line.kind = TTrafficKind::OtherFrame;
            break;
        }
        line.kind = TTrafficKind::Answer;
        line.hasRequest = true;
        line.request = w->instruction;
        line.context = w->data;
        w->waiting = false;
        // A successful answer to the inputs read (0x31) also updates the input state, so the next
        // automatic message lists only real changes.
        if (w->instruction == 0x31 && code == 0) inputs_ = FrameData(e.bytes);
        break;
    }
    case TTrafficEvent::Noise:
        line.kind = TTrafficKind::Noise;
        break;
    case TTrafficEvent::Broken:
        line.kind = TTrafficKind::Broken;
        break;
    }
    return line;
}
