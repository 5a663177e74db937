#include "uf_DataSender.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <set>

#include "u_ARPManager.h"
#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_Language.h"
#include "u_MySocket.h"
#include "u_UiHelpers.h"

Q_LOGGING_CATEGORY(lcEthTraffic, "ralvo.eth.traffic", QtWarningMsg)

namespace {

uint32_t gLocalAdapterIP = 0;
uint16_t gConfigPort = DefaultConfigPort;
QString gBroadcastAddress = QStringLiteral("255.255.255.255");

// Runs its action when the scope ends, also when an error propagates.
template <class F> class TFinally {
public:
    explicit TFinally(F f) : f_(std::move(f)) {}
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;
    ~TFinally() { f_(); }

private:
    F f_;
};

// A datagram for the traffic log: passwords travel in the records, so the bytes
// of every secret item of the record are shown as "**".
QString MaskedHex(const TDataPacket* packet, const QByteArray& data) {
    QStringList bytes;
    bytes.reserve(data.size());
    for (char c : data)
        bytes << QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0'));
    if (packet) {
        for (int i = 0; i < packet->ItemCount(); ++i) {
            const TDataItem* item = packet->Item(i);
            if (!item->IsSecret()) continue;
            const qsizetype end =
                std::min<qsizetype>(data.size(), qsizetype(item->Position()) + item->ByteSize());
            for (qsizetype k = item->Position(); k < end; ++k)
                bytes[k] = QStringLiteral("**");
        }
    }
    return bytes.join(QLatin1Char(' '));
}

bool SameAddress(const QString& a, const QString& b) {
    return TextToIPAddr(a) == TextToIPAddr(b);
}

uint64_t MACOf(const TDataPacket* searching) {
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
    return gBroadcastAddress;
}
void SetEthBroadcastAddress(const QString& address) {
    gBroadcastAddress = address;
}

int PercentOf(int done, int total) {
    if (total <= 0) return 0;
    const long long num = 100LL * done;
    long long q = num / total;
    const long long twiceRest = 2 * (num % total);
    if (twiceRest > total || (twiceRest == total && (q % 2) != 0)) ++q;
    return int(q);
}

// Marks an operation under way for its length. A window closed meanwhile is freed
// once the outermost one has returned, never under a wait loop that still uses it.
class TfDataSender::TOperation {
public:
    explicit TOperation(TfDataSender& w) : w_(w) { ++w_.operations_; }
    ~TOperation() {
        if (--w_.operations_ == 0 && w_.closing_ && w_.testAttribute(Qt::WA_DeleteOnClose)) w_.deleteLater();
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;

private:
    TfDataSender& w_;
};

TfDataSender::TfDataSender(QWidget* owner, uint16_t port, TDataManager* manager)
    : QWidget(owner, Qt::Tool), Manager(manager), Port(port == 0 ? DefaultConfigPort : port) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("fDataSender"));
    setWindowTitle(GetConst(QStringLiteral("Komunikace"), QStringLiteral("Komunikace...")));
    setStyleSheet(
        QStringLiteral("TfDataSender { background: rgb(0,74,0); } QLabel { color: rgb(193,223,193); }"));

    lblCaption = new QLabel(this);
    lblCaption->setWordWrap(true);
    lblCaption->setMinimumWidth(320);
    aniSearch = new QProgressBar(this);
    aniSearch->setRange(0, 0); // a moving bar while nothing can be counted
    aniSearch->setTextVisible(false);
    aniSearch->hide();
    pbProgress = new QProgressBar(this);
    pbProgress->setRange(0, 100);
    pbProgress->hide();
    imgResult = new QLabel(this);
    imgResult->hide();
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->hide();
    timCountDown = new QTimer(this);
    timCountDown->setInterval(1000);
    connect(timCountDown, &QTimer::timeout, this, &TfDataSender::timCountDownTimer);
    connect(cmdOK, &QPushButton::clicked, this, &TfDataSender::cmdOKClick);

