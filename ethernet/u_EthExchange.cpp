/*
 * Runs the UDP configuration exchange with Ethernet modules over one socket that has its own send
 * and receive threads. It searches by broadcast or towards one address, queries and writes
 * records, and assigns an IP to a MAC through a static ARP entry. Each wait goes through Collect,
 * a condition-variable sleep that Cancel cuts short, after which queued datagrams are popped and
 * filtered by sender, header kind and size. Records come from the manager, or from built-in
 * fallbacks held for the call. Shared settings live in atomics and a mutex-guarded string, and the
 * windows are reached only through optional callbacks.
 */
#include "u_EthExchange.h"

#include <QLoggingCategory>
#include <algorithm>
#include <iterator>
#include <set>

#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_Helpers.h"
#include "u_Language.h"
#include "u_MsgBoxFlags.h"
#include "u_MySocket.h"

// Debug messages of this category are off by default, so traffic is logged only once the category
// is enabled.
Q_LOGGING_CATEGORY(lcEthTraffic, "ralvo.eth.traffic", QtWarningMsg)

namespace {

// Set by the windows (or a test) between exchanges, read by the exchange's thread.
std::atomic<uint32_t> gLocalAdapterIP{0};
std::atomic<uint16_t> gConfigPort{DefaultConfigPort};
std::mutex gBroadcastLock; // guards gBroadcastAddress
QString gBroadcastAddress = QStringLiteral("255.255.255.255");

// A datagram for the traffic log: passwords travel in the records, so the bytes
// of every secret item of the record are shown as "**".
QString MaskedHex(const TDataPacket* packet, const QByteArray& data) {
    // One hex text per byte lets secret ranges be masked by index before joining; bytes 0x0a 0xff
    // give "0a ff".
    QStringList bytes;
    bytes.reserve(data.size());
    for (char c : data)
        bytes << QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0'));
    if (packet) {
        for (int i = 0; i < packet->ItemCount(); ++i) {
            const TDataItem* item = packet->Item(i);
            if (!item->IsSecret()) continue;
            // Clamped to the datagram's length, so an item reaching past a short datagram masks
            // only the bytes present, and an item starting beyond it masks none.
            const qsizetype end =
                std::min<qsizetype>(data.size(), qsizetype(item->Position()) + item->ByteSize());
            for (qsizetype k = item->Position(); k < end; ++k)
                bytes[k] = QStringLiteral("**");
        }
    }
    return bytes.join(QLatin1Char(' '));
}

bool SameAddress(const QString& a, const QString& b) {
    // Compared after conversion to numbers, not as text.
    return TextToIPAddr(a) == TextToIPAddr(b);
}

uint64_t MACOf(const TDataPacket* searching) {
    // The record's unit_mac as a 64-bit number, so searches compare MACs numerically.
    return TARPManager::MACToInt64(searching->GetItemValue(QStringLiteral("unit_mac")).toString());
}

QString MACText(uint64_t mac) {
    const TMACBytes bytes = TARPManager::Int64ToMAC(mac);
    return TARPManager::MACBytesToText(bytes.data(), 6);
}

} // namespace

uint32_t EthLocalAdapterIP() {
    return gLocalAdapterIP;
}
void SetEthLocalAdapterIP(uint32_t address) {
    gLocalAdapterIP = address;
}
uint16_t EthConfigPort() {
    return gConfigPort;
}
void SetEthConfigPort(uint16_t port) {
    gConfigPort = port;
}

QString EthBroadcastAddress() {
    std::lock_guard g(gBroadcastLock);
    return gBroadcastAddress;
}
void SetEthBroadcastAddress(const QString& address) {
    std::lock_guard g(gBroadcastLock);
    gBroadcastAddress = address;
}

// Rounds 100*done/total to the nearest integer, with ties going to the even value; a total of 0 or
// less gives 0. For 1 of 8: 100/8 is 12 rest 4, twice the rest equals 8 and 12 is even, so 12. For
// 3 of 8: 300/8 is 37 rest 4, a tie with odd 37, so 38.
int PercentOf(int done, int total) {
    if (total <= 0) return 0;
    const long long num = 100LL * done;
    long long q = num / total;
    const long long twiceRest = 2 * (num % total);
    if (twiceRest > total || (twiceRest == total && (q % 2) != 0)) ++q;
    return int(q);
}

TEthExchange::TEthExchange(uint16_t port, TDataManager* manager)
    : Manager(manager), Port(port == 0 ? DefaultConfigPort : port) {
    socket_ = std::make_unique<TMySocket>();
    socket_->SetSendThread(true);
    // The receiving thread collects while the exchange waits, so that a wait is
    // a sleep that Cancel can cut short, searches included.
    socket_->SetReceiveThread(true);
    // Broadcast replies are refused until a search turns them on through PrepareSearch.
    socket_->SetBroadCastAccept(false);
    socket_->SetRaisingSocketErrors(true);
    // A chosen local adapter fixes the socket's local address; the value 0 leaves it unset.
    if (EthLocalAdapterIP() != 0) socket_->SetLocalIP(IPAddrToText(EthLocalAdapterIP()));
    socket_->SetLocalPort(0);
}

