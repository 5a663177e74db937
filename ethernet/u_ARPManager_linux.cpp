// The ARP manager's system side on Linux: rtnetlink for the neighbour table and
// routes, getifaddrs for addresses and adapters, an AF_PACKET socket for ARP
// requests. Changes need capabilities; without them ralvo-net-helper does them.

#include "u_ARPSystem.h"
#include "u_Helpers.h"
#include "u_NetOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ARPSystem {

namespace {

// The helper answers within its ARP time-out; this only keeps a stuck one from holding the window.
constexpr int kHelperStartMs = 5000;
// The total wait for the helper to finish: the shared ARP time-out plus a 5 s margin. Past it
// RunHelper kills the helper and returns ETIMEDOUT.
constexpr int kHelperLimitMs = NetOps::kArpTimeoutMs + 5000;

// The command shown in the capability texts; the helper's path or name is appended to it.
const char kGrant[] = "setcap cap_net_admin,cap_net_raw+ep";

// The bits are tested in order, so permanent wins over noarp and both win over the live states,
// e.g. a state holding NUD_PERMANENT and NUD_REACHABLE gives arpStatic.
uint32_t TypeOfState(uint16_t state) {
    if (state & NUD_PERMANENT) return arpStatic;
    if (state & NUD_NOARP) return arpOther;
    if (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE)) return arpDynamic;
    return arpInvalid; // incomplete, failed, none
}

// The s_addr value is returned unchanged, in network order as TARPManager keeps addresses. A null
// or non-AF_INET address gives 0, so a missing netmask or broadcast address becomes 0.
uint32_t InAddr(const sockaddr* address) {
    return address && address->sa_family == AF_INET
               ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr
               : 0;
}

// An address label ("eth0:1") names its interface before the colon.
QString BaseName(const char* label) {
    // A label without a colon is returned whole, e.g. "eth0" stays "eth0" and "eth0:1" becomes
    // "eth0".
    return QString::fromLocal8Bit(label).section(QLatin1Char(':'), 0, 0);
}

// One interface gathered from a snapshot. The address pointers point into the snapshot's ifaddrs
// list and are valid only while that snapshot lives.
struct TLink {
    uint32_t index = 0;
    QString name;
    unsigned flags = 0;
    unsigned short hardwareType = 0;
    QByteArray hardwareAddress;
    QList<const ifaddrs*> addresses; // AF_INET, in the system's order
};

