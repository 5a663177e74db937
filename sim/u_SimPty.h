#pragma once
// The simulated module behind a pseudo-terminal, for the serial transports:
// the simulator holds the master side, a program opens the slave path. The
// line is raw; frames may arrive in pieces. Automatic messages go to the line.

#include "u_SimDelayQueue.h"
#include "u_SimModule.h"
#include "u_SimWakePipe.h"
#include "u_SimWorker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class TSimPty {
public:
    explicit TSimPty(TSimModule& module);
    ~TSimPty(); // stops
    TSimPty(const TSimPty&) = delete;
    TSimPty& operator=(const TSimPty&) = delete;

    // Before Start: the module understands requests only while the program has
    // the line at this speed (0: at any speed); other bytes are garbage to it.
    void SetLineRate(uint32_t rate) { lineRate_ = rate; }
    uint32_t LineRate() const { return lineRate_; }

    bool Start(QString* error = nullptr); // opens the pair and starts the thread
    void Stop();
    QString SlavePath() const; // after Start, e.g. /dev/pts/7

    static constexpr qsizetype kMaxOutput = 64 * 1024; // nobody reading: older bytes are dropped

private:
    void Run();
    void Queue(const QByteArray& bytes);
    void Flush();

    TSimModule& module_;
    uint32_t lineRate_ = 0;
    int master_ = -1;
    int slave_ = -1; // kept open so the master never sees a hang-up between users
    QString slavePath_;
    TSimWorker worker_;
    // Owned by the thread:
    TSimFrameSplitter splitter_;
    QByteArray out_;
    TSimDelayQueue<int> delayed_;
};