TEthExchange::~TEthExchange() {
    socket_->CloseSocket();
}

void TEthExchange::Cancel() {
    {
        // Set under the same lock Collect waits with, so a waiter cannot miss the change between
        // testing the predicate and going to sleep.
        std::lock_guard g(waitLock_);
        cancelled_ = true;
    }
    waitCv_.notify_all();
}

bool TEthExchange::Collect(int ms, bool countCycle) {
    std::unique_lock l(waitLock_);
    // Returns false as soon as cancelled_ is set, before or during the wait. Otherwise the full ms
    // pass, and the predicate absorbs spurious wake-ups.
    if (waitCv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); }))
        return false;
    // Counted under the lock: once Cancel has returned, no further cycle counts.
    if (countCycle) ++cycles_;
    return true;
}

void TEthExchange::Caption(const QString& text) {
    if (OnCaption) OnCaption(text);
}

void TEthExchange::Progress(int percent) {
    // Out-of-range percentages are clamped to 0..100 before the callback sees them.
    if (OnProgress) OnProgress(std::clamp(percent, 0, 100));
}

void TEthExchange::View(TEthView view) {
    if (OnView) OnView(view);
}

bool TEthExchange::Ask(const QString& text, unsigned flags, const QString& caption) {
    // A missing handler, or a cancelled exchange, counts as No.
    return OnQuestion && !Cancelled() && OnQuestion(text, flags, caption);
}

void TEthExchange::PrepareSearch() {
    View(TEthView::Search);
    socket_->SetBroadCastAccept(true);
    socket_->SetRemotePort(Port);
}

void TEthExchange::PrepareTransfer(const QString& ip) {
    View(TEthView::Transfer);
    // An empty ip keeps the previous target.
    if (!ip.isEmpty()) TargetIP = ip;
    socket_->SetBroadCastAccept(false);
    socket_->SetRemoteIP(TargetIP);
    socket_->SetRemotePort(Port);
}

void TEthExchange::CloseSocket() {
    socket_->CloseSocket();
}

void TEthExchange::OpenTowardsTarget(TOpenFor why) {
    TMySocket& s = *socket_;
    // Whether the socket already points at this target and port decides which cases may reuse it.
    const bool sameTarget = s.RemoteIP() == TargetIP && s.RemotePort() == Port;
    switch (why) {
    case TOpenFor::Search:
    case TOpenFor::SetIP:
        // Search and SetIP keep a connected socket only when it already points at the target and
        // is not bound; otherwise it is closed and reopened.
        if (s.Connected() && !(sameTarget && !s.Bound())) s.CloseSocket();
        break;
    case TOpenFor::Query:
        // A socket still connected to another peer would send there.
        if (s.Connected() && (s.Bound() || !sameTarget)) s.CloseSocket();
        break;
    case TOpenFor::Bulk:
        // Bulk transfers always start on a fresh connection.
        if (s.Connected()) s.CloseSocket();
        break;
    }
    s.SetRemoteIP(TargetIP);
    s.SetRemotePort(Port);
    // The flag is true only for a search while a local adapter is set.
    if (!s.Connected()) s.Connect(why == TOpenFor::Search && EthLocalAdapterIP() != 0);
}

void TEthExchange::Send(TDataPacket* packet, const QByteArray& datagram) {
    // Passing the record lets MaskedHex hide its secret items in the log.
    qCDebug(lcEthTraffic).noquote() << "->" << socket_->RemoteIP() << MaskedHex(packet, datagram);
    socket_->Send(datagram);
}

void TEthExchange::SendTo(TDataPacket* packet, const QByteArray& datagram, const QString& ip, uint16_t port) {
    qCDebug(lcEthTraffic).noquote() << "->" << ip << MaskedHex(packet, datagram);
    socket_->SendTo(datagram, ip, port);
}

bool TEthExchange::TakeDatagram(TMyPacket& packet) {
    // An empty queue gives false and leaves packet untouched.
    if (!socket_->ReceivedQuee().Pop(packet)) return false;
    TDataPacket* known = nullptr;
    if (Manager) {
        // A datagram that matches a known record is logged with that record's secrets masked.
        const int index = Manager->FindPacketForAnswer(packet.Data);
        if (index >= 0) known = Manager->Packet(index);
    }
    // Unknown datagrams may carry anything: only their size goes to the log.
    if (known)
        qCDebug(lcEthTraffic).noquote() << "<-" << packet.IP << MaskedHex(known, packet.Data);
    else
        qCDebug(lcEthTraffic).noquote() << "<-" << packet.IP << packet.Data.size() << "bytes";
    return true;
}