// One getifaddrs snapshot, links by index.
class TIfSnapshot {
public:
    // There are two passes over the list. The AF_PACKET entries create links with their hardware
    // data, then the AF_INET entries are attached by base name, with if_nametoindex as the
    // fallback for names with no AF_PACKET entry. When getifaddrs fails, error_ holds errno and
    // the link map stays empty.
    TIfSnapshot() {
        if (::getifaddrs(&list_) != 0) {
            error_ = errno;
            list_ = nullptr;
            return;
        }
        QMap<QString, uint32_t> indexByName;
        for (const ifaddrs* a = list_; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // operator[] creates the entry, so a second AF_PACKET entry for the same index
            // overwrites the first one's fields.
            TLink& link = links_[uint32_t(ll->sll_ifindex)];
            link.index = uint32_t(ll->sll_ifindex);
            link.name = QString::fromLocal8Bit(a->ifa_name);
            link.flags = a->ifa_flags;
            link.hardwareType = ll->sll_hatype;
            // Exactly sll_halen bytes are kept, so an interface without a hardware address gets an
            // empty array.
            link.hardwareAddress = QByteArray(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
            indexByName.insert(link.name, link.index);
        }
        for (const ifaddrs* a = list_; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            const QString name = BaseName(a->ifa_name);
            uint32_t index = indexByName.value(name, 0);
            if (!index) index = ::if_nametoindex(name.toLocal8Bit().constData());
            // An address whose interface cannot be found by either lookup is dropped.
            if (!index) continue;
            TLink& link = links_[index];
            // A link known only from an AF_INET entry takes its name and flags from that entry;
            // its hardware type stays 0 and its hardware address empty.
            if (link.name.isEmpty()) {
                link.index = index;
                link.name = name;
                link.flags = a->ifa_flags;
            }
            link.addresses.append(a);
        }
    }
    ~TIfSnapshot() {
        if (list_) ::freeifaddrs(list_);
    }
    // A copy would free the same ifaddrs list twice.
    TIfSnapshot(const TIfSnapshot&) = delete;
    TIfSnapshot& operator=(const TIfSnapshot&) = delete;

    int Error() const { return error_; }
    const QMap<uint32_t, TLink>& Links() const { return links_; }

private:
    // Owned by the snapshot and freed in the destructor; every address pointer in links_ points
    // into it.
    ifaddrs* list_ = nullptr;
    int error_ = 0;
    // Keyed by index, so every reader walks the interfaces in ascending index order.
    QMap<uint32_t, TLink> links_;
};

// The helper may be run by root and the members of this group only (the group
// Debian's network tools use for users who manage the network).
const char kGroupAdvice[] =
    "Only root and the members of the group netdev may run it: add your user to the group "
    "(sudo usermod -aG netdev $USER) and log in again.";

// A system text that says which capability is missing and how to grant it.
QString CapabilityText(const char* capability, const char* needing, const QString& helper, bool helperFound) {
    // The text opens with EPERM's system text, then names the operation and the capability it
    // needs.
    const QString text =
        SysErrorText(EPERM) +
        QStringLiteral(": %1 needs %2").arg(QLatin1String(needing), QLatin1String(capability));
    // When the helper was found, it ran and reported the capability missing too, so the advice is
    // the grant command on its own path.
    if (helperFound)
        return text + QStringLiteral(
                          ", which neither this program nor its helper %1 has. Grant it as root with: %2 %1")
                          .arg(helper, QLatin1String(kGrant));
    // An empty helper path means no candidate location held it. Otherwise it exists but access
    // failed for a reason other than EACCES.
    const QString where = helper.isEmpty() ? QStringLiteral("beside it") : QStringLiteral("at ") + helper;
    return text +
           QStringLiteral(", which this program does not have, and its helper ralvo-net-helper was not found "
                          "%1. Install the helper and grant it as root with: %2 ralvo-net-helper. %3")
               .arg(where, QLatin1String(kGrant), QLatin1String(kGroupAdvice));
}

// The helper exists, but this user may not run it.
QString NotPermittedText(const char* needing, const QString& helper) {
    // Used when the helper exists but this user may not execute it; the group advice tells how to
    // get that right.
    return SysErrorText(EACCES) + QStringLiteral(": %1 goes through the helper %2. %3")
                                      .arg(QLatin1String(needing), helper, QLatin1String(kGroupAdvice));
}

// The errno comes from RefusalErrno, so the text and the returned code always agree. The address
// and interface name show what was refused.
QString RefusalText(NetOps::TRefusal refusal, const QString& address, const QString& interfaceName) {
    return SysErrorText(NetOps::RefusalErrno(refusal)) +
           QStringLiteral(": %1 (%2): %3")
               .arg(address, interfaceName, QString::fromLatin1(NetOps::RefusalText(refusal)));
}

// Runs the helper; 0 with its answer line after "ok", else an errno and maybe a
// text. The arguments are the operation, the interface name and the address.
int RunHelper(const QStringList& arguments, const char* capability, const char* needing, QString& text,
              QString* answer) {
    const QString helper = HelperPath();
    if (helper.isEmpty()) {
        text = CapabilityText(capability, needing, helper, false);
        return EPERM;
    }
    // EACCES from access means this user may not run the helper, which returns EACCES with the
    // group advice. Any other failure, such as ENOENT, is treated as a missing helper and returns
    // EPERM.
    if (::access(QFile::encodeName(helper).constData(), X_OK) != 0) {
        const bool denied = errno == EACCES;
        text =
            denied ? NotPermittedText(needing, helper) : CapabilityText(capability, needing, helper, false);
        return denied ? EACCES : EPERM;
    }
    QProcess process;
    process.setProgram(helper);
    process.setArguments(arguments);
    // The helper gets no input, so it cannot block waiting on stdin.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // A start that fails, for example one denied at exec, is reported as EACCES with Qt's error
    // string and the group advice.
    if (!process.waitForStarted(kHelperStartMs)) {
        text = SysErrorText(EACCES) +
               QStringLiteral(": %1: %2 %3").arg(helper, process.errorString(), QLatin1String(kGroupAdvice));
        return EACCES;
    }
    // After the kill, a short wait reaps the process. text is left as it was on a time-out.
    if (!process.waitForFinished(kHelperLimitMs)) {
        process.kill();
        process.waitForFinished(kHelperStartMs);
        return ETIMEDOUT;
    }
    // Only the first line of each stream is used; stderr matters only for the default case below.
    const QString output =
        QString::fromLocal8Bit(process.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    const QString errorOutput =
        QString::fromLocal8Bit(process.readAllStandardError()).section(QLatin1Char('\n'), 0, 0).trimmed();
    // A crash or signal gives EIO whatever the exit code was.
    if (process.exitStatus() != QProcess::NormalExit) {
        text = SysErrorText(EIO) + QStringLiteral(": %1 ended abnormally").arg(helper);
        return EIO;
    }
    // Exit codes: 0 is success with an "ok" line, 3 a missing capability, 1 an errno as the second
    // word, 4 a refusal word, and any other code arguments the helper rejected.
    switch (process.exitCode()) {
    case 0:
        // An exit code of 0 without "ok" counts as a protocol error. The answer is what follows
        // "ok", e.g. "ok 00:11:22:33:44:55" gives "00:11:22:33:44:55".
        if (!output.startsWith(QStringLiteral("ok"))) return EPROTO;
        if (answer) *answer = output.mid(2).trimmed();
        return 0;
    case 3:
        text = CapabilityText(capability, needing, helper, true);
        return EPERM;
    case 1: {
        bool ok = false;
        // The second space-separated word is taken as the errno, e.g. 19 gives ENODEV. A missing,
        // non-numeric or non-positive word gives EIO.
        const int code = output.section(QLatin1Char(' '), 1, 1).toInt(&ok);
        return ok && code > 0 ? code : EIO;
    }
    case 4: { // refused by its rules: "refused WORD"
        const NetOps::TRefusal refusal =
            NetOps::RefusalOfWord(output.section(QLatin1Char(' '), 1, 1).toStdString());
        if (refusal == NetOps::TRefusal::None) return EPROTO;
        // Argument 2 is the address and argument 1 the interface name; value() gives an empty
        // string when one is absent.
        text = RefusalText(refusal, arguments.value(2), arguments.value(1));
        return NetOps::RefusalErrno(refusal);
    }
    default: // refused arguments: what we passed did not suit it
        text = SysErrorText(EINVAL) + QStringLiteral(": %1").arg(errorOutput);
        return EINVAL;
    }
}

// An unknown index gives an empty name; the callers turn that into ENODEV before running the
// helper.
QString InterfaceName(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) ? QString::fromLocal8Bit(name) : QString();
}

QString Dotted(uint32_t address) {
    in_addr a{address};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

// The in-process form of a helper run: old entries of ours go first, as the helper does on every run.
int InProcess(const std::function<NetOps::TOutcome()>& operation, const TARPRow& row, QString& text) {
    NetOps::RemoveStaleOwnNeighbours(); // one that cannot go now goes on a later run
    const NetOps::TOutcome outcome = operation();
    // Only a refusal gets its own text; the outcome's error is returned either way.
    if (outcome.refusal != NetOps::TRefusal::None)
        text = RefusalText(outcome.refusal, Dotted(row.Addr), InterfaceName(row.Index));
    return outcome.error;
}

} // namespace

// The IPv4 entries of an rtnetlink neighbour dump become rows. rows is emptied before the dump
// starts, whatever the dump's result.
int ReadNeighbours(QList<TARPRow>& rows) {
    rows.clear();
    return NetOps::DumpNeighbours([&](const nlmsghdr* msg) {
        // Other message types and messages too short to hold an ndmsg are skipped.
        if (msg->nlmsg_type != RTM_NEWNEIGH || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
        const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(msg));
        if (neighbour->ndm_family != AF_INET) return;
        TARPRow row;
        row.Index = uint32_t(neighbour->ndm_ifindex);
        row.Type = TypeOfState(neighbour->ndm_state);
        bool hasAddress = false;
        // The attributes start after the aligned ndmsg. RTA_OK ends the walk at the first
        // attribute that does not fit in what is left.
        int left = int(NLMSG_PAYLOAD(msg, sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(neighbour) +
                                                       NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            const auto length = RTA_PAYLOAD(a);
            if (a->rta_type == NDA_DST && length == 4) {
                std::memcpy(&row.Addr, RTA_DATA(a), 4);
                hasAddress = true;
            } else if (a->rta_type == NDA_LLADDR && length <= row.PhysAddr.size()) {
                std::memcpy(row.PhysAddr.data(), RTA_DATA(a), length);
                row.PhysAddrLen = uint32_t(length);
            }
        }
        // Entries without an IPv4 NDA_DST attribute are dropped.
        if (hasAddress) rows.append(row);
    });
}

// There is one row per IPv4 address, grouped by interface in ascending index order. The first
// address the system lists for each interface is marked primary.
int ReadAddresses(QList<TIPAddrRow>& rows) {
    const TIfSnapshot snapshot;
    if (snapshot.Error()) return snapshot.Error();
    rows.clear();
    for (const TLink& link : snapshot.Links()) {
        bool first = true;
        for (const ifaddrs* a : link.addresses) {
            TIPAddrRow row;
            row.Addr = InAddr(a->ifa_addr);
            row.Index = link.index;
            row.Mask = InAddr(a->ifa_netmask);
            // ifa_broadaddr shares its storage with the point-to-point destination address, so it
            // is read only when IFF_BROADCAST is set.
            row.BCastAddr = (a->ifa_flags & IFF_BROADCAST) ? InAddr(a->ifa_broadaddr) : 0;
            row.Type = first ? ipAddrPrimary : 0;
            first = false;
            rows.append(row);
        }
    }
    return 0;
}

// Loopback is skipped. The description is the name, because nothing else is read to describe an
// adapter.
int ReadAdapters(QList<TAdapterInfo>& adapters) {
    const TIfSnapshot snapshot;
    if (snapshot.Error()) return snapshot.Error();
    adapters.clear();
    for (const TLink& link : snapshot.Links()) {
        if (link.flags & IFF_LOOPBACK) continue;
        TAdapterInfo adapter;
        adapter.AdapterName = link.name;
        adapter.Description = link.name;
        adapter.Index = link.index;
        // Only ARPHRD_ETHER gives 6. Every other hardware type, including the 0 of links known
        // only from an address entry, gives 1.
        adapter.Type = link.hardwareType == ARPHRD_ETHER ? 6 : 1;
        adapter.Address = link.hardwareAddress;
        for (const ifaddrs* a : link.addresses)
            adapter.IpAddressList.append({Dotted(InAddr(a->ifa_addr)), Dotted(InAddr(a->ifa_netmask))});
        adapters.append(adapter);
    }
    return 0;
}

int ReadInterfaces(QList<TInterfaceEntry>& interfaces) {
    const TIfSnapshot snapshot;
    if (snapshot.Error()) return snapshot.Error();
    interfaces.clear();
    for (const TLink& link : snapshot.Links())
        if (!(link.flags & IFF_LOOPBACK)) interfaces.append({link.index, link.name});
    return 0;
}

// Sends the kernel an RTM_GETROUTE lookup for the single /32 destination and takes the output
// interface (RTA_OIF) from the reply.
int BestInterface(uint32_t address, uint32_t& index) {
    struct {
        nlmsghdr header;
        rtmsg route;
        // Room for the RTA_DST attribute, which takes 8 bytes once aligned.
        char attributes[16];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    auto* destination =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + request.header.nlmsg_len);
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(destination), &address, 4);
    // e.g. a 16-byte header with a 12-byte rtmsg gives 28, and the 8-byte attribute brings the
    // length to 36.
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);

