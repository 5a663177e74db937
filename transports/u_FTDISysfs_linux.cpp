// Built-in D2XX back end: device list from sysfs, I/O on the ttyUSB node.
#include "u_DeviceAccess.h"
#include "u_FTDISysfs.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Scan lists only USB devices whose idVendor attribute equals this value.
constexpr uint16_t kFtdiVendor = 0x0403;
// Each new port starts with this read and write limit, and B_SetTimeouts replaces it per port.
constexpr FT_DWORD kDefaultTimeoutMs = 1000; // reads and writes never wait longer unless told

// The kernel's termios2 (arbitrary line speeds); glibc's headers do not offer it.
struct TKernelTermios2 {
    // The ioctl numbers below encode this structure's size, so its layout must match the kernel's
    // exactly.
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, TKernelTermios2);
constexpr unsigned long kTCSETS2 = _IOW('T', 0x2B, TKernelTermios2);
// Set in c_cflag in place of the CBAUD bits, this flag tells the kernel to take the speed from
// c_ispeed and c_ospeed instead of a fixed speed code.
constexpr tcflag_t kBOTHER = 0010000;

// ---- roots -------------------------------------------------------------------

std::mutex g_rootsLock; // guards the two overrides
// Empty overrides mean "not set". FTSysfsSetRoots writes them, and each scan or open reads them
// anew.
QString g_usbRootOverride, g_devRootOverride;

// Lookup order is a non-empty override first, then the environment variable when it is set and
// non-empty, then the fallback.
QString RootFrom(const QString& override, const char* env, const char* fallback) {
    if (!override.isEmpty()) return override;
    const char* v = std::getenv(env);
    return QString::fromLocal8Bit(v && *v ? v : fallback);
}
QString UsbRoot() {
    std::lock_guard g(g_rootsLock);
    return RootFrom(g_usbRootOverride, "RALVO_FTDI_SYSFS", "/sys/bus/usb/devices");
}
QString DevRoot() {
    std::lock_guard g(g_rootsLock);
    return RootFrom(g_devRootOverride, "RALVO_FTDI_DEV", "/dev");
}

// ---- scanning ------------------------------------------------------------------

QString ReadAttr(const QString& dir, const char* name) {
    // A missing or unreadable attribute gives an empty text. At most 4096 bytes are read, and
    // surrounding white space, including the trailing newline sysfs writes, is trimmed.
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}

// A missing or unparseable attribute reads as 0, so a folder without idVendor never passes the
// vendor check.
uint32_t HexAttr(const QString& dir, const char* name) {
    bool ok = false;
    const uint32_t v = ReadAttr(dir, name).toUInt(&ok, 16);
    return ok ? v : 0;
}

// The chip family the D2XX list reports, from the device release number.
uint32_t ChipType(uint32_t bcdDevice) {
    // Only the high byte counts: bcdDevice 0x0600 gives 5, 0x0615 also gives 5, and 0x0300 falls
    // to the default 3.
    switch (bcdDevice & 0xFF00) {
    case 0x0400:
        return 0; // BM
    case 0x0200:
        return 1; // AM
    case 0x0500:
        return 4; // 2232C
    case 0x0600:
        return 5; // 232R
    case 0x0700:
        return 6; // 2232H
    case 0x0800:
        return 7; // 4232H
    case 0x0900:
        return 8; // 232H
    case 0x1000:
        return 9; // X series
    default:
        return 3; // unknown
    }
}