TDataPacket* TEthExchange::RecordOrBuiltIn(const QString& name, std::unique_ptr<TDataPacket>& holder) {
    if (Manager) {
        // The manager's record is preferred. Otherwise a built-in one is created into holder, and
        // the caller must keep holder alive while it uses the returned pointer. Any name other
        // than setip_record gives the searching record.
        if (TDataPacket* p = Manager->FindPacket(name)) return p;
    }
    holder =
        name == QLatin1String("setip_record") ? CreateBuiltInSetIPRecord() : CreateBuiltInSearchingRecord();
    return holder.get();
}

bool TEthExchange::SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket) {
    ip.clear();
    if (Cancelled()) return false;
    PrepareSearch();
    MAC = mac;
    const uint64_t wanted = TARPManager::MACToInt64(mac);
    // Results of an earlier search are cleared first, so a failed search leaves FoundIP and
    // TargetIP empty.
    FoundIP.clear();
    TargetIP.clear();
    Answered = false;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("searching_record"), holder);
    // With keepSocket set, the socket bound once by WaitForMAC is reused across repeated searches.
    if (!keepSocket) {
        socket_->CloseSocket();
        socket_->SetRemoteIP(EthBroadcastAddress());
        socket_->SetRemotePort(Port);
        socket_->Bind();
        socket_->SetBroadCastAccept(true);
    }
    Caption(!caption.isEmpty()
                ? caption
                : GetConst(QStringLiteral("Vyhledávámzaříz"), QStringLiteral("Vyhledávám zařízení ")) + mac +
                      QStringLiteral("..."));
    View(TEthView::Searching);
    // Runs on every return path: broadcast replies are refused again and the window leaves the
    // searching view.
    TFinally stop([this] {
        socket_->SetBroadCastAccept(false);
        View(TEthView::SearchEnded);
    });
    // Replies left over from earlier exchanges are dropped before the query goes out.
    socket_->ReceivedQuee().Clear();
    SendTo(record, record->QueryDatagram(), socket_->RemoteIP(), socket_->RemotePort());
    // Cycles of 100 ms: a Timeout of 1000 gives 11 of them.
    const int cycles = Timeout / 100 + 1;
    for (int c = 0; c < cycles && !Answered && !Cancelled(); ++c) {
        if (!Collect(100)) break;
        TMyPacket packet;
        while (!Answered && TakeDatagram(packet)) {
            // A short answer would leave the MAC of an earlier one in the record.
            if (packet.Data.size() < qsizetype(record->Size())) continue;
            record->LoadBytes(packet.Data);
            // Both the MAC and the header kind must agree, so another module's answer or a query
            // echoed back is skipped.
            if (MACOf(record) == wanted && record->HeaderKind() == hkAnswer) {
                ip = packet.IP;
                FoundIP = ip;
                Answered = true;
            }
        }
    }
    return Answered;
}

bool TEthExchange::SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket) {
    mac.clear();
    if (Cancelled()) return false;
    PrepareSearch();
    // An empty ip keeps the previous TargetIP.
    if (!ip.isEmpty()) TargetIP = ip;
    MAC.clear();
    Answered = false;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("searching_record"), holder);
    if (!keepSocket) OpenTowardsTarget(TOpenFor::Search);
    Caption(!caption.isEmpty()
                ? caption
                : GetConst(QStringLiteral("Vyhledávámzaříz"), QStringLiteral("Vyhledávám zařízení ")) +
                      IPAddrToText(TextToIPAddr(ip)) + QStringLiteral("..."));
    View(TEthView::Searching);
    TFinally stop([this] { View(TEthView::SearchEnded); });
    socket_->ReceivedQuee().Clear();
    Send(record, record->QueryDatagram());
    const int cycles = Timeout / 100 + 1;
    for (int c = 0; c < cycles && !Answered && !Cancelled(); ++c) {
        if (!Collect(100)) break;
        TMyPacket packet;
        while (!Answered && TakeDatagram(packet)) {
            // Only replies from the target count.
            if (!SameAddress(packet.IP, TargetIP)) continue;
            if (packet.Data.size() < qsizetype(record->Size())) continue;
            record->LoadBytes(packet.Data);
            if (record->HeaderKind() == hkAnswer) {
                mac = record->GetItemValue(QStringLiteral("unit_mac")).toString();
                MAC = mac;
                Answered = true;
            }
        }
    }
    return Answered;
}

bool TEthExchange::WaitForMAC(const QString& mac, const QString& caption, QString& ip) {
    ip.clear();
    if (Cancelled()) return false;
    // Each round lasts about a second, and the restore puts the caller's Timeout back on every
    // exit path.
    const int savedTimeout = Timeout;
    Timeout = 1000;
    TFinally restore([this, savedTimeout] { Timeout = savedTimeout; });
    socket_->CloseSocket();
    PrepareSearch();
    socket_->SetRemoteIP(EthBroadcastAddress());
    socket_->SetRemotePort(Port);
    // Bound once here; the searches below pass keepSocket so that they reuse this binding.
    socket_->Bind();
    const QString text = !caption.isEmpty() ? caption
                                            : GetConst(QStringLiteral("Čekámnazařízen"),
                                                       QStringLiteral("Čekám na zařízení..."));
    // Up to 13 searches of 11 cycles of 100 ms, so roughly 14 s, stopping at the first answer.
    for (int i = 0; i < 13 && ip.isEmpty() && !Cancelled(); ++i)
        SearchByMAC(mac, text, ip, true);
    return !ip.isEmpty();
}

