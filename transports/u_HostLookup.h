#pragma once
// A host name looked up on a thread of its own, so that whoever waits for it
// keeps its own deadline: a name server that does not answer can hold
// getaddrinfo() for many seconds, and that thread is then left to finish alone.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class THostLookup {
public:
    // Turns a host name into an IPv4 address (network byte order); false when
    // there is none. Runs on the look-up's own thread.
    using TResolver = std::function<bool(const QString& host, uint32_t& address)>;
    enum TState { Pending, Resolved, Failed };

    // Starts at once. A dotted IPv4 address is taken as it is, without a
    // thread; an empty resolver means the system's (SystemResolve).
    explicit THostLookup(const QString& host, TResolver resolver = {});
    // Does not wait: a look-up still running ends on its own, its result unused.
    ~THostLookup();
    THostLookup(const THostLookup&) = delete;
    THostLookup& operator=(const THostLookup&) = delete;

    // Blocks until the look-up ends or timeoutMs passed; its state then.
    TState Wait(int timeoutMs);
    uint32_t Address() const; // once Resolved

    static bool SystemResolve(const QString& host, uint32_t& address);

private:
    struct TShared;
    std::shared_ptr<TShared> shared_;
};
