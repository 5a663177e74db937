#pragma once
// The serial port engine: the component the program uses (TAfComPort and its
// bases), the descriptor-level engine (TAfComPortCore) with its event and write
// threads, and the errors they raise.

#include "u_Errors.h"
#include "u_Eventer.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

enum TAfBaudrate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000,
    brUser
};
enum TAfDatabits : int { db4, db5, db6, db7, db8 };
enum TAfParity { paNone, paOdd, paEven, paMark, paSpace };
enum TAfStopbits { sbOne, sbOneAndHalf, sbTwo };
enum TAfFlowControl { fwNone, fwXOnXOff, fwRtsCts, fwDtrDsr };
enum TAfComOption { coParityCheck, coDsrSensitivity, coIgnoreXOff, coErrorChar, coStripNull };
using TAfComOptions = uint32_t; // bit (1 << TAfComOption) per option
constexpr TAfComOptions AfOption(TAfComOption o) {
    return 1u << o;
}

// ceDeviceLost: the device went away under an open port (hang-up); the
// component closes the port on the user-interface thread.
enum TAfCoreEvent { ceOutFree, ceLineEvent, ceNeedReadData, ceException, ceDeviceLost };
enum class TAfThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Baud rates of TAfBaudrate, brUser excluded.
extern const uint32_t kAfBaudRates[15];

// Line event mask bits, modem status bits, line error flags, line switching codes.
constexpr uint32_t kAfEvRxChar = 0x0001, kAfEvCts = 0x0008, kAfEvDsr = 0x0010, kAfEvRlsd = 0x0020,
                   kAfEvErr = 0x0080, kAfEvRing = 0x0100;
constexpr uint32_t kAfEventMask = 0x01B9;
constexpr uint32_t kAfMsCtsOn = 0x10, kAfMsDsrOn = 0x20, kAfMsRingOn = 0x40, kAfMsRlsdOn = 0x80;
constexpr uint32_t kAfCeRxOver = 0x01, kAfCeOverrun = 0x02, kAfCeRxParity = 0x04, kAfCeFrame = 0x08,
                   kAfCeBreak = 0x10;
constexpr uint32_t kAfSetRts = 3, kAfClrRts = 4, kAfSetDtr = 5, kAfClrDtr = 6;

// Device-control block: the line settings as one 28-byte image.
struct TAfDCB {
    uint32_t DCBlength = 0;
    uint32_t BaudRate = 0;
    uint32_t Flags = 0;
    uint16_t wReserved = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    uint16_t wReserved1 = 0;
};
static_assert(sizeof(TAfDCB) == 28);

// Flag bits of TAfDCB::Flags.
constexpr uint32_t kDcbBinary = 0x1, kDcbParity = 0x2, kDcbOutxCtsFlow = 0x4, kDcbOutxDsrFlow = 0x8,
                   kDcbDtrEnable = 0x10, kDcbDtrHandshake = 0x20, kDcbDtrMask = 0x30,
                   kDcbDsrSensitivity = 0x40, kDcbTXContinueOnXoff = 0x80, kDcbOutX = 0x100, kDcbInX = 0x200,
                   kDcbErrorChar = 0x400, kDcbNull = 0x800, kDcbRtsEnable = 0x1000, kDcbRtsHandshake = 0x2000,
                   kDcbRtsMask = 0x3000;

struct TAfComStat {
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

class EAfComPortError : public ERalvoError {
public:
    using ERalvoError::ERalvoError;
};
class EAfComPortCoreError : public EAfComPortError {
public:
    using EAfComPortError::EAfComPortError;
    EAfComPortCoreError(const QString& text, const QString& accessHint)
        : EAfComPortError(text), accessHint_(accessHint) {}
    // How to get access when the account may not open the device; else empty.
    const QString& AccessHint() const { return accessHint_; }

private:
    QString accessHint_;
};

// --- the descriptor-level engine -----------------------------------------

// How the engine raises and drops the modem output lines (DTR, RTS) of an open
// port. The default switches the device's lines; a test may put an observer in
// between, as pseudo-terminals have no such lines to look at.
class TAfModemLines {
public:
    virtual ~TAfModemLines() = default;
    // function: kAfSetRts, kAfClrRts, kAfSetDtr or kAfClrDtr. False when the
    // device refused; a device without the line (pseudo-terminal) is no refusal.
    virtual bool Switch(int fd, uint32_t function);
};

class TAfComPortCore {
public:
    using TCoreEventHandler = TMethodPtr<TAfComPortCore*, TAfCoreEvent, uint32_t>;

    TAfComPortCore();
    ~TAfComPortCore();
    TAfComPortCore(const TAfComPortCore&) = delete;
    TAfComPortCore& operator=(const TAfComPortCore&) = delete;