// The ttyUSB node of one interface folder: "ttyUSBn" directly or under "tty/".
QString TtyOfInterface(const QString& interfaceDir) {
    // Only the first matching entry is used, and a folder with neither layout gives an empty name.
    const QDir d(interfaceDir);
    for (const QString& e : d.entryList({QStringLiteral("ttyUSB*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        return e;
    const QDir t(interfaceDir + QStringLiteral("/tty"));
    for (const QString& e : t.entryList({QStringLiteral("ttyUSB*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        return e;
    return {};
}

// Folder names are sorted, so repeated scans list the same devices in the same order. Indices from
// one scan therefore stay valid for the next as long as no device is added or removed.
QList<TFTSysfsDevice> Scan() {
    QList<TFTSysfsDevice> result;
    const QDir root(UsbRoot());
    QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        // Names containing ':' are interface folders, such as those of a device "1-1.2"; they are
        // read further down through their device.
        if (name.contains(QLatin1Char(':'))) continue; // interfaces are read with their device
        const QString dir = root.filePath(name);
        if (HexAttr(dir, "idVendor") != kFtdiVendor) continue;

        TFTSysfsDevice base;
        base.sysName = name;
        base.vid = kFtdiVendor;
        base.pid = uint16_t(HexAttr(dir, "idProduct"));
        base.serial = ReadAttr(dir, "serial");
        base.description = ReadAttr(dir, "product");
        base.type = ChipType(HexAttr(dir, "bcdDevice"));
        // The speed attribute is in Mbit/s: "480" marks high speed, "12" does not.
        base.highSpeed = ReadAttr(dir, "speed").toDouble() >= 480.0;
        const uint32_t bus = ReadAttr(dir, "busnum").toUInt();
        const uint32_t port = ReadAttr(dir, "devpath").section(QLatin1Char('.'), -1).toUInt();
        // The location combines the bus number with the last path element: bus 1 with devpath
        // "1.2" gives (1 << 4) | 2 = 0x12. Only the low four bits of the port survive, so port 18
        // also gives 2 in that field.
        base.locId = (bus << 4) | (port & 0xF);

        QStringList ttys;
        const QDir dev(dir);
        // Interfaces are visited in name order, so the tty names, and the letters assigned below,
        // follow interface order.
        for (const QString& intf : dev.entryList({name + QStringLiteral(":*")}, QDir::Dirs, QDir::Name)) {
            const QString tty = TtyOfInterface(dev.filePath(intf));
            if (!tty.isEmpty()) ttys << tty;
        }
        // A single-port chip, or one with no bound serial driver (ttyName empty), keeps one entry.
        // Opening an entry without a tty gives FT_DEVICE_NOT_FOUND.
        if (ttys.size() <= 1) {
            base.ttyName = ttys.value(0);
            result << base;
            continue;
        }
        // Multi-port chips: one entry per port, named the way the vendor's library names them.
        for (int i = 0; i < ttys.size(); ++i) {
            TFTSysfsDevice d = base;
            // Port i gets the letter 'A' + i. A two-port device with serial "X1" and description
            // "Conv" lists "X1A"/"Conv A" and "X1B"/"Conv B". An empty serial stays empty.
            const QChar letter(char16_t(u'A' + i));
            if (!d.serial.isEmpty()) d.serial += letter;
            d.description += QLatin1Char(' ') + letter;
            d.ttyName = ttys[i];
            // The port number goes into the low four bits under the device location: base 0x12
            // gives 0x121 for port A and 0x122 for port B.
            d.locId = (base.locId << 4) | uint32_t(i + 1);
            result << d;
        }
    }
    return result;
}

// ---- open ports ----------------------------------------------------------------

FT_STATUS StatusFromErrno(int e) {
    // Errors meaning the line is gone map to FT_IO_ERROR, and anything not listed becomes
    // FT_OTHER_ERROR.
    switch (e) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
        return FT_IO_ERROR;
    case EBADF:
        return FT_INVALID_HANDLE;
    default:
        return FT_OTHER_ERROR;
    }
}

// Represents one open line. Handles are the addresses of these objects. g_ports holds them through
// shared pointers, so a call in progress keeps the object, and its descriptor, alive after B_Close
// removes it.
struct TPort {
    int fd = -1;
    QString ttyPath;
    QString serial;
    FT_DWORD readTimeoutMs = kDefaultTimeoutMs;
    FT_DWORD writeTimeoutMs = kDefaultTimeoutMs;

    std::mutex notifyLock; // guards the watcher and its event
    std::thread watcher;
    // An eventfd the watcher also waits on; a write to it ends the watcher's loop. It is -1 when
    // no watcher is set up.
    int stopFd = -1;

    // The watcher is stopped before the descriptor closes, so the thread never waits on a closed
    // descriptor.
    ~TPort() {
        StopWatcher();
        if (fd >= 0) ::close(fd);
    }

    // Holding notifyLock across the signal and join keeps StartWatcher from installing a new
    // thread meanwhile. Closing stopFd afterwards also releases one left open by a StartWatcher
    // that failed before starting its thread.
    void StopWatcher() {
        std::lock_guard g(notifyLock);
        if (watcher.joinable()) {
            const uint64_t one = 1;
            // Writing 1 makes stopFd readable, which wakes epoll_wait in the watcher.
            [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
            watcher.join();
        }
        if (stopFd >= 0) ::close(stopFd);
        stopFd = -1;
    }

    // Signals the receive event once per arrival (edge-triggered), and once
    // when the line hangs up so that the reader finds the error.
    FT_STATUS StartWatcher(TFTEventHandle* event) {
        std::lock_guard g(notifyLock);
        // Callers stop any earlier watcher first; B_SetEventNotification does so before calling
        // this.
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (stopFd < 0) return FT_INSUFFICIENT_RESOURCES;
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return FT_INSUFFICIENT_RESOURCES;
        epoll_event e{};
        // EPOLLET reports the port only when new data arrives, not again while unread bytes
        // remain, so a reader that leaves data queued gets no repeated signals. EPOLLRDHUP adds
        // hang-up to the reported conditions.
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.fd = fd;
        epoll_event s{};
        s.events = EPOLLIN;
        s.data.fd = stopFd;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &s) != 0) {
            ::close(ep);
            return StatusFromErrno(errno);
        }
        // The thread gets its own copies, so it touches no TPort member after starting.
        const int portFd = fd, stop = stopFd;
        watcher = std::thread([ep, portFd, stop, event] {
            for (;;) {
                epoll_event got[2];
                // Waits with no timeout. Only the stop event, or an epoll failure other than
                // EINTR, ends the loop.
                const int n = ::epoll_wait(ep, got, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                bool stopNow = false, signal = false;
                for (int i = 0; i < n; ++i) {
                    if (got[i].data.fd == stop)
                        stopNow = true;
                    else if (got[i].data.fd == portFd)
                        signal = true;
                }
                // When both descriptors are ready in the same wake-up, stop wins, so no signal
                // follows a stop request.
                if (stopNow) break;
                if (signal) FTSignalEvent(event);
            }
            ::close(ep);
        });
        return FT_OK;
    }
};

// g_lock must not be held while calling SerialOpenHere, HandleOf or PortOf, which take it
// themselves; TtyOpenHere expects it to be held already.
std::mutex g_lock; // guards the list and the open ports
QList<TFTSysfsDevice> g_list;
std::map<FT_HANDLE, std::shared_ptr<TPort>> g_ports;

std::shared_ptr<TPort> PortOf(FT_HANDLE h) {
    std::lock_guard g(g_lock);
    auto it = g_ports.find(h);
    return it == g_ports.end() ? nullptr : it->second;
}

// The caller holds g_lock. OpenDevice uses this check to refuse a second open of the same node
// within this process.
bool TtyOpenHere(const QString& path) {
    for (const auto& [h, p] : g_ports)
        if (p->ttyPath == path) return true;
    return false;
}

// An empty serial never matches, so a device without a serial number is never reported open
// through this check.
bool SerialOpenHere(const QString& serial) {
    std::lock_guard g(g_lock);
    for (const auto& [h, p] : g_ports)
        if (!serial.isEmpty() && p->serial == serial) return true;
    return false;
}

// Returns the first open port with this non-empty serial, or null; B_GetDeviceInfoDetail uses it
// for the handle field.
FT_HANDLE HandleOf(const QString& serial) {
    std::lock_guard g(g_lock);
    for (const auto& [h, p] : g_ports)
        if (!serial.isEmpty() && p->serial == serial) return h;
    return nullptr;
}

// Raw 8N1 at 9600 Bd; reads return at once (VMIN=1 with O_NONBLOCK gives
// EAGAIN for "nothing yet" and 0 only on a hang-up).
bool MakeRaw(int fd) {
    // cfmakeraw turns off echo, canonical mode and character translation. The flags below then
    // switch the receiver on, ignore modem control lines, and leave hardware and software flow
    // control off until B_SetFlowControl asks for them.
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetspeed(&t, B9600);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// Holding g_lock from the duplicate check to the insertion into g_ports keeps two threads from
// opening the same node at once.
FT_STATUS OpenDevice(const TFTSysfsDevice& dev, FT_HANDLE* h) {
    if (!h) return FT_INVALID_PARAMETER;
    *h = nullptr;
    if (dev.ttyName.isEmpty()) return FT_DEVICE_NOT_FOUND;
    const QString path = DevRoot() + QLatin1Char('/') + dev.ttyName;
    std::lock_guard g(g_lock);
    // A node already open here is refused with FT_DEVICE_NOT_OPENED rather than opened a second
    // time.
    if (TtyOpenHere(path)) return FT_DEVICE_NOT_OPENED;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // ENOENT means the node vanished since the scan; any other failure, such as missing
    // permission, reports the device as not opened.
    if (fd < 0) return errno == ENOENT ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    if (!::isatty(fd) || !MakeRaw(fd)) {
        ::close(fd);
        return FT_DEVICE_NOT_OPENED;
    }
    ::ioctl(fd, TIOCEXCL); // keep other programs off the line while we use it
    // The shared pointer stored in g_ports owns the port, and its address becomes the handle.
    auto port = std::make_shared<TPort>();
    port->fd = fd;
    port->ttyPath = path;
    port->serial = dev.serial;
    *h = port.get();
    g_ports[*h] = std::move(port);
    return FT_OK;
}

// Returns a copy, so callers read the list without holding g_lock.
QList<TFTSysfsDevice> ListForLookup() {
    std::lock_guard g(g_lock);
    return g_list;
}

// Writes at most size - 1 bytes plus a terminating zero: with size 16, a 20-byte text keeps its
// first 15 bytes. A null dst writes nothing.
void CopyText(void* dst, const QString& text, int size) {
    if (!dst) return;
    const QByteArray b = text.toUtf8().left(size - 1);
    std::memcpy(dst, b.constData(), size_t(b.size()));
    static_cast<char*>(dst)[b.size()] = 0;
}

// A device counts as opened only when a port with its serial number is open in this process.
FT_DWORD FlagsOf(const TFTSysfsDevice& d) {
    return (SerialOpenHere(d.serial) ? FT_FLAGS_OPENED : 0) | (d.highSpeed ? FT_FLAGS_HISPEED : 0);
}

// Waits until fd is ready for `events` or the deadline passed.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline, short& revents) {
    // When the deadline has already passed, this returns false without polling, so a zero timeout
    // never blocks. revents carries poll's result back to the caller.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    revents = p.revents;
    return n > 0;
}

// Modem-line requests on a line without modem lines (a pseudo-terminal) are not failures.
FT_STATUS ModemLines(FT_HANDLE h, unsigned long request, int bits) {
    // The ioctl request sets or clears the given modem-line bits, and ENOTTY or EINVAL is reported
    // as success.
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    if (::ioctl(port->fd, request, &bits) == 0) return FT_OK;
    return errno == ENOTTY || errno == EINVAL ? FT_OK : StatusFromErrno(errno);
}

// ---- the function table ---------------------------------------------------------

FT_STATUS B_CreateDeviceInfoList(FT_DWORD* count) {
    // Scanning happens before the lock is taken, so the sysfs reads do not hold up other calls.
    // The stored list is what B_GetDeviceInfoDetail indexes.
    QList<TFTSysfsDevice> list = Scan();
    std::lock_guard g(g_lock);
    g_list = std::move(list);
    if (count) *count = FT_DWORD(g_list.size());
    return FT_OK;
}

// Indexes the list stored by the last B_CreateDeviceInfoList. Before any such call that list is
// empty, so every index gives FT_DEVICE_NOT_FOUND. Example id: vid 0x0403 and pid 0x1234 give
// 0x04031234.
FT_STATUS B_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                FT_DWORD* locId, void* serialNumber, void* description, FT_HANDLE* h) {
    const QList<TFTSysfsDevice> list = ListForLookup();
    if (index >= FT_DWORD(list.size())) return FT_DEVICE_NOT_FOUND;
    const TFTSysfsDevice& d = list[int(index)];
    if (flags) *flags = FlagsOf(d);
    if (type) *type = d.type;
    if (id) *id = (FT_DWORD(d.vid) << 16) | d.pid;
    if (locId) *locId = d.locId;
    CopyText(serialNumber, d.serial, kFTSerialSize);
    CopyText(description, d.description, kFTDescriptionSize);
    if (h) *h = HandleOf(d.serial);
    return FT_OK;
}

// The caller's array must hold one node per listed device; the count is written after the nodes
// are filled.
FT_STATUS B_GetDeviceInfoList(TFTDeviceListNode* list, FT_DWORD* count) {
    if (!list || !count) return FT_INVALID_PARAMETER;
    const QList<TFTSysfsDevice> devices = ListForLookup();
    for (int i = 0; i < devices.size(); ++i) {
        TFTDeviceListNode& n = list[i];
        B_GetDeviceInfoDetail(FT_DWORD(i), &n.flags, &n.type, &n.id, &n.locId, n.serialNumber, n.description,
                              &n.handle);
    }
    *count = FT_DWORD(devices.size());
    return FT_OK;
}

// Uses a fresh scan, not the stored list. The flag bits choose the mode: the number only, one
// entry by index (passed in arg1 as a pointer value), or all entries. The text is the description
// when FT_OPEN_BY_DESCRIPTION is set, otherwise the serial.
FT_STATUS B_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    const QList<TFTSysfsDevice> list = Scan();
    auto textOf = [flags](const TFTSysfsDevice& d) {
        return flags & FT_OPEN_BY_DESCRIPTION ? d.description : d.serial;
    };
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!arg1) return FT_INVALID_PARAMETER;
        *static_cast<FT_DWORD*>(arg1) = FT_DWORD(list.size());
        return FT_OK;
    }
    if (flags & FT_LIST_BY_INDEX) {
        const auto index = FT_DWORD(reinterpret_cast<uintptr_t>(arg1));
        if (index >= FT_DWORD(list.size())) return FT_DEVICE_NOT_FOUND;
        if (!arg2) return FT_INVALID_PARAMETER;
        if (flags & FT_OPEN_BY_LOCATION)
            *static_cast<FT_DWORD*>(arg2) = list[int(index)].locId;
        else
            CopyText(arg2, textOf(list[int(index)]), kFTDescriptionSize);
        return FT_OK;
    }
    if (flags & FT_LIST_ALL) {
        if (!arg1 || !arg2) return FT_INVALID_PARAMETER;
        auto** buffers = static_cast<char**>(arg1);
        // Stops at the end of the list or at the first null buffer pointer, whichever comes first,
        // while arg2 still receives the full device count.
        for (int i = 0; i < list.size() && buffers[i]; ++i)
            CopyText(buffers[i], textOf(list[i]), kFTDescriptionSize);
        *static_cast<FT_DWORD*>(arg2) = FT_DWORD(list.size());
        return FT_OK;
    }
    return FT_INVALID_PARAMETER;
}

// deviceNumber indexes a fresh scan, whose order matches the stored list while the devices stay
// the same.
FT_STATUS B_Open(int deviceNumber, FT_HANDLE* h) {
    const QList<TFTSysfsDevice> list = Scan();
    if (deviceNumber < 0 || deviceNumber >= list.size()) return FT_DEVICE_NOT_FOUND;
    return OpenDevice(list[deviceNumber], h);
}

// The first scanned device that matches wins. Serial and description must match exactly, case
// included, and a location is passed as the pointer's value. With none of the three flags set,
// nothing matches.
FT_STATUS B_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* h) {
    if (!arg) return FT_INVALID_PARAMETER;
    for (const TFTSysfsDevice& d : Scan()) {
        bool match = false;
        if (flags & FT_OPEN_BY_SERIAL_NUMBER)
            match = d.serial == QString::fromUtf8(static_cast<const char*>(arg));
        else if (flags & FT_OPEN_BY_DESCRIPTION)
            match = d.description == QString::fromUtf8(static_cast<const char*>(arg));
        else if (flags & FT_OPEN_BY_LOCATION)
            match = d.locId == FT_DWORD(reinterpret_cast<uintptr_t>(arg));
        if (match) return OpenDevice(d, h);
    }
    return FT_DEVICE_NOT_FOUND;
}

// The entry leaves g_ports under the lock, so no new call can find the handle. The watcher is then
// stopped without holding g_lock.
FT_STATUS B_Close(FT_HANDLE h) {
    std::shared_ptr<TPort> port;
    {
        std::lock_guard g(g_lock);
        auto it = g_ports.find(h);
        if (it == g_ports.end()) return FT_INVALID_HANDLE;
        port = std::move(it->second);
        g_ports.erase(it);
    }
    port->StopWatcher(); // the descriptor closes with the last user
    return FT_OK;
}

FT_STATUS B_GetQueueStatus(FT_HANDLE h, FT_DWORD* rxBytes) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    if (!rxBytes) return FT_INVALID_PARAMETER;
    int n = 0;
    // TIOCINQ gives the number of received bytes waiting to be read.
    if (::ioctl(port->fd, TIOCINQ, &n) != 0) return StatusFromErrno(errno);
    if (n == 0) {
        // A line that hung up has nothing queued and never will: report it.
        pollfd p{port->fd, POLLIN, 0};
        // The zero-timeout poll only tests for hang-up or error; an empty but healthy line still
        // reports 0 bytes and FT_OK.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return FT_IO_ERROR;
    }
    *rxBytes = FT_DWORD(n);
    return FT_OK;
}