    auto* row = new QHBoxLayout;
    row->addWidget(imgResult);
    row->addWidget(lblCaption, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(aniSearch);
    layout->addWidget(pbProgress);
    layout->addWidget(cmdOK, 0, Qt::AlignHCenter);

    socket_ = std::make_unique<TMySocket>();
    socket_->SetSendThread(true);
    socket_->SetReceiveThread(false);
    socket_->SetBroadCastAccept(false);
    socket_->SetRaisingSocketErrors(true);
    if (EthLocalAdapterIP() != 0) socket_->SetLocalIP(IPAddrToText(EthLocalAdapterIP()));
    socket_->SetLocalPort(0);
    SetResultImage(5);
}

TfDataSender::~TfDataSender() {
    socket_->CloseSocket();
}

void TfDataSender::SetCaption(const QString& text) {
    lblCaption->setText(text);
}

void TfDataSender::SetProgress(int percent) {
    pbProgress->setValue(std::clamp(percent, 0, 100));
}

QPixmap NoticeImage(int index, const QWidget* widget) {
    static const QStyle::StandardPixmap pixmaps[] = {
        QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,  QStyle::SP_MessageBoxCritical,
        QStyle::SP_MessageBoxQuestion,    QStyle::SP_DialogCancelButton, QStyle::SP_DialogApplyButton};
    if (index < 0 || index >= int(std::size(pixmaps))) return {};
    return widget->style()->standardIcon(pixmaps[index]).pixmap(32, 32);
}

void TfDataSender::SetResultImage(int index) {
    resultImage_ = index;
    imgResult->setPixmap(NoticeImage(index, this));
}

void TfDataSender::PrepareSearch() {
    aniSearch->show();
    pbProgress->hide();
    imgResult->hide();
    socket_->SetReceiveThread(false);
    socket_->SetBroadCastAccept(true);
    socket_->SetRemotePort(Port);
}

void TfDataSender::PrepareTransfer(const QString& ip) {
    aniSearch->hide();
    pbProgress->setValue(0);
    pbProgress->show();
    imgResult->show();
    if (!ip.isEmpty()) TargetIP = ip;
    socket_->SetReceiveThread(true);
    socket_->SetBroadCastAccept(false);
    socket_->SetRemoteIP(TargetIP);
    socket_->SetRemotePort(Port);
}

void TfDataSender::CloseSocket() {
    socket_->CloseSocket();
}

void TfDataSender::ProcessMessages() {
    QCoreApplication::processEvents();
}

void TfDataSender::closeEvent(QCloseEvent* e) {
    if (operations_ > 0) {
        // A wait loop of this window is on the stack: it ends at its next check,
        // and the window goes when the operation has returned.
        closing_ = true;
        hide();
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}

QMessageBox::StandardButton TfDataSender::Question(const QString& text, unsigned flags,
                                                   const QString& caption) {
    return MsgBox(text, flags, caption, this);
}

void TfDataSender::OpenTowardsTarget(TOpenFor why) {
    TMySocket& s = *socket_;
    const bool sameTarget = s.RemoteIP() == TargetIP && s.RemotePort() == Port;
    switch (why) {
    case TOpenFor::Search:
    case TOpenFor::SetIP:
        if (s.Connected() && !(sameTarget && !s.Bound())) s.CloseSocket();
        break;
    case TOpenFor::Query:
        // A socket still connected to another peer would send there.
        if (s.Connected() && (s.Bound() || !sameTarget)) s.CloseSocket();
        break;
    case TOpenFor::Bulk:
        if (s.Connected()) s.CloseSocket();
        break;
    }
    s.SetRemoteIP(TargetIP);
    s.SetRemotePort(Port);
    if (!s.Connected()) s.Connect(why == TOpenFor::Search && EthLocalAdapterIP() != 0);
}

void TfDataSender::Send(TDataPacket* packet, const QByteArray& datagram) {
    qCDebug(lcEthTraffic).noquote() << "->" << socket_->RemoteIP() << MaskedHex(packet, datagram);
    socket_->Send(datagram);
}

void TfDataSender::SendTo(TDataPacket* packet, const QByteArray& datagram, const QString& ip, uint16_t port) {
    qCDebug(lcEthTraffic).noquote() << "->" << ip << MaskedHex(packet, datagram);
    socket_->SendTo(datagram, ip, port);
}

bool TfDataSender::TakeDatagram(TMyPacket& packet) {
    if (!socket_->ReceivedQuee().Pop(packet)) return false;
    TDataPacket* known = nullptr;
    if (Manager) {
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

TDataPacket* TfDataSender::RecordOrBuiltIn(const QString& name, std::unique_ptr<TDataPacket>& holder) {
    if (Manager) {
        if (TDataPacket* p = Manager->FindPacket(name)) return p;
    }
    holder =
        name == QLatin1String("setip_record") ? CreateBuiltInSetIPRecord() : CreateBuiltInSearchingRecord();
    return holder.get();
}

bool TfDataSender::SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket) {
    ip.clear();
    if (closing_) return false;
    TOperation op(*this);
    PrepareSearch();
    MAC = mac;
    const uint64_t wanted = TARPManager::MACToInt64(mac);
    FoundIP.clear();
    TargetIP.clear();
    Answered = false;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("searching_record"), holder);
    if (!keepSocket) {
        socket_->CloseSocket();
        socket_->SetRemoteIP(EthBroadcastAddress());
        socket_->SetRemotePort(Port);
        socket_->Bind();
        socket_->SetBroadCastAccept(true);
    }
    SetCaption(!caption.isEmpty()
                   ? caption
                   : GetConst(QStringLiteral("Vyhledávámzaříz"), QStringLiteral("Vyhledávám zařízení ")) +
                         mac + QStringLiteral("..."));
    aniSearch->show();
    TFinally stop([this] {
        socket_->SetBroadCastAccept(false);
        aniSearch->hide();
    });
    socket_->ReceivedQuee().Clear();
    SendTo(record, record->QueryDatagram(), socket_->RemoteIP(), socket_->RemotePort());
    const int cycles = Timeout / 100 + 1;
    for (int c = 0; c < cycles && !Answered && !closing_; ++c) {
        socket_->ReceiveWait(100, true);
        TMyPacket packet;
        while (!Answered && TakeDatagram(packet)) {
            // A short answer would leave the MAC of an earlier one in the record.
            if (packet.Data.size() < qsizetype(record->Size())) continue;
            record->LoadBytes(packet.Data);
            if (MACOf(record) == wanted && record->HeaderKind() == hkAnswer) {
                ip = packet.IP;
                FoundIP = ip;
                Answered = true;
            }
        }
        ProcessMessages();
    }
    return Answered;
}

bool TfDataSender::SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket) {
    mac.clear();
    if (closing_) return false;
    TOperation op(*this);
    PrepareSearch();
    if (!ip.isEmpty()) TargetIP = ip;
    MAC.clear();
    Answered = false;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("searching_record"), holder);
    if (!keepSocket) OpenTowardsTarget(TOpenFor::Search);
    SetCaption(!caption.isEmpty()
                   ? caption
                   : GetConst(QStringLiteral("Vyhledávámzaříz"), QStringLiteral("Vyhledávám zařízení ")) +
                         IPAddrToText(TextToIPAddr(ip)) + QStringLiteral("..."));
    aniSearch->show();
    TFinally stop([this] { aniSearch->hide(); });
    socket_->ReceivedQuee().Clear();
    Send(record, record->QueryDatagram());
    const int cycles = Timeout / 100 + 1;
    for (int c = 0; c < cycles && !Answered && !closing_; ++c) {
        socket_->ReceiveWait(100, true);
        TMyPacket packet;
        while (!Answered && TakeDatagram(packet)) {
            if (!SameAddress(packet.IP, TargetIP)) continue;
            if (packet.Data.size() < qsizetype(record->Size())) continue;
            record->LoadBytes(packet.Data);
            if (record->HeaderKind() == hkAnswer) {
                mac = record->GetItemValue(QStringLiteral("unit_mac")).toString();
                MAC = mac;
                Answered = true;
            }
        }
        ProcessMessages();
    }
    return Answered;
}

