// Frame parser throughput: ProcessReceived over back-to-back frames with 10 %
// noise, fed in 4 KiB reads. Prints MB/s for 1 MiB and 10 MiB and the ratio of
// their costs (linear growth gives about 10x); then the same for a line full of
// frame starts that claim the largest length and never end as a frame does.
#include "u_TesselStack.h"
#include "u_TesselStackDevice.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <random>
#include <time.h>

namespace {
class TCountingDevice : public TTesselStackDevice {
public:
    TCountingDevice() : TTesselStackDevice(254) {}
    void ProcessFrame(const TTesselFormat97&) override { ++frames; }
    long frames = 0;
};

QByteArray MakeStream(qsizetype size, std::mt19937& rng) {
    QByteArray s;
    s.reserve(size + 64);
    std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
    while (s.size() < size) {
        QByteArray data(len(rng), '\0');
        for (char& c : data)
            c = char(byte(rng));
        const QByteArray f = BuildFrame(uint8_t(byte(rng)), uint8_t(byte(rng)), 0, data);
        s += f;
        // noise: about one byte in ten of the stream
        const int noise = int(f.size() / 9);
        for (int i = 0; i < noise; ++i)
            s += char(byte(rng));
    }
    s.truncate(size);
    return s;
}

// "*a", the largest length, and twelve bytes that are no end of a frame.
QByteArray MakeFalseStarts(qsizetype size) {
    QByteArray unit("*a\xff\xff", 4);
    unit += QByteArray(12, 'z');
    QByteArray s;
    while (s.size() < size)
        s += unit;
    s.truncate(size);
    return s;
}

// CPU time of this thread: steadier than wall time on a busy machine.
double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    double seconds;
    long frames;
};

Run Feed(const QByteArray& stream) {
    auto stack = New<TTesselStack>();
    auto dev = New<TCountingDevice>();
    stack->AddDevice(ITesselStackDevicePtr(dev.get()));
    const double t0 = ThreadCpu();
    for (qsizetype pos = 0; pos < stream.size(); pos += 4096)
        stack->ProcessReceived(QByteArray::fromRawData(stream.constData() + pos,
                                                       std::min<qsizetype>(4096, stream.size() - pos)));
    const double s = ThreadCpu() - t0;
    const long frames = dev->frames;
    stack->RemoveDevice(ITesselStackDevicePtr(dev.get()));
    return {s, frames};
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::mt19937 rng(7);
    const QByteArray small = MakeStream(1 << 20, rng);
    const QByteArray large = MakeStream(10 << 20, rng);
    Feed(small); // warm up
    Run best1{1e9, 0}, best10{1e9, 0};
    for (int i = 0; i < 5; ++i) {
        const Run a = Feed(small);
        const Run b = Feed(large);
        if (a.seconds < best1.seconds) best1 = a;
        if (b.seconds < best10.seconds) best10 = b;
    }
    std::printf("ProcessReceived, 10%% noise, 4 KiB reads (thread CPU time, best of 5)\n");
    std::printf("  1 MiB : %8.2f ms  %8.1f MB/s  %ld frames\n", best1.seconds * 1e3, 1.048576 / best1.seconds,
                best1.frames);
    std::printf("  10 MiB: %8.2f ms  %8.1f MB/s  %ld frames\n", best10.seconds * 1e3,
                10.48576 / best10.seconds, best10.frames);
    std::printf("  cost ratio 10 MiB / 1 MiB: %.2f (linear: 10, limit 11)\n", best10.seconds / best1.seconds);

    const QByteArray starts = MakeFalseStarts(1 << 20);
    Run bestStarts{1e9, 0};
    for (int i = 0; i < 3; ++i) {
        const Run r = Feed(starts);
        if (r.seconds < bestStarts.seconds) bestStarts = r;
    }
    std::printf("ProcessReceived, a frame start every 16 bytes claiming 65539 bytes, 4 KiB reads\n");
    std::printf("  1 MiB : %8.2f ms  %8.1f MB/s  %ld frames\n", bestStarts.seconds * 1e3,
                1.048576 / bestStarts.seconds, bestStarts.frames);
    return 0;
}