// Gathers up to count bytes until the read deadline, returning FT_OK with a possibly short *read
// on timeout. With a timeout of 0 only bytes already queued are returned, and count 0 returns at
// once.
FT_STATUS B_Read(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* read) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    if (!read || (!buffer && count)) return FT_INVALID_PARAMETER;
    *read = 0;
    // The deadline covers the whole call, not each wait, so several partial arrivals cannot
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(port->readTimeoutMs);
    auto* out = static_cast<char*>(buffer);
    while (*read < count) {
        const ssize_t n = ::read(port->fd, out + *read, count - *read);
        if (n > 0) {
            *read += FT_DWORD(n);
            continue;
        }
        if (n == 0) return FT_IO_ERROR; // hang-up
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return StatusFromErrno(errno);
        short rev = 0;
        // Reaching this point means EAGAIN, with nothing queued yet. The loop waits for data and
        // stops once the deadline has passed.
        if (!WaitFd(port->fd, POLLIN, deadline, rev)) break;
    }
    return FT_OK;
}

// Works like B_Read for output: it writes until all bytes are accepted or the write deadline
// passes, returning FT_OK with a short *written on timeout.
FT_STATUS B_Write(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* written) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    if (!written || (!buffer && count)) return FT_INVALID_PARAMETER;
    *written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(port->writeTimeoutMs);
    const auto* in = static_cast<const char*>(buffer);
    while (*written < count) {
        const ssize_t n = ::write(port->fd, in + *written, count - *written);
        if (n > 0) {
            *written += FT_DWORD(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return StatusFromErrno(errno);
        short rev = 0;
        if (!WaitFd(port->fd, POLLOUT, deadline, rev)) break;
        // A hang-up or error seen while waiting to write ends the call with FT_IO_ERROR, even if
        // some bytes already went out.
        if (rev & (POLLHUP | POLLERR)) return FT_IO_ERROR;
    }
    return FT_OK;
}

FT_STATUS B_SetBaudRate(FT_HANDLE h, FT_DWORD rate) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    // Zero is refused before the line is touched.
    if (rate == 0) return FT_INVALID_BAUD_RATE;
    TKernelTermios2 t{};
    if (::ioctl(port->fd, kTCGETS2, &t) != 0) return StatusFromErrno(errno);
    // Clearing CBAUD and setting BOTHER makes the kernel use the exact rate in both speed fields,
    // so rates without a Bxxx constant work. A rate the driver refuses comes back as EINVAL and is
    // reported as an invalid baud rate.
    t.c_cflag &= ~tcflag_t(CBAUD);
    t.c_cflag |= kBOTHER;
    t.c_ispeed = t.c_ospeed = rate;
    if (::ioctl(port->fd, kTCSETS2, &t) != 0)
        return errno == EINVAL ? FT_INVALID_BAUD_RATE : StatusFromErrno(errno);
    return FT_OK;
}