bool TfDataSender::WaitForMAC(const QString& mac, const QString& caption, QString& ip) {
    ip.clear();
    if (closing_) return false;
    TOperation op(*this);
    const int savedTimeout = Timeout;
    Timeout = 1000;
    TFinally restore([this, savedTimeout] { Timeout = savedTimeout; });
    socket_->CloseSocket();
    PrepareSearch();
    socket_->SetRemoteIP(EthBroadcastAddress());
    socket_->SetRemotePort(Port);
    socket_->Bind();
    const QString text = !caption.isEmpty() ? caption
                                            : GetConst(QStringLiteral("Čekámnazařízen"),
                                                       QStringLiteral("Čekám na zařízení..."));
    for (int i = 0; i < 13 && ip.isEmpty() && !closing_; ++i)
        SearchByMAC(mac, text, ip, true);
    return !ip.isEmpty();
}

bool TfDataSender::QueryRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    if (!packet || closing_) return false;
    TOperation op(*this);
    if (showProgress) {
        SetProgress(1);
        SetCaption(GetConst(QStringLiteral("Přijímámdata"), QStringLiteral("Přijímám data...")));
    }
    OpenTowardsTarget(TOpenFor::Query);
    Send(packet, packet->QueryDatagram());
    if (showProgress) SetProgress(33);
    bool ok = false;
    if (waitAnswer) {
        const int cycles = Timeout / 20 + 1;
        for (int c = 0; c < cycles && !ok && !closing_; ++c) {
            socket_->ReceiveWait(20, true);
            TMyPacket in;
            while (!ok && TakeDatagram(in)) {
                if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
                // A short answer would mark the record read with stale bytes.
                if (packet->IdentifyHeader(in.Data) != hkAnswer || in.Data.size() < qsizetype(packet->Size()))
                    continue;
                ok = packet->ReceiveData(in.Data);
            }
            if (!ok) ProcessMessages();
        }
    }
    if (showProgress) SetProgress(ok ? 100 : 20);
    return ok;
}