    // Both throw EAfComPortCoreError; the port stays closed then. A port opened
    // again under the same name goes to the device its stable name (by-id link)
    // named at the last open: a converter plugged in again may get another node.
    void OpenNumber(int number);
    void OpenDevice(const QString& path); // a device given by its path
    void ClosePort();

    // Written at once when nothing waits in the ring and the line takes it, else
    // queued for the write thread. False when not active or refused (more than
    // the ring has free).
    bool SendBuffer(const char* buffer, int size);
    int ReceiveBuffer(char* buffer, int size); // -1 when not active
    TAfComStat QueryStatus();
    int InputCount(); // QueryStatus().cbInQue alone, the one the hot path needs
    uint32_t TakeErrors();
    uint32_t ModemLines();
    bool SwitchLine(uint32_t function); // false when not active
    void ClearInput();
    bool ClearOutput(); // false when the write thread did not acknowledge in time
    int OutputFree();
    bool ApplyDCB(const TAfDCB& dcb); // false when an open port refused it
    TAfDCB DCB() const;

    // Blocks until input is readable, the port closes or timeoutMs passed;
    // true when bytes are waiting.
    bool WaitReadable(int timeoutMs);
    // Who switches the modem lines from now on (null: the device itself).
    void SetModemLines(std::shared_ptr<TAfModemLines> lines);
    // Whether an emptied output raises ceOutFree (default true); off spares the
    // event thread a wake-up after every write nobody listens for.
    void SetReportOutFree(bool on);

    void SetInQueueSize(int size);
    void SetOutQueueSize(int size);
    void SetEventThreadPriority(TAfThreadPriority p);
    void SetWriteThreadPriority(TAfThreadPriority p);
    void SetDirectWrite(bool on);
    void SetOnCoreEvent(const TCoreEventHandler& handler);

    bool Active() const;
    bool Opened() const;
    int ComNumber() const;
    QString DeviceName() const;    // the path that was opened
    QString ExceptionText() const; // the error carried by the last ceException

    struct TImpl;

private:
    std::unique_ptr<TImpl> d_;
};

// --- the component --------------------------------------------------------

class TAfCustomSerialPort;
using TAfNotifyEvent = TMethodPtr<TAfCustomSerialPort*>;
using TAfCPTCoreEvent = TMethodPtr<TAfCustomSerialPort*, TAfCoreEvent, uint32_t>;
using TAfCPTDataReceivedEvent = TMethodPtr<TAfCustomSerialPort*, int>;
using TAfCPTErrorEvent = TMethodPtr<TAfCustomSerialPort*, uint32_t>;

class TAfDataDispConnComponent {
public:
    virtual ~TAfDataDispConnComponent() = default;
    QString Name; // appears in the component's error texts

protected:
    TAfDataDispConnComponent() = default;
};

// What every serial device component offers; the COM port is its one kind here.
class TAfCustomSerialPort : public TAfDataDispConnComponent {
public:
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual bool Active() const = 0;
    virtual void SendBuffer(const char* buffer, int size) = 0;
    void SendText(const QByteArray& text);
    virtual void ReceiveText(QByteArray& text) = 0;
    virtual int InputCount() = 0;
    virtual int OutputFree() = 0;
    // Raises EAfComPortError "<message> - <name> ".
    [[noreturn]] void ReportError(const QString& message) const;

    TAfCPTDataReceivedEvent OnDataRecived;
    TAfCPTErrorEvent OnLineError;
    TAfCPTCoreEvent OnNonSyncEvent; // runs on the event thread
    TAfNotifyEvent OnOutBufFree;
    TAfNotifyEvent OnPortClose;
    TAfNotifyEvent OnPortOpen;
    TAfCPTCoreEvent OnSyncEvent;
};

class TAfCustomComPort : public TAfCustomSerialPort {
public:
    TAfCustomComPort();
    ~TAfCustomComPort() override;

    void Open() override;
    void Close() override;
    bool Active() const override;
    void SendBuffer(const char* buffer, int size) override;
    void ReceiveText(QByteArray& text) override;
    int InputCount() override;
    int OutputFree() override;
    void ClearInput();
    void ClearOutput();
    bool ShowPortDialog();

    bool CTS();
    bool DSR();
    bool RING();
    bool RLSD();
    uint32_t ModemStatus();