bool TEthExchange::QueryRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    if (!packet || Cancelled()) return false;
    if (showProgress) {
        // Progress goes to 1, then 33 after sending, then 100 on success or 20 on failure.
        Progress(1);
        Caption(GetConst(QStringLiteral("Přijímámdata"), QStringLiteral("Přijímám data...")));
    }
    OpenTowardsTarget(TOpenFor::Query);
    Send(packet, packet->QueryDatagram());
    if (showProgress) Progress(33);
    // Without waitAnswer the query is only sent, and the result is false.
    const bool ok =
        waitAnswer && AwaitTargetAnswer([packet](const QByteArray& data) {
            // A short answer would mark the record read with stale bytes.
            if (packet->IdentifyHeader(data) != hkAnswer || data.size() < qsizetype(packet->Size()))
                return TAnswer::Skip;
            return packet->ReceiveData(data) ? TAnswer::Taken : TAnswer::Skip;
        });
    if (showProgress) Progress(ok ? 100 : 20);
    return ok;
}

bool TEthExchange::AwaitTargetAnswer(const std::function<TAnswer(const QByteArray&)>& judge) {
    // Cycles of 20 ms: a Timeout of 1000 gives 51.
    const int cycles = Timeout / 20 + 1;
    for (int c = 0; c < cycles && !Cancelled(); ++c) {
        if (!Collect(20)) break;
        TMyPacket in;
        bool nextCycle = false;
        // A NextCycle verdict stops reading this cycle; the remaining datagrams stay queued for
        // the next one. Skip moves on to the next datagram at once.
        while (!nextCycle && TakeDatagram(in)) {
            // Datagrams from other senders, and empty ones, never reach judge.
            if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
            const TAnswer a = judge(in.Data);
            if (a == TAnswer::Taken) return true;
            nextCycle = a == TAnswer::NextCycle;
        }
    }
    return false;
}

bool TEthExchange::SendRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    if (!packet || Cancelled()) return false;
    if (showProgress) {
        Progress(1);
        Caption(GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")));
    }
    OpenTowardsTarget(TOpenFor::Query);
    // SetDatagram writes the set code into the record's own header before the send.
    Send(packet, packet->SetDatagram());
    if (showProgress) Progress(33);
    // The target's first datagram decides; one that is no set-answer ends this cycle's look.
    const bool ok =
        waitAnswer && AwaitTargetAnswer([packet](const QByteArray& data) {
            return packet->IdentifyHeader(data) == hkSetAnswer ? TAnswer::Taken : TAnswer::NextCycle;
        });
    if (showProgress) Progress(ok ? 100 : 20);
    return ok;
}

int TEthExchange::ReadSetupRecords() {
    if (!Manager || Cancelled()) return 0;
    std::vector<TDataPacket*> records;
    for (int i = 0; i < Manager->PacketCount(); ++i) {
        TDataPacket* p = Manager->Packet(i);
        if (p->Kind() != pkSetup) continue;
        // Every setup record is first marked unread, so Loaded afterwards counts only answers
        // received in this run.
        p->SetLoaded(false);
        records.push_back(p);
    }
    const int total = int(records.size());
    RecordsTotal = total;
    OpenTowardsTarget(TOpenFor::Bulk);
    socket_->ReceivedQuee().Clear();
    int sent = 0;
    for (TDataPacket* p : records) {
        Progress(PercentOf(sent, total));
        if (sent == 0)
            Caption(
                GetConst(QStringLiteral("Předávámpožadav"), QStringLiteral("Předávám požadavek na data...")));
        else
            Caption(GetConst(QStringLiteral("Předávámpožadav0"),
                             QStringLiteral("Předávám požadavek na záznam č.")) +
                    QString::number(sent) + GetConst(QStringLiteral("z4"), QStringLiteral(" z ")) +
                    QString::number(total) + QStringLiteral("..."));
        // The queries go out one after another without waiting, and the answers are gathered
        // afterwards.
        QueryRecord(p, false, false);
        socket_->ReceiveWait(1, false);
        ++sent;
    }
    Progress(PercentOf(sent, total));
    Caption(GetConst(QStringLiteral("Předávámpožadav1"), QStringLiteral("Předávám požadavek na záznam č.")) +
            QString::number(sent) + GetConst(QStringLiteral("z3"), QStringLiteral(" z ")) +
            QString::number(total) + QStringLiteral("..."));
    auto countLoaded = [&records] {
        return int(std::count_if(records.begin(), records.end(), [](TDataPacket* p) { return p->Loaded(); }));
    };
    int loaded = countLoaded();
    // A Timeout of 1000 gives 52 cycles of 20 ms for the answers to arrive.
    const int cycles = Timeout / 20 + 2;
    for (int c = 0; c < cycles && loaded < total && !Cancelled(); ++c) {
        if (!Collect(20)) break;
        TMyPacket in;
        while (TakeDatagram(in)) {
            if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
            // The answer is matched to a record by its header, among setup records only.
            const int index = Manager->FindPacketForAnswer(in.Data, pkSetup);
            if (index < 0) continue;
            TDataPacket* p = Manager->Packet(index);
            // A short answer would mark the record read with stale bytes.
            if (p->IdentifyHeader(in.Data) == hkAnswer && in.Data.size() < qsizetype(p->Size())) continue;
            // Set-answers of any length are still taken: they update the bytes without marking the
            // record loaded.
            p->ReceiveData(in.Data);
        }
        loaded = countLoaded();
        Progress(PercentOf(loaded, total));
        Caption(QString::number(loaded) + GetConst(QStringLiteral("z2"), QStringLiteral(" z ")) +
                QString::number(total) +
                GetConst(QStringLiteral("záznamůpřija"), QStringLiteral(" záznam(ů) přijato.")));
    }
    RecordsDone = loaded;
    return loaded;
}