bool TfDataSender::SendRecord(TDataPacket* packet, bool waitAnswer, bool showProgress) {
    if (!packet || closing_) return false;
    TOperation op(*this);
    if (showProgress) {
        SetProgress(1);
        SetCaption(GetConst(QStringLiteral("Nastavujidata"), QStringLiteral("Nastavuji data...")));
    }
    OpenTowardsTarget(TOpenFor::Query);
    Send(packet, packet->SetDatagram());
    if (showProgress) SetProgress(33);
    bool ok = false;
    if (waitAnswer) {
        const int cycles = Timeout / 20 + 1;
        for (int c = 0; c < cycles && !ok && !closing_; ++c) {
            socket_->ReceiveWait(20, true);
            TMyPacket in;
            while (TakeDatagram(in)) {
                if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
                ok = packet->IdentifyHeader(in.Data) == hkSetAnswer;
                break;
            }
            if (!ok) ProcessMessages();
        }
    }
    if (showProgress) SetProgress(ok ? 100 : 20);
    return ok;
}

int TfDataSender::ReadSetupRecords() {
    if (!Manager || closing_) return 0;
    TOperation op(*this);
    std::vector<TDataPacket*> records;
    for (int i = 0; i < Manager->PacketCount(); ++i) {
        TDataPacket* p = Manager->Packet(i);
        if (p->Kind() != pkSetup) continue;
        p->SetLoaded(false);
        records.push_back(p);
    }
    const int total = int(records.size());
    RecordsTotal = total;
    OpenTowardsTarget(TOpenFor::Bulk);
    socket_->ReceivedQuee().Clear();
    int sent = 0;
    for (TDataPacket* p : records) {
        SetProgress(PercentOf(sent, total));
        if (sent == 0)
            SetCaption(
                GetConst(QStringLiteral("Předávámpožadav"), QStringLiteral("Předávám požadavek na data...")));
        else
            SetCaption(GetConst(QStringLiteral("Předávámpožadav0"),
                                QStringLiteral("Předávám požadavek na záznam č.")) +
                       QString::number(sent) + GetConst(QStringLiteral("z4"), QStringLiteral(" z ")) +
                       QString::number(total) + QStringLiteral("..."));
        QueryRecord(p, false, false);
        socket_->ReceiveWait(1, false);
        ++sent;
    }
    SetProgress(PercentOf(sent, total));
    SetCaption(
        GetConst(QStringLiteral("Předávámpožadav1"), QStringLiteral("Předávám požadavek na záznam č.")) +
        QString::number(sent) + GetConst(QStringLiteral("z3"), QStringLiteral(" z ")) +
        QString::number(total) + QStringLiteral("..."));
    auto countLoaded = [&records] {
        return int(std::count_if(records.begin(), records.end(), [](TDataPacket* p) { return p->Loaded(); }));
    };
    int loaded = countLoaded();
    const int cycles = Timeout / 20 + 2;
    for (int c = 0; c < cycles && loaded < total && !closing_; ++c) {
        socket_->ReceiveWait(20, true);
        TMyPacket in;
        while (TakeDatagram(in)) {
            if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
            const int index = Manager->FindPacketForAnswer(in.Data, pkSetup);
            if (index < 0) continue;
            TDataPacket* p = Manager->Packet(index);
            // A short answer would mark the record read with stale bytes.
            if (p->IdentifyHeader(in.Data) == hkAnswer && in.Data.size() < qsizetype(p->Size())) continue;
            p->ReceiveData(in.Data);
        }
        loaded = countLoaded();
        SetProgress(PercentOf(loaded, total));
        SetCaption(QString::number(loaded) + GetConst(QStringLiteral("z2"), QStringLiteral(" z ")) +
                   QString::number(total) +
                   GetConst(QStringLiteral("záznamůpřija"), QStringLiteral(" záznam(ů) přijato.")));
        ProcessMessages();
    }
    RecordsDone = loaded;
    return loaded;
}