// Both codes are checked before the line is read, so an invalid word length or parity leaves the
// settings unchanged. Parity 0 is none, 1 odd, 2 even, 3 mark (odd with CMSPAR) and 4 space (even
// with CMSPAR). Any stopBits other than FT_STOP_BITS_2 gives one stop bit.
FT_STATUS B_SetDataCharacteristics(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    tcflag_t size;
    switch (wordLength) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return FT_INVALID_PARAMETER;
    }
    tcflag_t par;
    switch (parity) {
    case 0:
        par = 0;
        break;
    case 1:
        par = PARENB | PARODD;
        break;
    case 2:
        par = PARENB;
        break;
    case 3:
        par = PARENB | PARODD | CMSPAR;
        break;
    case 4:
        par = PARENB | CMSPAR;
        break;
    default:
        return FT_INVALID_PARAMETER;
    }
    termios t{};
    if (::tcgetattr(port->fd, &t) != 0) return StatusFromErrno(errno);
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= size | par | (stopBits == FT_STOP_BITS_2 ? CSTOPB : 0);
    return ::tcsetattr(port->fd, TCSANOW, &t) == 0 ? FT_OK : StatusFromErrno(errno);
}

FT_STATUS B_SetFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    termios t{};
    if (::tcgetattr(port->fd, &t) != 0) return StatusFromErrno(errno);
    // Both flow controls are cleared first, so a call switches modes rather than adding to the
    // previous one, and both may be enabled together. xon and xoff are stored only with software
    // flow control.
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF);
    if (flow & FT_FLOW_RTS_CTS) t.c_cflag |= CRTSCTS;
    if (flow & FT_FLOW_XON_XOFF) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = xon;
        t.c_cc[VSTOP] = xoff;
    }
    return ::tcsetattr(port->fd, TCSANOW, &t) == 0 ? FT_OK : StatusFromErrno(errno);
}