    // index is reset here, so a reply without RTA_OIF ends in ENETUNREACH.
    index = 0;
    const int error = NetOps::NetlinkTalk(&request, request.header.nlmsg_len, [&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(msg));
        int left = int(RTM_PAYLOAD(msg));
        for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left))
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) std::memcpy(&index, RTA_DATA(a), 4);
    });
    if (error) return error;
    return index ? 0 : ENETUNREACH;
}

// A process with CAP_NET_ADMIN adds the entry itself. Any other runs the helper as "add NAME
// ADDRESS MAC", which needs the interface name, so an unknown index fails with ENODEV before the
// helper runs.
int CreateStaticEntry(const TARPRow& row, QString& text) {
    if (NetOps::HasCapability(CAP_NET_ADMIN))
        return InProcess(
            [&] { return NetOps::AddOwnNeighbour(int(row.Index), row.Addr, row.PhysAddr.data()); }, row,
            text);
    const QString name = InterfaceName(row.Index);
    if (name.isEmpty()) return ENODEV;
    const QString mac = QString::fromStdString(NetOps::MACText(row.PhysAddr.data()));
    return RunHelper({QStringLiteral("add"), name, Dotted(row.Addr), mac}, "CAP_NET_ADMIN",
                     "changing the neighbour table", text, nullptr);
}

