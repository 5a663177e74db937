#pragma once
// What a stack reports to a traffic monitor: every frame it sends and
// receives, every answer that did not come and every run of bytes it dropped.
// Nobody listens unless a monitor is open; then the stack calls the observer
// on the thread that handles the bytes (the link thread, or a transport's
// own thread for data that arrives there), so an observer guards itself.

#include <QByteArray>
#include <cstdint>

struct TTrafficEvent {
    enum TKind : uint8_t {
        Sent,    // a request frame handed to the transport
        Frame,   // a valid frame received (an answer, an automatic message or another frame)
        Timeout, // no answer to the request in bytes before its time-out
        Noise,   // bytes that start no frame
        Broken,  // the start of a frame that failed validation; reason: ValidateFrame's code
    };
    TKind kind = Sent;
    uint8_t reason = 0;
    int64_t tickUs = 0; // steady clock
    QByteArray bytes;   // the frame, the dropped bytes; for a time-out the request frame
};

class ITrafficObserver {
public:
    virtual ~ITrafficObserver() = default;
    virtual void Traffic(const TTrafficEvent& event) = 0;
};

// The steady clock in microseconds, as the events carry it.
int64_t TrafficTickUs();