// Only validates the handle and leaves the line as it is.
FT_STATUS B_ResetDevice(FT_HANDLE h) {
    return PortOf(h) ? FT_OK : FT_INVALID_HANDLE;
}
FT_STATUS B_SetDtr(FT_HANDLE h) {
    return ModemLines(h, TIOCMBIS, TIOCM_DTR);
}
FT_STATUS B_ClrDtr(FT_HANDLE h) {
    return ModemLines(h, TIOCMBIC, TIOCM_DTR);
}
FT_STATUS B_SetRts(FT_HANDLE h) {
    return ModemLines(h, TIOCMBIS, TIOCM_RTS);
}
FT_STATUS B_ClrRts(FT_HANDLE h) {
    return ModemLines(h, TIOCMBIC, TIOCM_RTS);
}

FT_STATUS B_GetModemStatus(FT_HANDLE h, FT_DWORD* status) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    if (!status) return FT_INVALID_PARAMETER;
    int bits = 0;
    *status = 0;
    // A line without modem lines reads as status 0 with FT_OK. Otherwise CTS maps to 0x10, DSR to
    // 0x20, RI to 0x40 and CD to 0x80, so CTS and CD high give 0x90.
    if (::ioctl(port->fd, TIOCMGET, &bits) != 0)
        return errno == ENOTTY || errno == EINVAL ? FT_OK : StatusFromErrno(errno);
    *status = (bits & TIOCM_CTS ? 0x10 : 0) | (bits & TIOCM_DSR ? 0x20 : 0) | (bits & TIOCM_RI ? 0x40 : 0) |
              (bits & TIOCM_CD ? 0x80 : 0);
    return FT_OK;
}

