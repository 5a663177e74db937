#include "u_FTDIDevice.h"

#include "u_FTDISysfs.h"
#include "u_TransportDialogs.h"

#include <QLoggingCategory>

#include <pthread.h>
#include <time.h>

#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {
constexpr std::chrono::milliseconds kPollSlice{10};
constexpr long kWaitLimitNs = 100'000'000; // the reader's wait for its event
constexpr long kStopGraceNs = 250'000'000; // how long a close waits for a busy reader
// The user's message box where there is one, else the log.
void ShowMessage(const QString& text) {
    if (const auto show = TransportDialogs().showMessage)
        show(text);
    else
        qCWarning(lcLink) << "FTDI:" << text;
}
std::atomic<TFTDIMessageHandler> g_messageHandler{&ShowMessage};
} // namespace

TFTDIMessageHandler SetFTDIMessageHandler(TFTDIMessageHandler handler) {
    return g_messageHandler.exchange(handler ? handler : &ShowMessage);
}

// The reader thread: waits for the library's receive event and tells the
// device. Stopping wakes it through the same event, so it ends at once.
class TFTDIDevicecore {
public:
    TFTDIDevicecore(IFTDISerialPortInterface* device, FT_HANDLE handle, FT_STATUS& notifyStatus)
        : device_(device) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&event_.cond, &attr);
        pthread_condattr_destroy(&attr);
        pthread_mutex_init(&event_.mutex, nullptr);
        event_.signalled = 0;
        notifyStatus =
            FTD2XXCall::SetEventNotification(handle, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, &event_);
    }

    ~TFTDIDevicecore() {
        if (thread_.joinable()) thread_.detach(); // not reached: Stop() always runs first
        pthread_cond_destroy(&event_.cond);
        pthread_mutex_destroy(&event_.mutex);
    }

    static void Start(const std::shared_ptr<TFTDIDevicecore>& self) {
        self->thread_ = std::thread([self] { self->Run(); });
    }

    // Ends the thread and waits for it. A reader inside a notification gets a
    // short while to come out: its listener may wait for a lock our caller
    // holds, or be our caller. If it does not, it is left to end by itself,
    // keeping what it uses alive.
    void Stop() {
        if (!thread_.joinable()) return;
        pthread_mutex_lock(&event_.mutex);
        stop_ = true;
        pthread_cond_broadcast(&event_.cond);
        bool ended = !notifying_;
        if (!ended && std::this_thread::get_id() != thread_.get_id()) {
            const timespec until = MonotonicIn(kStopGraceNs);
            while (!finished_ && pthread_cond_timedwait(&event_.cond, &event_.mutex, &until) == 0) {
            }
            ended = finished_;
        }
        pthread_mutex_unlock(&event_.mutex);
        if (ended)
            thread_.join();
        else
            thread_.detach();
    }

private:
    void Run() {
        pthread_mutex_lock(&event_.mutex);
        while (!stop_) {
            if (!event_.signalled) {
                const timespec until =
                    MonotonicIn(kWaitLimitNs); // the limit only lets a stop request through
                const int rc = pthread_cond_timedwait(&event_.cond, &event_.mutex, &until);
                if (stop_) break;
                // A wake-up without the flag counts as an event: a library may only signal the condition.
                if (rc != 0 && !event_.signalled) continue;
            }
            event_.signalled = 0;
            notifying_ = true;
            pthread_mutex_unlock(&event_.mutex);
            device_->NotifyDataReceived();
            pthread_mutex_lock(&event_.mutex);
            notifying_ = false;
        }
        finished_ = true;
        pthread_cond_broadcast(&event_.cond);
        pthread_mutex_unlock(&event_.mutex);
    }

    static timespec MonotonicIn(long ns) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_nsec += ns;
        t.tv_sec += t.tv_nsec / 1'000'000'000;
        t.tv_nsec %= 1'000'000'000;
        return t;
    }

    IFTDISerialPortInterfacePtr device_; // keeps an open device alive until it is closed
    TFTEventHandle event_{};
    bool stop_ = false;      // guarded by event_.mutex
    bool notifying_ = false; // guarded by event_.mutex
    bool finished_ = false;  // guarded by event_.mutex
    std::thread thread_;
};

TFTDIDevice::TFTDIDevice(int index, const QString& name) {
    deviceIndex_ = index;
    GetFTDeviceSerialNo();
    name_ = name;
}

TFTDIDevice::~TFTDIDevice() = default;

