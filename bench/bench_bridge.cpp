// bench_bridge: one ralvo-bridge serving many simulated modules over loopback
// TCP (default 200, polled every second): the bridge's CPU and resident memory
// while it polls, and the time from an input change at a module to its message
// at a subscriber (p50, p99). Needs mosquitto; prints figures, asserts nothing.
//
//   build/bench/bench_bridge [--modules N] [--seconds S] [--interval MS]

#include "bridge_test_util.h"
#include "u_SimTcpServer.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace bridgetest;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the process's user plus system CPU time in seconds, or 0 when the stat file cannot be
// read or has too few fields. The split starts after the last ')' because the command name in
// parentheses may itself hold blanks or parentheses. Ticks are divided by the clock rate, so 250
// ticks at 100 per second give 2.5 s.
double ProcessCpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = f.readAll();
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Returns the VmRSS figure in KiB, or 0 when the status file cannot be read or has no such line. A
// line "VmRSS:   12345 kB" loses its label, is trimmed, and its first token 12345 is returned.
long ResidentKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Notes when each module's input 1 reaches the broker's subscribers.
class TLatencyProbe {
public:
    // One TPending per module, indexed by the number in the module's name. The subscriptions are
    // made in the connect callback, and only on success. The callbacks run on the thread started
    // by mosquitto_loop_start, which is why every member they touch sits behind lock_.
    TLatencyProbe(uint16_t port, int modules) : pending_(modules) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        // These lambdas capture nothing, so they convert to the plain function pointers the
        // library expects; the object reaches Heard through the user-data pointer given to
        // mosquitto_new.
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "b/+/input/1", 0);
                mosquitto_subscribe(m, nullptr, "b/+/availability", 0);
            }
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            static_cast<TLatencyProbe*>(self)->Heard(msg);
        });
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    // Disconnects first, then stops the network thread, and only then frees the client, so no
    // callback can still be using it when it is destroyed.
    ~TLatencyProbe() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }

    // True once at least `count` distinct module names have announced "online"; false if the
    // timeout passes first. The predicate is checked again after each notify from Heard.
    bool WaitOnline(int count, int timeoutMs) {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                            [&] { return int(online_.size()) >= count; });
    }
    // Expect module k's input 1 to read `on` from now; false while an earlier change is still on its way.
    bool Expect(int k, bool on) {
        std::lock_guard g(lock_);
        // A module with a change still outstanding is refused, so each latency pairs exactly one
        // change with the first matching message. The caller then skips that module's turn.
        if (pending_[k].waiting) return false;
        pending_[k] = {true, on, Clock::now()};
        return true;
    }
    // Returns a copy taken under the lock, so the network thread may keep appending while the
    // caller works on it.
    std::vector<double> Latencies() {
        std::lock_guard g(lock_);
        return latenciesMs_;
    }

private:
    struct TPending {
        bool waiting = false;
        bool on = false;
        Clock::time_point since;
    };
    // A topic such as "b/m7/input/1" splits into b, m7, input, 1, and parts[1].mid(1) turns "m7"
    // into 7. An availability message inserts "m7" into online_ only when its payload is "online",
    // but it wakes the waiters in every case.
    void Heard(const mosquitto_message* msg) {
        const QByteArray topic(msg->topic);
        const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
        const QList<QByteArray> parts = topic.split('/');
        if (parts.size() < 3) return;
        std::lock_guard g(lock_);
        if (parts[2] == "availability") {
            if (payload == "online") online_.insert(parts[1]);
            cv_.notify_all();
            return;
        }
        const int k = parts[1].mid(1).toInt();
        if (k < 0 || k >= int(pending_.size())) return;
        TPending& p = pending_[k];
        // Only the payload "ON" counts as on; anything else counts as off. A message that does not
        // match the expected value, or arrives when nothing is expected, is dropped.
        if (!p.waiting || (payload == "ON") != p.on) return;
        p.waiting = false;
        latenciesMs_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p.since).count());
    }

    mosquitto* mosq_ = nullptr;
    std::mutex lock_; // guards everything below
    std::condition_variable cv_;
    std::vector<TPending> pending_;
    std::set<QByteArray> online_;
    std::vector<double> latenciesMs_;
};

