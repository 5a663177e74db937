/*
 * Starts each look-up in the constructor. Dotted IPv4 text finishes at once; anything else runs
 * the resolver on a detached thread that reports through Finish on the shared state. Wait blocks
 * on the condition variable until the state leaves Pending or the time-out passes. The thread
 * holds its own shared_ptr, so the state outlives an early-destroyed THostLookup.
 */
#include "u_HostLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

// Shared by the waiter and the look-up's thread, so that the thread may
// outlive the THostLookup that started it.
struct THostLookup::TShared {
    std::mutex lock; // guards state and address
    std::condition_variable done;
    TState state = Pending;
    uint32_t address = 0;

    // Stores the outcome under the lock and notifies only after releasing it; a failure still
    // stores the address it was given, so Address means something only once Resolved.
    void Finish(bool ok, uint32_t a) {
        {
            std::lock_guard g(lock);
            state = ok ? Resolved : Failed;
            address = a;
        }
        done.notify_all();
    }
};

THostLookup::THostLookup(const QString& host, TResolver resolver) : shared_(std::make_shared<TShared>()) {
    const QString name = host.trimmed();
    in_addr dotted{};
    // Trimmed text that parses as a dotted IPv4 address is Resolved before the constructor
    // returns, so Wait then returns at once.
    if (inet_pton(AF_INET, name.toLatin1().constData(), &dotted) == 1) {
        shared_->Finish(true, dotted.s_addr);
        return;
    }
    if (!resolver) resolver = &THostLookup::SystemResolve;
    try {
        // The lambda owns copies of the shared pointer, the trimmed name and the resolver, so
        // nothing it uses belongs to the object that may be destroyed first.
        std::thread([shared = shared_, name, resolver = std::move(resolver)] {
            uint32_t a = 0;
            const bool ok = resolver(name, a);
            shared->Finish(ok, a);
        }).detach();
    } catch (const std::system_error&) {
        shared_->Finish(false, 0); // no thread to be had: as if the name were unknown
    }
}

THostLookup::~THostLookup() = default;

THostLookup::TState THostLookup::Wait(int timeoutMs) {
    std::unique_lock l(shared_->lock);
    // A negative time-out counts as zero, one check without blocking; the predicate also catches a
    // Finish that ran before Wait was called.
    shared_->done.wait_for(l, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                           [this] { return shared_->state != Pending; });
    return shared_->state;
}

uint32_t THostLookup::Address() const {
    std::lock_guard g(shared_->lock);
    return shared_->address;
}

bool THostLookup::SystemResolve(const QString& host, uint32_t& address) {
    const QByteArray h = host.toLocal8Bit();
    if (h.isEmpty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the first entry of the list is used; the hints keep it to IPv4 stream entries.
    if (getaddrinfo(h.constData(), nullptr, &hints, &res) != 0 || !res) return false;
    address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}