    TAfBaudrate BaudRate() const { return baudRate_; }
    void SetBaudRate(TAfBaudrate v);
    uint32_t UserBaudRate() const { return userBaudRate_; }
    void SetUserBaudRate(uint32_t v);
    uint16_t ComNumber() const { return comNumber_; }
    void SetComNumber(uint16_t v);
    // A device opened by its path instead of a COM number (empty: by number).
    QString DevicePath() const { return devicePath_; }
    void SetDevicePath(const QString& path);
    // "COM<n>", or the device path.
    QString PortName() const;
    TAfDatabits Databits() const { return databits_; }
    void SetDatabits(TAfDatabits v);
    TAfParity Parity() const { return parity_; }
    void SetParity(TAfParity v);
    TAfStopbits Stopbits() const { return stopbits_; }
    void SetStopbits(TAfStopbits v);
    TAfFlowControl FlowControl() const { return flowControl_; }
    void SetFlowControl(TAfFlowControl v);
    TAfComOptions Options() const { return options_; }
    void SetOptions(TAfComOptions v);
    bool DTR() const { return dtr_; }
    void SetDTR(bool v);
    bool RTS() const { return rts_; }
    void SetRTS(bool v);
    char XOnChar() const { return xonChar_; }
    void SetXOnChar(char v);
    char XOffChar() const { return xoffChar_; }
    void SetXOffChar(char v);
    uint16_t XOnLim() const { return xonLim_; }
    void SetXOnLim(uint16_t v);
    uint16_t XOffLim() const { return xoffLim_; }
    void SetXOffLim(uint16_t v);
    int InBufSize() const { return inBufSize_; }
    void SetInBufSize(int v);
    int OutBufSize() const { return outBufSize_; }
    void SetOutBufSize(int v);
    TAfThreadPriority EventThreadPriority() const { return eventPriority_; }
    void SetEventThreadPriority(TAfThreadPriority p);
    TAfThreadPriority WriteThreadPriority() const { return writePriority_; }
    void SetWriteThreadPriority(TAfThreadPriority p);
    bool AutoOpen = false;

    // The line settings as a device-control block, and taking one over.
    const TAfDCB& DCB() const { return dcb_; }
    void SetDCB(const TAfDCB& dcb);
    TAfComPortCore& Core() { return *core_; }

    // Told when the component goes away, so that controls linked to it drop the link.
    TEventer<TAfCustomComPort*> FreeNotifications;

    TAfNotifyEvent OnCTSChanged;
    TAfNotifyEvent OnDSRChanged;
    TAfNotifyEvent OnRINGDetected;
    TAfNotifyEvent OnRLSDChanged;

protected:
    void UpdateDCB();
    // The block from the properties, without putting it into force.
    void BuildDCB();
    void UpdateXOnXOffLimits();

private:
    void CoreEvent(TAfComPortCore* sender, TAfCoreEvent kind, uint32_t data);
    void SyncEvent(int index);
    void Reopen(const std::function<void()>& change);

    std::unique_ptr<TAfComPortCore> core_;
    uint32_t dispatchId_ = 0;
    std::atomic<bool> closing_{false}; // events and reads are dropped while set
    std::atomic<bool> destroying_{false};
    std::mutex eventLock_; // guards the event handed to the user-interface thread
    TAfCoreEvent pendingKind_ = ceOutFree;
    uint32_t pendingData_ = 0;
    std::recursive_mutex lock_; // guards open and close against each other

    TAfDCB dcb_;
    TAfBaudrate baudRate_ = br115200;
    uint32_t userBaudRate_ = 0;
    uint16_t comNumber_ = 0;
    QString devicePath_;
    TAfDatabits databits_ = db8;
    TAfParity parity_ = paNone;
    TAfStopbits stopbits_ = sbOne;
    TAfFlowControl flowControl_ = fwNone;
    TAfComOptions options_ = 0;
    bool dtr_ = true;
    bool rts_ = true;
    char xonChar_ = 17;
    char xoffChar_ = 19;
    uint16_t xonLim_ = 0;
    uint16_t xoffLim_ = 0;
    int inBufSize_ = 4096;
    int outBufSize_ = 2048;
    TAfThreadPriority eventPriority_ = TAfThreadPriority::tpNormal;
    TAfThreadPriority writePriority_ = TAfThreadPriority::tpHighest;
};

class TAfComPort : public TAfCustomComPort {
public:
    TAfComPort() = default;
};

// --- device names on this system -------------------------------------------

// The per-user port map: symbolic links comN (lower case) naming the device of COMN.
QString AfPortMapFolder();
// The device of COMn: the port map's link when there is one, else /dev/ttyS(n-1).
QString AfComDeviceName(int number);
// The folder of the system's stable serial names, /dev/serial/by-id (the
// environment variable RALVO_SERIAL_BY_ID names another one, for tests).
QString AfSerialByIdFolder();
// The link in that folder that names the device at path now; empty when none does.
QString AfSerialByIdLink(const QString& path);
// 1 present and free, 0 present but in use, 2 absent.
int AfProbePort(const QString& device);
// The terminal settings for a device-control block, on top of t; false when
// the block asks for something a tty cannot do.
bool AfTermiosFromDCB(const TAfDCB& dcb, struct termios& t);
// Line speed of an open tty through the kernel's arbitrary-rate interface.
bool AfSetLineRate(int fd, uint32_t rate);
uint32_t AfGetLineRate(int fd);