// Nearest rank on a sorted copy, rounding half up. With 100 values, p = 0.99 gives 98.51, so index
// 98; p = 0.5 gives index 50. An empty list yields 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int modules = 200, seconds = 30, intervalMs = 1000;
    const QStringList args = app.arguments();
    // Arguments are read as pairs. An unknown flag is skipped together with its value, and a lone
    // flag at the end is ignored. Values are clamped: "--modules 5000" becomes 1000, and a
    // non-number reads as 0 and becomes the lower bound.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--modules")) modules = std::clamp(args[i + 1].toInt(), 1, 1000);
        if (args[i] == QLatin1String("--seconds")) seconds = std::clamp(args[i + 1].toInt(), 5, 3600);
        if (args[i] == QLatin1String("--interval")) intervalMs = std::clamp(args[i + 1].toInt(), 100, 60000);
    }
    if (MosquittoPath().isEmpty()) {
        std::puts("bench_bridge: mosquitto is not installed (scripts/deps --test)");
        return 1;
    }
    // Three descriptors a module here (listener, its client, a wake pipe) and one in the bridge.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // The soft limit is raised to the hard limit, and failures are ignored. With 200 modules this
    // process alone needs about 600 descriptors.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    TBroker broker;
    if (!broker.Start()) {
        std::puts("bench_bridge: the broker did not start");
        return 1;
    }
    std::vector<std::unique_ptr<TSimModule>> sims;
    std::vector<std::unique_ptr<TSimTcpServer>> servers;
    QStringList bridgeArgs{QStringLiteral("--broker"),   QStringLiteral("127.0.0.1:%1").arg(broker.Port()),
                           QStringLiteral("--prefix"),   QStringLiteral("b"),
                           QStringLiteral("--interval"), QString::number(intervalMs)};
    // Each module has its own simulated module and TCP server. Its name "m<k>" becomes the topic
    // segment that Heard parses back to k. Any server that fails to start ends the run.
    for (int k = 0; k < modules; ++k) {
        sims.push_back(std::make_unique<TSimModule>());
        servers.push_back(std::make_unique<TSimTcpServer>(*sims.back(), TSimEndpoint{}));
        QString error;
        if (!servers.back()->Start(&error)) {
            std::printf("bench_bridge: module %d: %s\n", k, qPrintable(error));
            return 1;
        }
        bridgeArgs << QStringLiteral("m%1=CONN:provider=TCP;host=127.0.0.1;port=%2;RAddr=49")
                          .arg(k)
                          .arg(servers.back()->Endpoint().port);
    }
    TLatencyProbe probe(broker.Port(), modules);
    TBridgeProcess bridge;
    // Taken just before the bridge starts, so the online time includes starting the process and
    // every module's first connection.
    const auto started = Clock::now();
    if (!bridge.Start(bridgeArgs)) {
        std::puts("bench_bridge: ralvo-bridge did not start (build it first)");
        return 1;
    }
    if (!probe.WaitOnline(modules, 120000)) {
        std::puts("bench_bridge: not every module came online within 2 minutes");
        return 1;
    }
    const double onlineS = std::chrono::duration<double>(Clock::now() - started).count();
    // Settle: the first rounds and the discovery messages are behind us.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * intervalMs));

    const qint64 pid = bridge.ProcessId();
    const double cpu0 = ProcessCpuSeconds(pid);
    const auto window0 = Clock::now();
    // Changes spread over the window: about 20 a second, each module in turn.
    std::vector<bool> state(modules, false);
    int k = 0;
    // One turn every 50 ms, about 20 a second. With 200 modules each one comes round every 10 s,
    // and a turn is lost if that module's previous change has not been heard yet.
    while (Clock::now() - window0 < std::chrono::seconds(seconds)) {
        // Expect records the time before SetInput makes the change, so the change can never be
        // seen before its start is noted.
        if (probe.Expect(k, !state[k])) {
            state[k] = !state[k];
            sims[k]->SetInput(1, state[k]);
        }
        k = (k + 1) % modules;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double windowS = std::chrono::duration<double>(Clock::now() - window0).count();
    // CPU is taken over the change window only, and resident memory is sampled at its end.
    const double cpu = ProcessCpuSeconds(pid) - cpu0;
    const long rss = ResidentKiB(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * intervalMs)); // the last changes arrive
    // Changes still not heard after the extra wait stay out of these figures.
    const std::vector<double> lat = probe.Latencies();

    std::printf("bench_bridge: %d modules over loopback TCP, interval %d ms, %.0f s window\n", modules,
                intervalMs, windowS);
    std::printf("  all online after            %8.1f s\n", onlineS);
    // For example, 3 s of CPU over a 30 s window prints 10.0 %.
    std::printf("  bridge CPU                  %8.1f %% of a core\n", 100.0 * cpu / windowS);
    std::printf("  bridge resident memory      %8.1f MiB\n", double(rss) / 1024.0);
    std::printf("  input change -> subscriber  p50 %.0f ms, p99 %.0f ms (%.2f intervals), %zu changes\n",
                Percentile(lat, 0.5), Percentile(lat, 0.99), Percentile(lat, 0.99) / intervalMs, lat.size());
    bridge.Kill();
    return 0;
}
