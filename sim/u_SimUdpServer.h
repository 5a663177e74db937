#pragma once
// The simulated module on a UDP port: each datagram holds a request, the
// answer goes back to the datagram's sender. Automatic messages go to the
// last sender of a request.

#include "u_SimDelayQueue.h"
#include "u_SimEndpoint.h"
#include "u_SimModule.h"
#include "u_SimWakePipe.h"
#include "u_SimWorker.h"

#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>

class TSimUdpServer {
public:
    TSimUdpServer(TSimModule& module, const TSimEndpoint& endpoint);
    ~TSimUdpServer(); // stops
    TSimUdpServer(const TSimUdpServer&) = delete;
    TSimUdpServer& operator=(const TSimUdpServer&) = delete;

    bool Start(QString* error = nullptr);
    void Stop();
    TSimEndpoint Endpoint() const; // after Start: the real port

private:
    struct TPeer {
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    void Run();
    void Receive(int64_t now);
    void SendTo(const TPeer& peer, const QByteArray& bytes);

    TSimModule& module_;
    TSimEndpoint endpoint_;
    int fd_ = -1;
    TSimWorker worker_;
    // Owned by the thread:
    TPeer lastSender_;
    TSimDelayQueue<TPeer> delayed_;
};
