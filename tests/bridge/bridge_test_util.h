/*
 * Gives the bridge tests real collaborators on loopback. TBroker writes a config file and runs
 * mosquitto as a child process. TSubscriber connects to that broker through libmosquitto and
 * records each topic's last payload under a mutex. TBridgeProcess runs the built bridge binary,
 * and TSimBus serves several TSimModule objects through one TCP listener from its own thread. A
 * test starts the broker, then the subscriber on the broker's port, then the bridge, and tears
 * them down in reverse order; every wait has a timeout, so a failing test ends instead of hanging.
 */
#pragma once
// Real parts for the bridge's tests: a mosquitto broker of the test's own on a
// free loopback port, a subscriber that keeps what it heard, the ralvo-bridge
// program, and a simulated serial bus that carries several modules over one
// TCP connection. Every wait is bounded; everything started is stopped.

#include "u_SimModule.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bridgetest {

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads that choice back
// before the socket is closed.
inline uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A broker installed outside PATH is also looked for in /usr/sbin; an empty result means none was
// found, and BridgeBroker::SetUp turns that into a skip.
inline QString MosquittoPath() {
    QString p = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    if (p.isEmpty())
        p = QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin")});
    return p;
}

// mosquitto on 127.0.0.1 only, anonymous, nothing kept between its runs.
class TBroker {
public:
    // Passing the port of an earlier broker lets clients reconnect to the same address, as
    // BrokerRestartGetsTheStatesAgain does.
    explicit TBroker(uint16_t port = 0) : port_(port ? port : FreeLoopbackPort()) {}
    ~TBroker() { Stop(); }
    uint16_t Port() const { return port_; }

    bool Start() {
        const QString conf = dir_.filePath(QStringLiteral("mosquitto.conf"));
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n")
                    .arg(port_)
                    .toUtf8());
        f.close();
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(MosquittoPath(), {QStringLiteral("-c"), conf});
        if (!process_.waitForStarted(5000)) return false;
        // Listening once a connection is taken.
        for (int i = 0; i < 100; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return true;
            // A started process is not yet listening, so the port is probed; the 50 ms wait both
            // paces the retries and returns true if the broker exits while waiting, which ends the
            // probe with false.
            if (process_.waitForFinished(50)) return false;
        }
        // With 100 tries and 50 ms between them, the probe gives up after about 5 s.
        return false;
    }
    // This returns at once for a process that is not running, so Stop may be called both
    // explicitly and from the destructor.
    void Stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    uint16_t port_;
    // Holds the config file; the directory and the file are removed together with the object.
    QTemporaryDir dir_;
    QProcess process_;
};

// Subscribes to everything and keeps the last payload of each topic.
class TSubscriber {
public:
    // The object is passed as userdata because the callbacks are captureless lambdas that convert
    // to C function pointers.
    explicit TSubscriber(uint16_t port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            // Subscribing inside the connect callback repeats the subscription after every
            // reconnect, including the one that follows a broker restart.
            if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
        });
        // Runs on the library's network thread, hence the lock; a zero-length payload is stored as
        // an empty array, which is what WaitFor(topic, QByteArray()) matches.
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<TSubscriber*>(self);
            std::lock_guard g(s->lock_);
            s->last_[QString::fromUtf8(msg->topic)] =
                QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen);
            ++s->count_[QString::fromUtf8(msg->topic)];
            s->cv_.notify_all();
        });
        // Retries every second without backoff, so a restarted broker is found again quickly.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        // Starts the network thread that drives the asynchronous connect and all callbacks.
        mosquitto_loop_start(mosq_);
    }
    ~TSubscriber() {
        // Disconnecting first lets the network loop send the disconnect; loop_stop joins the
        // thread before destroy frees the handle the callbacks use.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }

    // Waits (at most timeoutMs) until topic's last payload is payload.
    bool WaitFor(const QString& topic, const QByteArray& payload, int timeoutMs = 10000) {
        std::unique_lock l(lock_);
        // The predicate is checked at once and after each notify, and only against the current
        // last payload; a value that is overwritten before the waiter wakes is not seen.
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            const auto it = last_.find(topic);
            return it != last_.end() && it->second == payload;
        });
    }
    // Waits until topic was heard at all; its payload then.
    QByteArray WaitAny(const QString& topic, int timeoutMs = 10000) {
        std::unique_lock l(lock_);
        cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return last_.count(topic) > 0; });
        const auto it = last_.find(topic);
        // On timeout this returns a marker that is not JSON, so callers that parse it get an empty
        // object and their checks fail.
        return it == last_.end() ? QByteArray("<nothing>") : it->second;
    }
    bool Heard(const QString& topic) {
        std::lock_guard g(lock_);
        return last_.count(topic) > 0;
    }
    void Forget() {
        std::lock_guard g(lock_);
        // Clears only last_, so later waits see only messages that arrive after this call.
        last_.clear();
    }
    void Publish(const QString& topic, const QByteArray& payload) {
        // QoS 1, not retained; the call returns without waiting for the broker to deliver the
        // message.
        mosquitto_publish(mosq_, nullptr, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), 1, false);
    }