FT_STATUS B_SetChars(FT_HANDLE h, uint8_t, uint8_t, uint8_t, uint8_t) {
    return PortOf(h) ? FT_OK : FT_INVALID_HANDLE; // the kernel driver has no event characters
}

FT_STATUS B_Purge(FT_HANDLE h, FT_DWORD mask) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    // With neither purge bit set there is nothing to flush, and the result is FT_OK.
    const int which = (mask & FT_PURGE_RX) && (mask & FT_PURGE_TX) ? TCIOFLUSH
                      : (mask & FT_PURGE_RX)                       ? TCIFLUSH
                      : (mask & FT_PURGE_TX)                       ? TCOFLUSH
                                                                   : -1;
    if (which < 0) return FT_OK;
    return ::tcflush(port->fd, which) == 0 ? FT_OK : StatusFromErrno(errno);
}

FT_STATUS B_SetTimeouts(FT_HANDLE h, FT_DWORD readMs, FT_DWORD writeMs) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    // The new limits apply from the next B_Read or B_Write, which compute their deadlines on
    // entry.
    port->readTimeoutMs = readMs;
    port->writeTimeoutMs = writeMs;
    return FT_OK;
}

FT_STATUS B_SetEventNotification(FT_HANDLE h, FT_DWORD mask, void* event) {
    auto port = PortOf(h);
    if (!port) return FT_INVALID_HANDLE;
    // Any existing watcher stops first, so a mask without FT_EVENT_RXCHAR, or a null event, simply
    // turns notification off.
    port->StopWatcher();
    if (!(mask & FT_EVENT_RXCHAR) || !event) return FT_OK; // modem-status events are not offered
    return port->StartWatcher(static_cast<TFTEventHandle*>(event));
}

