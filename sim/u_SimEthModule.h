#pragma once
// A simulated Ethernet module: its configuration records answered on a UDP
// port (30718 by default), and its data channel (TCP server or UDP, serving
// the Tessel module) where the records say. Records written take effect as on
// a module: a changed unit_ip moves the configuration socket and the data
// channel to that address (when it is one of this host's), a changed unit_port
// moves the data channel, a changed mode takes the module off the network for
// restartMs and brings the data channel back in the new mode (none for TCP
// client and WEB). Bound to a wildcard address it also hears broadcasts.

#include "u_SimEndpoint.h"
#include "u_SimEthRecords.h"
#include "u_SimModule.h"
#include "u_SimWakePipe.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TSimTcpServer;
class TSimUdpServer;

class TSimEthModule {
public:
    static constexpr uint16_t kConfigPort = 30718;

    // cfg: an IPv4 host (0.0.0.0 for any) and port (0: any free port).
    TSimEthModule(TSimModule& module, const TSimEndpoint& cfg, const TSimEthOptions& options);
    ~TSimEthModule(); // stops
    TSimEthModule(const TSimEthModule&) = delete;
    TSimEthModule& operator=(const TSimEthModule&) = delete;

    // Binds the configuration socket, starts the data channel and the thread.
    bool Start(QString* error = nullptr);
    void Stop();

    // Hears one line for every change of channel ("listening tcp HOST:PORT",
    // "restarting", "cannot ..."), on the module's thread. Set before Start.
    void SetReporter(std::function<void(const QString&)> reporter) { reporter_ = std::move(reporter); }

    TSimEndpoint ConfigEndpoint() const;
    // The data channel's endpoint; port 0 when there is none (restarting, or a mode without one).
    TSimEndpoint DataEndpoint() const;
    bool DataIsUdp() const;
    bool Restarting() const;
    // A copy of the records as they are now.
    TSimEthRecords Records() const;

private:
    void Run();
    void Receive();
    void Apply();                         // the records' settings after a set batch
    void StartData(bool initial = false); // by the records; reports
    void StopData();
    int BindConfig(const QString& host, QString& why) const;
    void Report(const QString& line);

    TSimModule& module_;
    TSimEndpoint cfgRequested_;
    TSimEthOptions options_;
    TSimWakePipe wake_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::function<void(const QString&)> reporter_;
    bool wildcard_ = false;

    mutable std::mutex lock_; // guards what the accessors read
    TSimEndpoint cfg_;
    TSimEndpoint data_;
    bool dataUdp_ = false;
    bool restarting_ = false;
    std::unique_ptr<TSimEthRecords> records_;

    // Owned by the thread (and by Start/Stop while it does not run):
    int fd_ = -1;
    int retired_ = -1; // the configuration socket just left, closed after its last answer
    int64_t restartUntil_ = 0;
    std::unique_ptr<TSimTcpServer> tcp_;
    std::unique_ptr<TSimUdpServer> udp_;
    QByteArray appliedIp_;
    uint16_t appliedPort_ = 0;
    uint8_t appliedMode_ = 0;
};
