#pragma once
// Work that waits for the outside world (a module, a name server, a helper
// program), run on a thread of its own while the calling thread goes on with
// its events in a local loop, so that a window keeps painting and taking clicks.
// The caller sees a plain blocking call; errors of the work are raised there.
// Whatever the work touches belongs to it until it returns: the caller must not
// start anything meanwhile that uses the same objects.

#include <QEventLoop>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

template <class F> auto RunOffThread(F&& work) -> decltype(work()) {
    using R = decltype(work());
    std::optional<R> result;
    std::exception_ptr error;
    QEventLoop loop;
    std::thread worker([&] {
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        // Queued behind everything the work posted to the caller's thread.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
