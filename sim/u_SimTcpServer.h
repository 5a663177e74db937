#pragma once
// The simulated module on a TCP port: any number of clients, frames split or
// joined in any way, one poll() thread. Answers are delayed by the module's
// latency in a timed queue, so a slow answer never holds up another client.
// Automatic messages go to every connected client.

#include "u_SimDelayQueue.h"
#include "u_SimEndpoint.h"
#include "u_SimModule.h"
#include "u_SimWakePipe.h"
#include "u_SimWorker.h"

#include <atomic>
#include <map>
#include <memory>
#include <thread>

class TSimTcpServer {
public:
    TSimTcpServer(TSimModule& module, const TSimEndpoint& endpoint);
    ~TSimTcpServer(); // stops
    TSimTcpServer(const TSimTcpServer&) = delete;
    TSimTcpServer& operator=(const TSimTcpServer&) = delete;

    bool Start(QString* error = nullptr); // binds, listens and starts the thread
    void Stop();                          // closes every connection; returns after the thread ended
    TSimEndpoint Endpoint() const;        // after Start: the real port
    int ClientCount() const;

    static constexpr int kMaxClients = 256; // a newcomer beyond this replaces the longest idle client
    static constexpr qsizetype kMaxOutput = 1024 * 1024; // a client that reads nothing is dropped

private:
    struct TClient {
        int fd = -1;
        TSimFrameSplitter splitter;
        QByteArray out;
        qsizetype outPos = 0;
        int64_t lastActive = 0;
        bool dead = false;
    };
    void Run();
    void Accept(int64_t now);
    void Read(uint64_t id, TClient& c, int64_t now);
    void Queue(TClient& c, const QByteArray& bytes);
    void Flush(TClient& c);

    TSimModule& module_;
    TSimEndpoint endpoint_;
    int listenFd_ = -1;
    TSimWorker worker_;
    std::atomic<int> clientCount_{0};
    // Owned by the thread:
    std::map<uint64_t, TClient> clients_;
    uint64_t nextId_ = 1;
    int64_t acceptPausedUntil_ = 0; // out of descriptors: let the backlog wait instead of spinning
    TSimDelayQueue<uint64_t> delayed_;
};