FT_STATUS B_EraseEE(FT_HANDLE h) {
    // The kernel driver gives no access to the configuration memory.
    return PortOf(h) ? FT_NOT_SUPPORTED : FT_INVALID_HANDLE;
}

// Each entry points to a B_ function. The three device-listing entries share B_ListDevices, which
// tells the modes apart by their flags.
TFTD2XXFunctions MakeTable() {
    TFTD2XXFunctions t;
    t.Write = B_Write;
    t.Open = B_Open;
    t.Close = B_Close;
    t.Read = B_Read;
    t.SetBaudRate = B_SetBaudRate;
    t.SetDataCharacteristics = B_SetDataCharacteristics;
    t.SetFlowControl = B_SetFlowControl;
    t.ResetDevice = B_ResetDevice;
    t.SetDtr = B_SetDtr;
    t.ClrDtr = B_ClrDtr;
    t.SetRts = B_SetRts;
    t.ClrRts = B_ClrRts;
    t.GetModemStatus = B_GetModemStatus;
    t.SetChars = B_SetChars;
    t.Purge = B_Purge;
    t.SetTimeouts = B_SetTimeouts;
    t.GetQueueStatus = B_GetQueueStatus;
    t.ListDevicesNumber = t.ListDevicesByIndex = t.ListDevicesAll = B_ListDevices;
    t.OpenEx = B_OpenEx;
    t.GetDeviceInfoList = B_GetDeviceInfoList;
    t.CreateDeviceInfoList = B_CreateDeviceInfoList;
    t.GetDeviceInfoDetail = B_GetDeviceInfoDetail;
    t.SetEventNotification = B_SetEventNotification;
    t.EraseEE = B_EraseEE;
    return t;
}

} // namespace

// The table is built once on first use; a function-local static is initialised only once, even
// when the first calls happen concurrently.
const TFTD2XXFunctions& FTBuiltinFunctions() {
    static const TFTD2XXFunctions table = MakeTable();
    return table;
}

// Takes effect at the next scan or open, and an empty text falls back to the environment variable
// or the default.
void FTSysfsSetRoots(const QString& usbDevices, const QString& devices) {
    std::lock_guard g(g_rootsLock);
    g_usbRootOverride = usbDevices;
    g_devRootOverride = devices;
}

QList<TFTSysfsDevice> FTSysfsScan() {
    return Scan();
}

// Scans afresh and asks DeviceAccessHint about the node of the first device with this exact serial
// and a bound tty. If there is no such device, the result is empty.
QString FTSysfsAccessHint(const QString& serial) {
    for (const TFTSysfsDevice& d : Scan())
        if (d.serial == serial && !d.ttyName.isEmpty())
            return DeviceAccessHint(DevRoot() + QLatin1Char('/') + d.ttyName);
    return {};
}