void TFTDIDevice::GetFTDeviceSerialNo() {
    FT_DWORD count = 0;
    FT_STATUS s = FTD2XXCall::CreateDeviceInfoList(&count);
    if (s != FT_OK) {
        HandleError(s, "FT_CreateDeviceInfoList");
        return;
    }
    char serial[256] = {};
    char description[256] = {};
    s = FTD2XXCall::GetDeviceInfoDetail(FT_DWORD(deviceIndex_), nullptr, nullptr, nullptr, nullptr, serial,
                                        description, nullptr);
    if (s != FT_OK) {
        HandleError(s, "FT_GetDeviceInfoDetail");
        return;
    }
    serial[255] = description[255] = 0;
    serialNumber_ = QString::fromUtf8(serial);
    description_ = QString::fromUtf8(description);
}

void TFTDIDevice::SetActive(bool value) {
    if (value == GetActive()) return;
    if (value)
        Open();
    else
        Close(false);
}

void TFTDIDevice::HandleError(FT_STATUS status, const char* step) {
    qCDebug(lcLink) << "FTDI" << serialNumber_ << step << "failed, status" << status;
    if (status != FT_IO_ERROR) return;
    {
        std::lock_guard g(lock_);
        if (closing_ || !handle_) return;
    }
    Close(false);
}

bool TFTDIDevice::Open() {
    FT_HANDLE h = nullptr;
    {
        std::lock_guard g(lock_);
        if (handle_ || serialNumber_.isEmpty()) return false;
        QByteArray serial = serialNumber_.toUtf8();
        const FT_STATUS s = FTD2XXCall::OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &h);
        if (s != FT_OK || !h) {
            HandleError(s, "FT_OpenEx");
            openProblem_ = s == FT_DEVICE_NOT_OPENED ? FTSysfsAccessHint(serialNumber_) : QString();
            return false;
        }
        openProblem_.clear();
        handle_ = h;
    }
    FT_STATUS notifyStatus = FT_OK;
    {
        std::lock_guard g(lock_);
        if (!reader_ && handle_ == h) {
            reader_ = std::make_shared<TFTDIDevicecore>(this, h, notifyStatus);
            TFTDIDevicecore::Start(reader_);
        }
    }
    // The device stays open; data then arrives only when the consumer polls.
    eventsWork_ = notifyStatus == FT_OK;
    if (notifyStatus != FT_OK) g_messageHandler.load()(QString::number(notifyStatus));
    SetBaudRate(baudRate_);
    if (!GetActive()) return false; // an I/O error while setting it up closed it again
    DoOpened();
    return true;
}

bool TFTDIDevice::Close(bool force) {
    IFTDISerialPortInterfacePtr keep(this); // the reader's reference may be the last one
    std::shared_ptr<TFTDIDevicecore> reader;
    FT_STATUS s = FT_OK;
    {
        std::lock_guard g(lock_);
        if (!handle_ || closing_) return !handle_;
        closing_ = true;
        s = FTD2XXCall::Close(handle_);
        if (s != FT_OK) HandleError(s, "FT_Close");
        closing_ = false;
        // After an I/O error the handle is of no more use; keeping it would leave the link half-open.
        if (s != FT_OK && !force && s != FT_IO_ERROR) return false;
        handle_ = nullptr;
        reader = std::move(reader_);
    }
    if (reader) reader->Stop();
    reader.reset();
    {
        std::lock_guard g(arrivalLock_);
        ++arrivals_;
    }
    arrivalCv_.notify_all(); // a waiter sees the closed link at once
    DoClosed();
    return s == FT_OK;
}

int TFTDIDevice::Write(const QByteArray& data) {
    std::lock_guard g(lock_);
    if (!handle_) return 0;
    LogSent(data);
    FT_DWORD written = 0;
    // The library only reads the buffer.
    const FT_STATUS s =
        FTD2XXCall::Write(handle_, const_cast<char*>(data.constData()), FT_DWORD(data.size()), &written);
    if (s != FT_OK) {
        HandleError(s, "FT_Write");
        return -int(written);
    }
    return int(written);
}

void TFTDIDevice::Read(QByteArray& data) {
    std::lock_guard g(lock_);
    data.clear();
    const FT_HANDLE h = handle_;
    if (!h) return;
    FT_DWORD count = 0;
    FT_STATUS s = FTD2XXCall::GetQueueStatus(h, &count);
    if (s != FT_OK) {
        HandleError(s, "FT_GetQueueStatus");
    } else if (count > 0) {
        data.resize(qsizetype(count));
        FT_DWORD got = 0;
        s = FTD2XXCall::Read(h, data.data(), count, &got);
        data.resize(qsizetype(std::min(got, count)));
        if (s != FT_OK) HandleError(s, "FT_Read");
    }
    if (!data.isEmpty()) LogReceived(data);
}