int TEthExchange::WriteSetupRecords(bool onlyLoaded) {
    if (!Manager || Cancelled()) return 0;
    std::vector<TDataPacket*> records;
    for (int i = 0; i < Manager->PacketCount(); ++i) {
        TDataPacket* p = Manager->Packet(i);
        // With onlyLoaded, only records that an earlier read marked Loaded are written.
        if (p->Kind() == pkSetup && (!onlyLoaded || p->Loaded())) records.push_back(p);
    }
    const int total = int(records.size());
    RecordsTotal = total;
    RecordsDone = 0;
    // With nothing to write, the call returns before the socket is touched.
    if (total == 0) return 0;
    OpenTowardsTarget(TOpenFor::Bulk);
    socket_->ReceivedQuee().Clear();
    int n = 0;
    for (TDataPacket* p : records) {
        Progress(PercentOf(n, total));
        if (n == 0)
            Caption(GetConst(QStringLiteral("Ukládánídat"), QStringLiteral("Ukládání dat ...")));
        else
            Caption(GetConst(QStringLiteral("Ukládámzáznamč"), QStringLiteral("Ukládám záznam č.")) +
                    QString::number(n) + GetConst(QStringLiteral("z1"), QStringLiteral(" z ")) +
                    QString::number(total) + QStringLiteral("..."));
        // Header byte 1 tells the module that more records follow; the last one
        // carries 00 whatever the record held before.
        QByteArray datagram = p->SetDatagram();
        if (datagram.size() > 1) datagram[1] = char(n < total - 1 ? 0x01 : 0x00);
        // The Query rule keeps the Bulk connection unless it is bound or points at another peer.
        OpenTowardsTarget(TOpenFor::Query);
        Send(p, datagram);
        socket_->ReceiveWait(1, false);
        ++n;
    }
    Progress(PercentOf(n, total));
    Caption(GetConst(QStringLiteral("Ukládámzáznamč0"), QStringLiteral("Ukládám záznam č.")) +
            QString::number(n) + GetConst(QStringLiteral("z0"), QStringLiteral(" z ")) +
            QString::number(total) + QStringLiteral("..."));
    // Each written record counts once, so a repeated confirmation cannot stand in
    // for a record the module did not confirm.
    std::set<TDataPacket*> confirmed;
    const int cycles = Timeout / 20 + 2;
    for (int c = 0; c < cycles && int(confirmed.size()) < total && !Cancelled(); ++c) {
        if (!Collect(20)) break;
        TMyPacket in;
        while (TakeDatagram(in)) {
            if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
            const int index = Manager->FindPacketForAnswer(in.Data, pkSetup);
            if (index < 0) continue;
            TDataPacket* p = Manager->Packet(index);
            // Only records written in this run count, each at most once.
            if (std::find(records.begin(), records.end(), p) != records.end()) confirmed.insert(p);
        }
        const int done = int(confirmed.size());
        Progress(PercentOf(done, total));
        Caption(QString::number(done) + GetConst(QStringLiteral("z"), QStringLiteral(" z ")) +
                QString::number(total) +
                GetConst(QStringLiteral("záznamůuloženo"), QStringLiteral(" záznamů uloženo.")));
    }
    const int done = int(confirmed.size());
    // The closing caption appears only when every written record was confirmed.
    if (done >= total) {
        if (total != 1)
            Caption(GetConst(QStringLiteral("Všechnyzáznamy"), QStringLiteral("Všechny záznamy uloženy (")) +
                    QString::number(total) + QStringLiteral(")"));
        else
            Caption(GetConst(QStringLiteral("Záznamuložen"), QStringLiteral("Záznam uložen.")));
    }
    RecordsDone = done;
    return done;
}