private:
    mosquitto* mosq_ = nullptr;
    std::mutex lock_; // guards last_, count_
    std::condition_variable cv_;
    std::map<QString, QByteArray> last_;
    // Counts every message per topic, including repeats of the same payload.
    std::map<QString, int> count_;
};

// The ralvo-bridge program of this build.
class TBridgeProcess {
public:
    ~TBridgeProcess() { Kill(); }
    bool Start(const QStringList& args) {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        // RALVO_BIN_DIR is a macro fixed at build time; the forwarded channels put the bridge's
        // output into the test log.
        process_.start(QStringLiteral(RALVO_BIN_DIR "/bridge/ralvo-bridge"), args);
        return process_.waitForStarted(5000);
    }
    // Sends any signal directly, because QProcess offers only SIGTERM and SIGKILL while the tests
    // also need SIGHUP.
    void Signal(int sig) { ::kill(pid_t(process_.processId()), sig); }
    qint64 ProcessId() const { return process_.processId(); }
    // Exit code after it ended by itself (at most timeoutMs); -1 otherwise.
    int WaitExit(int timeoutMs) {
        if (!process_.waitForFinished(timeoutMs)) return -1;
        // -2 marks a crash or death by a signal, to keep it apart from an exit code and from the
        // -1 of a timeout.
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
    }
    void Kill() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

// Several simulated modules on one line: every request goes to each of them,
// as on a serial bus, and whoever is addressed answers. Served over TCP.
class TSimBus {
public:
    // The modules are not owned and must outlive the bus; the thread is started last, so every
    // field is set before Run reads it.
    explicit TSimBus(std::vector<TSimModule*> modules) : modules_(std::move(modules)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe(wake_);
        // The pipe exists only to wake poll when the bus is destroyed.
        thread_ = std::thread([this] { Run(); });
    }
    ~TSimBus() {
        // stop_ is set before the wake byte is written, so Run sees it as soon as poll returns;
        // the descriptors are closed only after the join, once Run no longer uses them.
        stop_ = true;
        [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : {listen_, wake_[0], wake_[1]})
            ::close(fd);
    }
    uint16_t Port() const { return port_; }
    int Connections() const { return connections_.load(); }

private:
    void Run() {
        std::map<int, TSimFrameSplitter> clients;
        while (!stop_) {
            // Slot 0 is the listener, slot 1 the wake pipe, and slots from 2 on are the clients in
            // map order, which the loop at the 2 relies on.
            std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (const auto& [fd, s] : clients)
                fds.push_back({fd, POLLIN, 0});
            // The 1 s timeout makes the loop recheck stop_ even if no byte ever arrives.
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // Default-constructs a splitter for this connection, so a frame that arrives
                    // in pieces is put together per client.
                    clients[c];
                    ++connections_;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                // POLLHUP is read as well, so a closed peer yields a read of 0 and is removed.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[2048];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    clients.erase(fds[i].fd);
                    continue;
                }
                for (const QByteArray& frame : clients[fds[i].fd].Push(QByteArray(buf, n)))
                    for (TSimModule* m : modules_) {
                        const QByteArray answer = m->HandleFrame(frame);
                        if (!answer.isEmpty()) [[maybe_unused]]
                            auto w = ::write(fds[i].fd, answer.constData(), answer.size());
                    }
            }
        }
        for (const auto& [fd, s] : clients)
            ::close(fd);
    }

    std::vector<TSimModule*> modules_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace bridgetest