int TFTDIDevice::InCount() {
    std::lock_guard g(lock_);
    if (!handle_) return 0;
    FT_DWORD count = 0;
    const FT_STATUS s = FTD2XXCall::GetQueueStatus(handle_, &count);
    if (s != FT_OK) {
        HandleError(s, "FT_GetQueueStatus");
        return 0;
    }
    return int(count);
}

bool TFTDIDevice::WaitForData(int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard g(arrivalLock_);
            seen = arrivals_;
        }
        // Taken before the check, so an event between the check and the wait is not lost.
        if (InCount() > 0) return true;
        if (!GetActive()) return false;
        // Nothing wakes us without a receive event, nor while the reader is held up in a
        // listener (which may be waiting for the lock our caller holds): look again in short slices.
        const bool slices = !eventsWork_ || readerBusy_;
        const auto until =
            slices ? std::min(deadline, std::chrono::steady_clock::now() + kPollSlice) : deadline;
        std::unique_lock l(arrivalLock_);
        if (!arrivalCv_.wait_until(l, until, [&] { return arrivals_ != seen; }) && until == deadline)
            return false;
    }
}

void TFTDIDevice::NotifyDataReceived() {
    readerBusy_ = true; // set before the wake-up below, so a waiter sees it
    {
        std::lock_guard g(arrivalLock_);
        ++arrivals_;
    }
    // Wake a waiting transaction first: the listeners below may wait for its lock.
    arrivalCv_.notify_all();
    SignalDataArrived();
    DoDataReceived();
    readerBusy_ = false;
}

void TFTDIDevice::SetEnabled(bool enabled) {
    TCommunicationInterface::SetEnabled(enabled);
    Close(true);
}

bool TFTDIDevice::Setup() {
    uint32_t rate = baudRate_;
    const auto edit = TransportDialogs().editFtdiRate;
    if (!edit || !edit(description_, rate)) return false;
    if (rate != baudRate_) SetBaudRate(rate);
    DoParamsChanged();
    return true;
}

void TFTDIDevice::SetBaudRate(uint32_t rate) {
    ApplyByteTimeForRate(rate);
    {
        std::lock_guard g(lock_);
        FT_STATUS s = FT_OK;
        if (handle_) s = FTD2XXCall::SetBaudRate(handle_, rate);
        if (s == FT_OK)
            baudRate_ = rate;
        else
            HandleError(s, "FT_SetBaudRate");
    }
    DoParamsChanged();
}

void TFTDIDevice::SetDataBits(uint8_t bits) {
    {
        std::lock_guard g(lock_);
        const uint8_t previous = dataBits_;
        dataBits_ = bits;
        const FT_STATUS s = FTD2XXCall::SetDataCharacteristics(handle_, bits, stopBits_, parity_);
        if (s != FT_OK) {
            dataBits_ = previous;
            HandleError(s, "FT_SetDataCharacteristics");
        }
    }
    DoParamsChanged();
}

void TFTDIDevice::SetDTR(bool value) {
    std::lock_guard g(lock_);
    const FT_STATUS s = value ? FTD2XXCall::SetDtr(handle_) : FTD2XXCall::ClrDtr(handle_);
    if (s == FT_OK)
        dtr_ = value;
    else
        HandleError(s, value ? "FT_SetDtr" : "FT_ClrDtr");
}

void TFTDIDevice::SetRTS(bool value) {
    std::lock_guard g(lock_);
    const FT_STATUS s = value ? FTD2XXCall::SetRts(handle_) : FTD2XXCall::ClrRts(handle_);
    if (s == FT_OK)
        rts_ = value;
    else
        HandleError(s, value ? "FT_SetRts" : "FT_ClrRts");
}

void TFTDIDevice::ClearInput() {
    std::lock_guard g(lock_);
    const FT_STATUS s = FTD2XXCall::Purge(handle_, FT_PURGE_RX);
    if (s != FT_OK) HandleError(s, "FT_Purge");
}

void TFTDIDevice::ClearOutput() {
    std::lock_guard g(lock_);
    const FT_STATUS s = FTD2XXCall::Purge(handle_, FT_PURGE_TX);
    if (s != FT_OK) HandleError(s, "FT_Purge");
}

bool TFTDIDevice::EraseEEPROM() {
    std::lock_guard g(lock_);
    const FT_STATUS s = FTD2XXCall::EraseEE(handle_);
    if (s != FT_OK) HandleError(s, "FT_EraseEE");
    return s == FT_OK;
}