bool TEthExchange::ReadIPSettings(QString& ip, QString& gateway, uint32_t& mask) {
    if (Cancelled()) return false;
    if (!ip.isEmpty()) TargetIP = ip;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("setip_record"), holder);
    PrepareTransfer(ip);
    // On failure the out parameters keep what the caller passed in.
    if (!QueryRecord(record, true, true)) return false;
    ip = record->GetItemValue(QStringLiteral("unit_ip")).toString();
    gateway = record->HasItem(QStringLiteral("gateway_ip"))
                  ? record->GetItemValue(QStringLiteral("gateway_ip")).toString()
                  : QString();
    // Without num_host_bits the mask is 0, and without gateway_ip the gateway is empty.
    mask = record->HasItem(QStringLiteral("num_host_bits"))
               ? TARPManager::HostBitsToMask(record->GetItemValue(QStringLiteral("num_host_bits")).toInt())
               : 0;
    return true;
}

bool TEthExchange::SetIP(const QString& target, const QString& newIP, bool skipQuery, bool waitAnswer,
                         uint32_t mask, const QString& gateway) {
    if (Cancelled()) return false;
    if (!target.isEmpty()) TargetIP = target;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = Manager ? Manager->FindPacket(QStringLiteral("setip_record")) : nullptr;
    bool wasRead = record != nullptr;
    if (!record) record = RecordOrBuiltIn(QStringLiteral("setip_record"), holder);
    OpenTowardsTarget(TOpenFor::SetIP);
    // Defaults go in before the query, so a successful read replaces them with the module's values
    // and a failed one leaves them to be sent.
    record->ApplyDefaults();
    if (!skipQuery) {
        PrepareTransfer(target);
        wasRead = QueryRecord(record, true, true);
        if (Cancelled()) return false;
    }
    // When the read failed, the user must agree to send anyway; No, a missing handler or a cancel
    // ends the call here.
    if (!wasRead && !skipQuery) {
        const QString text =
            GetConst(QStringLiteral("Nastavenímůžez"),
                     QStringLiteral("Nastavení může způsobit přepsání původního nastavení.")) +
            QStringLiteral("\r\n") +
            GetConst(QStringLiteral("Chcetepokračova"), QStringLiteral("Chcete pokračovat?"));
        if (!Ask(text, mbYesNo | mbIconInformation | mbDefButton2,
                 GetConst(QStringLiteral("Upozornění"), QStringLiteral("Upozornění"))) ||
            Cancelled())
            return false;
    }
    Caption(GetConst(QStringLiteral("NastaveníIPadr"), QStringLiteral("Nastavení IP adresy na ")) + newIP +
            QStringLiteral("..."));
    record->SetItemValue(QStringLiteral("unit_ip"), newIP);
    if (record->HasItem(QStringLiteral("gateway_ip")))
        record->SetItemValue(QStringLiteral("gateway_ip"), gateway);
    if (record->HasItem(QStringLiteral("num_host_bits")))
        record->SetItemValue(QStringLiteral("num_host_bits"), TARPManager::MaskToHostBits(mask));
    socket_->ReceivedQuee().Clear();
    SendTo(record, record->SetDatagram(), TargetIP, socket_->RemotePort());
    bool confirmed = false;
    if (waitAnswer) {
        const int cycles = Timeout / 100 + 1;
        for (int c = 0; c < cycles && !confirmed && !Cancelled(); ++c) {
            if (!Collect(100)) break;
            TMyPacket in;
            while (!confirmed && TakeDatagram(in)) {
                record->LoadBytes(in.Data);
                // Confirmation is a set-answer code in the header once the received bytes are
                // loaded over the record.
                if (record->HeaderKind() == hkSetAnswer) {
                    confirmed = true;
                    Answered = true;
                }
            }
        }
    }
    return confirmed;
}