int TfDataSender::WriteSetupRecords(bool onlyLoaded) {
    if (!Manager || closing_) return 0;
    TOperation op(*this);
    std::vector<TDataPacket*> records;
    for (int i = 0; i < Manager->PacketCount(); ++i) {
        TDataPacket* p = Manager->Packet(i);
        if (p->Kind() == pkSetup && (!onlyLoaded || p->Loaded())) records.push_back(p);
    }
    const int total = int(records.size());
    RecordsTotal = total;
    RecordsDone = 0;
    if (total == 0) return 0;
    OpenTowardsTarget(TOpenFor::Bulk);
    socket_->ReceivedQuee().Clear();
    int n = 0;
    for (TDataPacket* p : records) {
        SetProgress(PercentOf(n, total));
        if (n == 0)
            SetCaption(GetConst(QStringLiteral("Ukládánídat"), QStringLiteral("Ukládání dat ...")));
        else
            SetCaption(GetConst(QStringLiteral("Ukládámzáznamč"), QStringLiteral("Ukládám záznam č.")) +
                       QString::number(n) + GetConst(QStringLiteral("z1"), QStringLiteral(" z ")) +
                       QString::number(total) + QStringLiteral("..."));
        // Header byte 1 tells the module that more records follow; the last one
        // carries 00 whatever the record held before.
        QByteArray datagram = p->SetDatagram();
        if (datagram.size() > 1) datagram[1] = char(n < total - 1 ? 0x01 : 0x00);
        OpenTowardsTarget(TOpenFor::Query);
        Send(p, datagram);
        socket_->ReceiveWait(1, false);
        ++n;
    }
    SetProgress(PercentOf(n, total));
    SetCaption(GetConst(QStringLiteral("Ukládámzáznamč0"), QStringLiteral("Ukládám záznam č.")) +
               QString::number(n) + GetConst(QStringLiteral("z0"), QStringLiteral(" z ")) +
               QString::number(total) + QStringLiteral("..."));
    // Each written record counts once, so a repeated confirmation cannot stand in
    // for a record the module did not confirm.
    std::set<TDataPacket*> confirmed;
    const int cycles = Timeout / 20 + 2;
    for (int c = 0; c < cycles && int(confirmed.size()) < total && !closing_; ++c) {
        socket_->ReceiveWait(20, true);
        TMyPacket in;
        while (TakeDatagram(in)) {
            if (!SameAddress(in.IP, TargetIP) || in.Data.isEmpty()) continue;
            const int index = Manager->FindPacketForAnswer(in.Data, pkSetup);
            if (index < 0) continue;
            TDataPacket* p = Manager->Packet(index);
            if (std::find(records.begin(), records.end(), p) != records.end()) confirmed.insert(p);
        }
        const int done = int(confirmed.size());
        SetProgress(PercentOf(done, total));
        SetCaption(QString::number(done) + GetConst(QStringLiteral("z"), QStringLiteral(" z ")) +
                   QString::number(total) +
                   GetConst(QStringLiteral("záznamůuloženo"), QStringLiteral(" záznamů uloženo.")));
        ProcessMessages();
    }
    const int done = int(confirmed.size());
    if (done >= total) {
        if (total != 1)
            SetCaption(
                GetConst(QStringLiteral("Všechnyzáznamy"), QStringLiteral("Všechny záznamy uloženy (")) +
                QString::number(total) + QStringLiteral(")"));
        else
            SetCaption(GetConst(QStringLiteral("Záznamuložen"), QStringLiteral("Záznam uložen.")));
    }
    RecordsDone = done;
    return done;
}