int DeleteEntry(const TARPRow& row, QString& text) {
    // With the row's address the entry goes only while it still maps to it.
    const bool withMac = row.PhysAddrLen == 6;
    if (NetOps::HasCapability(CAP_NET_ADMIN))
        return InProcess(
            [&] {
                return NetOps::DeleteOwnNeighbour(int(row.Index), row.Addr,
                                                  withMac ? row.PhysAddr.data() : nullptr);
            },
            row, text);
    const QString name = InterfaceName(row.Index);
    if (name.isEmpty()) return ENODEV;
    QStringList arguments{QStringLiteral("delete"), name, Dotted(row.Addr)};
    if (withMac) arguments << QString::fromStdString(NetOps::MACText(row.PhysAddr.data()));
    return RunHelper(arguments, "CAP_NET_ADMIN", "changing the neighbour table", text, nullptr);
}

// First the sending interface is found. A destination that is one of our own addresses is answered
// from the snapshot without any request. A given source must be a local address, else
// EADDRNOTAVAIL. With no source, a route lookup picks the interface.
int SendArp(uint32_t destination, uint32_t source, TMACBytes& mac, QString& text) {
    uint32_t index = 0;
    {
        const TIfSnapshot snapshot;
        if (snapshot.Error()) return snapshot.Error();
        for (const TLink& link : snapshot.Links())
            for (const ifaddrs* a : link.addresses) {
                // Our own address: this host is who answers for it.
                if (InAddr(a->ifa_addr) == destination && link.hardwareAddress.size() == 6) {
                    std::copy_n(reinterpret_cast<const uint8_t*>(link.hardwareAddress.constData()), 6,
                                mac.begin());
                    return 0;
                }
                // When two links carry the source address, the later one in index order wins.
                if (source && InAddr(a->ifa_addr) == source) index = link.index; // it sends from there
            }
        if (source && !index) return EADDRNOTAVAIL;
    }
    // index can still be 0 only when no source was given, so the route to the destination decides.
    if (!index)
        if (const int error = BestInterface(destination, index)) return error;
    // With CAP_NET_RAW the target is checked against the NetOps rules and the request is sent
    // in-process. Without it the helper runs as "arp NAME ADDRESS".
    if (NetOps::HasCapability(CAP_NET_RAW)) {
        const NetOps::TOutcome allowed = NetOps::CheckArpTarget(int(index), destination);
        if (allowed.refusal != NetOps::TRefusal::None)
            text = RefusalText(allowed.refusal, Dotted(destination), InterfaceName(index));
        if (allowed.error) return allowed.error;
        return NetOps::ArpRequest(int(index), destination, source, mac.data());
    }
    const QString name = InterfaceName(index);
    if (name.isEmpty()) return ENODEV;
    QString answer;
    const int error = RunHelper({QStringLiteral("arp"), name, Dotted(destination)}, "CAP_NET_RAW",
                                "an ARP request", text, &answer);
    if (error) return error;
    // The helper's answer must be six colon-separated hexadecimal parts. Any other count, or a
    // part that does not read as hexadecimal, gives EPROTO.
    const QStringList pairs = answer.split(QLatin1Char(':'));
    if (pairs.size() != 6) return EPROTO;
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        mac[size_t(i)] = uint8_t(pairs[i].toUInt(&ok, 16));
        if (!ok) return EPROTO;
    }
    return 0;
}

// The environment variable is returned as it stands, without any check. Otherwise the first
// candidate that is a file is returned with its path cleaned, and an empty string when there is
// none.
QString HelperPath() {
    const QString fromEnvironment = qEnvironmentVariable("RALVO_NET_HELPER");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    // The canonical path of /proc/self/exe gives the directory of the running executable, even
    // when it was started through a link.
    const QString ownDir =
        QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
    // Beside the program, where the package installs it, or in the build tree. One
    // this user may not run is still the one meant: running it tells what to do.
    for (const QString& candidate : {ownDir + QStringLiteral("/ralvo-net-helper"),
                                     ownDir + QStringLiteral("/../libexec/ralvo-desk/ralvo-net-helper"),
                                     ownDir + QStringLiteral("/../nethelper/ralvo-net-helper")}) {
        const QFileInfo info(candidate);
        if (info.isFile()) return QDir::cleanPath(info.absoluteFilePath());
    }
    return {};
}

} // namespace ARPSystem