bool TEthExchange::AssignIPToMAC(const QString& mac, const QString& newIP, uint32_t mask,
                                 const QString& gateway) {
    if (Cancelled()) return false;
    ARPError.clear();
    uint8_t macBytes[6] = {};
    try {
        // A MAC text that does not convert, whether by returning false or by throwing, ends the
        // call with false.
        if (!TextToMAC(mac, macBytes)) return false;
    } catch (const EConvertError&) {
        return false;
    }
    const uint32_t newAddr = TextToIPAddr(newIP);
    if (newAddr == 0xFFFFFFFFu) return false;
    TMACBytes moduleMACBytes;
    std::copy(std::begin(macBytes), std::end(macBytes), moduleMACBytes.begin());
    const uint64_t moduleMAC = TARPManager::MACToInt64(moduleMACBytes);
    TARPManager& arp = arp_;
    const QString warning = QStringLiteral("Varování");
    const QString crlf = QStringLiteral("\r\n");

    // Address 0 skips the subnet question; any other address outside the local subnet needs the
    // user's Yes.
    if (newAddr != 0 && !arp.IsLocalSubnet(newAddr)) {
        const QString text =
            GetConst(QStringLiteral("Adresakterouc"), QStringLiteral("Adresa, kterou chcete přiřadit (")) +
            newIP +
            GetConst(QStringLiteral("nepříslušíste"),
                     QStringLiteral(") nepřísluší stejné podsíti jako tento počítač.")) +
            crlf + GetConst(QStringLiteral("Chcetejipřesto"), QStringLiteral("Chcete ji přesto přiřadit?"));
        Answered = true;
        if (!Ask(text, mbYesNo | mbIconWarning | mbDefButton2,
                 GetConst(QStringLiteral("Varování"), warning)) ||
            Cancelled())
            return false;
    }

    Caption(GetConst(QStringLiteral("Hledánízařízení"), QStringLiteral("Hledání zařízení ")) + mac +
            QStringLiteral("..."));
    QString current;
    // Broadcast search for the module's current address; it stays empty when the module did not
    // answer.
    SearchByMAC(mac, QString(), current);
    if (Cancelled()) return false;
    bool reachable = !current.isEmpty();
    // A module that answers from outside the local subnet is probed by ARP. Without an ARP reply,
    // and after the user's Yes, the ARP path below is taken instead of SetIP.
    if (reachable && !arp.IsLocalSubnet(TextToIPAddr(current))) {
        bool replied = false;
        try {
            std::array<uint8_t, 8> reply{};
            uint32_t length = 6;
            replied = arp.SendARP(TextToIPAddr(current), reply, 0, length);
        } catch (const EARPException&) {
            replied = false;
        }
        if (!replied) {
            const QString text =
                GetConst(QStringLiteral("Zařízeníbylode"),
                         QStringLiteral(
                             "Zařízení bylo detekováno, ale nelze s ním komunikovat kvůli jeho síťovému "
                             "nastavení. Pokud se pokusíte nastavit jeho IP adresu, můžou být ztracena "
                             "některá současná nastavení zařízení.")) +
                crlf +
                GetConst(QStringLiteral("Chcetepřestopo"), QStringLiteral("Chcete přesto pokračovat?"));
            if (!Ask(text, mbYesNo | mbIconWarning, GetConst(QStringLiteral("Varování0"), warning)) ||
                Cancelled())
                return false;
            reachable = false;
        }
    }

    // Someone else answering ARP for the new address would clash with the module.
    auto conflictCheck = [&](const QString& titleKey, const QString& text1Key, bool keyed) {
        // Passes when nothing answers ARP for the new address, or when the answer comes from the
        // module itself; otherwise the user must confirm. keyed selects which text keys build the
        // message.
        uint64_t other = 0;
        if (!arp.ProbeIP(newAddr, other) || other == 0 || other == moduleMAC) return true;
        QString text;
        if (keyed)
            text =
                GetConst(QStringLiteral("IPadresa0"), QStringLiteral("IP adresa ")) + newIP +
                GetConst(QStringLiteral("jižjepřiřazen0"),
                         QStringLiteral(" již je přiřazena jinému zařízení v síti (")) +
                MACText(other) +
                GetConst(QStringLiteral("amohlobydoj"), QStringLiteral(") a mohlo by dojít ke konfliktu.")) +
                crlf +
                GetConst(QStringLiteral("Chcetepřestopo1"), QStringLiteral("Chcete přesto pokračovat?"));
        else
            text = GetConst(text1Key, QStringLiteral("IP adresa ")) + newIP +
                   QStringLiteral(" již je přiřazena jinému zařízení v síti (") + MACText(other) +
                   QStringLiteral(") a mohlo by dojít ke konfliktu.\r\nChcete přesto pokračovat?");
        const QString title = keyed ? GetConst(titleKey, warning) : warning;
        return Ask(text, mbYesNo | mbIconQuestion | mbDefButton2, title) && !Cancelled();
    };

    if (reachable) {
        // For a reachable module the conflict check runs unless it already holds the new address,
        // and address 0 always gets the check. SetIP then reads and writes the record at the
        // module's current address.
        if (!SameAddress(current, newIP) || newAddr == 0) {
            if (!conflictCheck(QString(), QStringLiteral("IPadresa"), false)) return false;
        }
        return SetIP(current, newIP, false, true, mask, gateway);
    }

    // Only a module that was not found at all gets this question; a found but unreachable one goes
    // straight on.
    if (current.isEmpty()) {
        const QString text =
            GetConst(QStringLiteral("Zařízení"), QStringLiteral("Zařízení (")) + mac +
            GetConst(QStringLiteral("nebylonalezen"), QStringLiteral(") nebylo nalezeno!")) + crlf +
            GetConst(
                QStringLiteral("Pokudjstesiji"),
                QStringLiteral(
                    "Pokud jste si jisti, že je zařízení správně připojeno k síti a souhlasí MAC adresa, ")) +
            GetConst(
                QStringLiteral("jemožnéžejeh"),
                QStringLiteral(
                    " je možné že jeho síťové nastavení nesouhlasí s místní sítí a nekomunikuje správně.")) +
            crlf + crlf +
            GetConst(QStringLiteral("Chcetepřestozk"),
                     QStringLiteral("Chcete přesto zkusit přiřadit IP adresu?"));
        if (!Ask(text, mbYesNo | mbIconWarning | mbDefButton2,
                 GetConst(QStringLiteral("Zařízenínebylo"), QStringLiteral("Zařízení nebylo nalezeno"))) ||
            Cancelled())
            return false;
    }

    Caption(GetConst(QStringLiteral("KontrolaIPadre"), QStringLiteral("Kontrola IP adresy ")) + newIP +
            QStringLiteral("..."));
    if (!conflictCheck(QStringLiteral("Varování2"), QString(), true)) return false;

    arp.GetARPTable();
    // Only entries of our own can go; any other stays (a live one for the
    // address then keeps the new entry from being made, which says why).
    auto removeOld = [](const auto& deletion) {
        try {
            deletion();
        } catch (const EARPException&) {
        }
    };
    // Entries for the new address and for the module's MAC are removed first, and any ARP error is
    // ignored.
    removeOld([&] { arp.DeleteByIP(newAddr); });
    removeOld([&] { arp.DeleteByMAC(moduleMACBytes); });
    bool created = false;
    try {
        // The static entry maps newIP to the module's MAC, so datagrams sent to newIP are
        // addressed to the module before it holds that address.
        created = arp.CreateEntry(newAddr, moduleMACBytes, -1, arpStatic);
    } catch (const EARPException& e) {
        // The ARP error text is kept in ARPError for the caller.
        ARPError = e.Message();
        created = false;
    }
    if (!created) return false;
    // The entry goes again whatever happens below.
    TFinally removeEntry([&arp, newAddr, moduleMACBytes] {
        try {
            arp.GetARPTable();
            arp.DeleteEntryFor(newAddr, moduleMACBytes);
        } catch (const EARPException&) {
        }
    });

    Caption(GetConst(QStringLiteral("Předáváminforma"), QStringLiteral("Předávám informace ...")));
    // Three set datagrams about 10 ms apart go to newIP, with no query and no wait for an answer.
    // Each SetIP call applies the record's defaults again before the address items are set, and
    // Collect(..., false) leaves these waits uncounted.
    for (int i = 0; i < 3; ++i) {
        if (!Collect(10, false)) break;
        SetIP(newIP, newIP, true, false, mask, gateway);
    }
    if (Cancelled()) return false;
    const int savedTimeout = Timeout;
    // Then up to 13 searches of about 1.1 s each at the new address; success needs the answering
    // MAC to be the module's.
    Timeout = 1000;
    TFinally restore([this, savedTimeout] { Timeout = savedTimeout; });
    socket_->CloseSocket();
    PrepareSearch();
    socket_->SetRemoteIP(newIP);
    socket_->SetRemotePort(Port);
    socket_->Connect(EthLocalAdapterIP() != 0);
    for (int i = 0; i < 13 && !Cancelled(); ++i) {
        QString found;
        SearchByIP(newIP, GetConst(QStringLiteral("Čekámnazařízen"), QStringLiteral("Čekám na zařízení...")),
                   found, true);
        if (!found.isEmpty() && TARPManager::MACToInt64(found) == moduleMAC) return true;
    }
    return false;
}