bool TfDataSender::ReadIPSettings(QString& ip, QString& gateway, uint32_t& mask) {
    if (closing_) return false;
    TOperation op(*this);
    if (!ip.isEmpty()) TargetIP = ip;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = RecordOrBuiltIn(QStringLiteral("setip_record"), holder);
    PrepareTransfer(ip);
    if (!QueryRecord(record, true, true)) return false;
    ip = record->GetItemValue(QStringLiteral("unit_ip")).toString();
    gateway = record->HasItem(QStringLiteral("gateway_ip"))
                  ? record->GetItemValue(QStringLiteral("gateway_ip")).toString()
                  : QString();
    mask = record->HasItem(QStringLiteral("num_host_bits"))
               ? TARPManager::HostBitsToMask(record->GetItemValue(QStringLiteral("num_host_bits")).toInt())
               : 0;
    return true;
}

bool TfDataSender::SetIP(const QString& target, const QString& newIP, bool skipQuery, bool waitAnswer,
                         uint32_t mask, const QString& gateway) {
    if (closing_) return false;
    TOperation op(*this);
    if (!target.isEmpty()) TargetIP = target;
    std::unique_ptr<TDataPacket> holder;
    TDataPacket* record = Manager ? Manager->FindPacket(QStringLiteral("setip_record")) : nullptr;
    bool wasRead = record != nullptr;
    if (!record) record = RecordOrBuiltIn(QStringLiteral("setip_record"), holder);
    OpenTowardsTarget(TOpenFor::SetIP);
    record->ApplyDefaults();
    if (!skipQuery) {
        PrepareTransfer(target);
        wasRead = QueryRecord(record, true, true);
        if (closing_) return false;
    }
    if (!wasRead && !skipQuery) {
        const QString text =
            GetConst(QStringLiteral("Nastavenímůžez"),
                     QStringLiteral("Nastavení může způsobit přepsání původního nastavení.")) +
            QStringLiteral("\r\n") +
            GetConst(QStringLiteral("Chcetepokračova"), QStringLiteral("Chcete pokračovat?"));
        if (Question(text, mbYesNo | mbIconInformation | mbDefButton2,
                     GetConst(QStringLiteral("Upozornění"), QStringLiteral("Upozornění"))) !=
                QMessageBox::Yes ||
            closing_)
            return false;
    }
    SetCaption(GetConst(QStringLiteral("NastaveníIPadr"), QStringLiteral("Nastavení IP adresy na ")) + newIP +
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
        for (int c = 0; c < cycles && !confirmed && !closing_; ++c) {
            socket_->ReceiveWait(100, true);
            TMyPacket in;
            while (!confirmed && TakeDatagram(in)) {
                record->LoadBytes(in.Data);
                if (record->HeaderKind() == hkSetAnswer) {
                    confirmed = true;
                    Answered = true;
                }
            }
            if (!confirmed) ProcessMessages();
        }
    }
    return confirmed;
}

