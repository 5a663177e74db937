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
    // Before Start: bytes travel at the speed and frame format the program set
    // on the line, both ways. A request is answered only once all of it could
    // have arrived, and the answer's bytes come one by one at that speed.
    void SetPaced(bool on) { paced_ = on; }
    bool Paced() const { return paced_; }

    bool Start(QString* error = nullptr); // opens the pair and starts the thread
    void Stop();
    QString SlavePath() const; // after Start, e.g. /dev/pts/7

    static constexpr qsizetype kMaxOutput = 64 * 1024; // nobody reading: older bytes are dropped

private:
    void Run();
    void Queue(const QByteArray& bytes);
    qsizetype Write(qsizetype count); // up to count bytes from the front of out_; returns how many went
    void Flush();
    // Paced: writes the bytes whose last bit has arrived by now; returns the
    // microseconds until the next one is due (-1: none waiting, 0: the line is full).
    int64_t FlushPaced(int64_t nowUs, int64_t byteUs);

    TSimModule& module_;
    uint32_t lineRate_ = 0;
    bool paced_ = false;
    int master_ = -1;
    int slave_ = -1; // kept open so the master never sees a hang-up between users
    QString slavePath_;
    TSimWorker worker_;
    // Owned by the thread:
    TSimFrameSplitter splitter_;
    QByteArray out_;
    TSimDelayQueue<int> delayed_;
    // Pacing, in microseconds of the steady clock:
    int64_t inFreeUs_ = 0;    // when the last request byte read so far has fully arrived
    int64_t outStartUs_ = -1; // when the first byte of out_ began on the line; -1: line idle
    int64_t outFreeUs_ = 0;   // when the last byte written has fully arrived
    bool outBlocked_ = false; // a due byte found the terminal's buffer full
};