void TEthExchange::SearchAll(const QString& address, TDataPacket* record,
                             const std::function<void(const TDataPacket&, const QString&)>& found) {
    // Collects every module that answers a query sent to address. The search runs for the whole
    // Timeout instead of stopping at the first answer.
    if (!record || Cancelled()) return;
    PrepareSearch();
    socket_->CloseSocket();
    socket_->SetRemoteIP(address);
    socket_->SetRemotePort(Port);
    socket_->Bind();
    socket_->SetBroadCastAccept(true);
    TFinally stop([this] { socket_->SetBroadCastAccept(false); });
    socket_->ReceivedQuee().Clear();
    SendTo(record, record->QueryDatagram(), socket_->RemoteIP(), socket_->RemotePort());
    std::set<uint64_t> seen;
    const int cycles = Timeout / 100 + 1;
    // There is no Cancelled test here, but Cancel still ends the loop because Collect then returns
    // false.
    for (int c = 0; c < cycles; ++c) {
        if (!Collect(100)) break;
        TMyPacket packet;
        while (TakeDatagram(packet)) {
            if (packet.Data.size() < qsizetype(record->Size())) continue;
            record->LoadBytes(packet.Data);
            if (record->HeaderKind() != hkAnswer) continue;
            // insert reports whether the MAC is new, so a module that answers twice is passed to
            // found only once.
            if (seen.insert(MACOf(record)).second) found(*record, packet.IP);
        }
    }
}