bool TfDataSender::AssignIPToMAC(const QString& mac, const QString& newIP, uint32_t mask,
                                 const QString& gateway) {
    if (closing_) return false;
    TOperation op(*this);
    ARPError.clear();
    uint8_t macBytes[6] = {};
    try {
        if (!TextToMAC(mac, macBytes)) return false;
    } catch (const EConvertError&) {
        return false;
    }
    const uint32_t newAddr = TextToIPAddr(newIP);
    if (newAddr == 0xFFFFFFFFu) return false;
    TMACBytes moduleMACBytes;
    std::copy(std::begin(macBytes), std::end(macBytes), moduleMACBytes.begin());
    const uint64_t moduleMAC = TARPManager::MACToInt64(moduleMACBytes);
    TARPManager& arp = GetARPManager();
    const QString warning = QStringLiteral("Varování");
    const QString crlf = QStringLiteral("\r\n");

    if (newAddr != 0 && !arp.IsLocalSubnet(newAddr)) {
        const QString text =
            GetConst(QStringLiteral("Adresakterouc"), QStringLiteral("Adresa, kterou chcete přiřadit (")) +
            newIP +
            GetConst(QStringLiteral("nepříslušíste"),
                     QStringLiteral(") nepřísluší stejné podsíti jako tento počítač.")) +
            crlf + GetConst(QStringLiteral("Chcetejipřesto"), QStringLiteral("Chcete ji přesto přiřadit?"));
        Answered = true;
        if (Question(text, mbYesNo | mbIconWarning | mbDefButton2,
                     GetConst(QStringLiteral("Varování"), warning)) != QMessageBox::Yes ||
            closing_)
            return false;
    }

    SetCaption(GetConst(QStringLiteral("Hledánízařízení"), QStringLiteral("Hledání zařízení ")) + mac +
               QStringLiteral("..."));
    QString current;
    SearchByMAC(mac, QString(), current);
    if (closing_) return false;
    bool reachable = !current.isEmpty();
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
            if (Question(text, mbYesNo | mbIconWarning, GetConst(QStringLiteral("Varování0"), warning)) !=
                    QMessageBox::Yes ||
                closing_)
                return false;
            reachable = false;
        }
    }

    // Someone else answering ARP for the new address would clash with the module.
    auto conflictCheck = [&](const QString& titleKey, const QString& text1Key, bool keyed) {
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
        return Question(text, mbYesNo | mbIconQuestion | mbDefButton2, title) == QMessageBox::Yes &&
               !closing_;
    };

    if (reachable) {
        if (!SameAddress(current, newIP) || newAddr == 0) {
            if (!conflictCheck(QString(), QStringLiteral("IPadresa"), false)) return false;
        }
        return SetIP(current, newIP, false, true, mask, gateway);
    }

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
        if (Question(text, mbYesNo | mbIconWarning | mbDefButton2,
                     GetConst(QStringLiteral("Zařízenínebylo"),
                              QStringLiteral("Zařízení nebylo nalezeno"))) != QMessageBox::Yes ||
            closing_)
            return false;
    }

    SetCaption(GetConst(QStringLiteral("KontrolaIPadre"), QStringLiteral("Kontrola IP adresy ")) + newIP +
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
    removeOld([&] { arp.DeleteByIP(newAddr); });
    removeOld([&] { arp.DeleteByMAC(moduleMACBytes); });
    bool created = false;
    try {
        created = arp.CreateEntry(newAddr, moduleMACBytes, -1, arpStatic);
    } catch (const EARPException& e) {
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

    SetCaption(GetConst(QStringLiteral("Předáváminforma"), QStringLiteral("Předávám informace ...")));
    for (int i = 0; i < 3; ++i) {
        QThread::msleep(10);
        SetIP(newIP, newIP, true, false, mask, gateway);
    }
    if (closing_) return false;
    const int savedTimeout = Timeout;
    Timeout = 1000;
    TFinally restore([this, savedTimeout] { Timeout = savedTimeout; });
    socket_->CloseSocket();
    PrepareSearch();
    socket_->SetRemoteIP(newIP);
    socket_->SetRemotePort(Port);
    socket_->Connect(EthLocalAdapterIP() != 0);
    for (int i = 0; i < 13 && !closing_; ++i) {
        QString found;
        SearchByIP(newIP, GetConst(QStringLiteral("Čekámnazařízen"), QStringLiteral("Čekám na zařízení...")),
                   found, true);
        if (!found.isEmpty() && TARPManager::MACToInt64(found) == moduleMAC) return true;
    }
    return false;
}

void TfDataSender::ShowNotice(const QString& text, const QString& buttonText, bool modal, unsigned iconFlag,
                              int seconds) {
    // A window the user closed during its exchange shows nothing more.
    if (closing_) return;
    SetCaption(text);
    aniSearch->hide();
    pbProgress->hide();
    imgResult->show();
    switch (iconFlag) {
    case 0:
        SetResultImage(5);
        break;
    case 1:
    case 5:
        SetResultImage(4);
        break;
    case 16:
        SetResultImage(2);
        break;
    case 32:
        SetResultImage(3);
        break;
    case 48:
        SetResultImage(1);
        break;
    case 64:
        SetResultImage(0);
        break;
    default:
        break;
    }
    ButtonText = buttonText;
    CountDown = seconds;
    if (seconds < 1) {
        timCountDown->stop();
        cmdOK->setText(buttonText);
    } else {
        cmdOK->setText(buttonText + QStringLiteral(" [") + QString::number(seconds) + QStringLiteral("]"));
        timCountDown->start();
    }
    cmdOK->show();
    if (modal) {
        hide();
        setWindowModality(Qt::ApplicationModal);
        QPointer<TfDataSender> self(this);
        QEventLoop loop;
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        show();
        loop.exec();
        if (self) setWindowModality(Qt::NonModal);
    } else if (!isVisible()) {
        show();
    }
}

TfDataSender* TfDataSender::ShowNotice(TfDataSender* window, const QString& text, const QString& buttonText,
                                       bool modal, unsigned iconFlag, int seconds) {
    QPointer<TfDataSender> w = window ? window : new TfDataSender(nullptr, 0, nullptr);
    w->ShowNotice(text, buttonText, modal, iconFlag, seconds);
    return w.data();
}

void TfDataSender::timCountDownTimer() {
    --CountDown;
    if (CountDown >= 0) {
        cmdOK->setText(ButtonText + QStringLiteral(" [") + QString::number(CountDown) + QStringLiteral("]"));
    } else {
        timCountDown->stop();
        cmdOK->click();
    }
}

void TfDataSender::cmdOKClick() {
    timCountDown->stop();
    close();
}
