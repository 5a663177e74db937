#pragma once
// Shared pieces of the fuzz targets: one quiet Qt application per process and
// a line whose peer answers every written frame with bytes taken from the input.

#include "u_CommInterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

// Creates the application once, off-screen and without log output, so that
// Qt objects work and runs stay quiet and deterministic.
inline void FuzzInitQt() {
    static QCoreApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        static int argc = 1;
        static char arg0[] = "fuzz";
        static char* argv[] = {arg0, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
}

// A folder for files every input writes, in memory where there is a tmpfs:
// saving syncs the file, and on a disk that sync would cost more than the
// parsing. It goes when the run ends; a run stopped by a crash keeps it.
inline QTemporaryDir* FuzzTempDir(const char* target) {
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    const QString shm = QStringLiteral("/dev/shm");
    dirs.push_back(QDir(shm).exists()
                       ? std::make_unique<QTemporaryDir>(shm + QLatin1Char('/') + QLatin1String(target) +
                                                         QStringLiteral("-XXXXXX"))
                       : std::make_unique<QTemporaryDir>());
    return dirs.back().get();
}

// Reads the input front to back; past its end every read gives zeros or nothing.
class TFuzzInput {
public:
    TFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
    QByteArray Bytes(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        QByteArray b(reinterpret_cast<const char*>(data_ + pos_), qsizetype(n));
        pos_ += n;
        return b;
    }
    // A length byte, then that many bytes.
    QByteArray Chunk() { return Bytes(Byte()); }
    QByteArray Rest() { return Bytes(size_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A transport without a peer process: Write hands the frame to a responder whose
// chunks become readable, one per Read. When nothing is left to read, a wait
// ends at once and the line reports itself closed until the next request takes
// the transport lock, so a transaction without an answer ends without waiting
// for its deadline.
class TFuzzLine : public TCommunicationInterface {
public:
    using Responder = std::function<QList<QByteArray>(const QByteArray& written)>;

    void SetResponder(Responder r) { responder_ = std::move(r); }
    bool GetActive() override { return open_ && !drained_; }
    bool Open() override {
        TCommunicationInterface::Open();
        open_ = true;
        return true;
    }
    bool Close() override {
        open_ = false;
        return true;
    }
    void Lock() override {
        TCommunicationInterface::Lock();
        drained_ = false;
    }
    int Write(const QByteArray& data) override {
        if (responder_)
            for (const QByteArray& c : responder_(data))
                if (!c.isEmpty()) chunks_.append(c);
        return int(data.size());
    }
    void Read(QByteArray& data) override { data = chunks_.isEmpty() ? QByteArray() : chunks_.takeFirst(); }
    int InCount() override { return chunks_.isEmpty() ? 0 : int(chunks_.first().size()); }
    bool WaitForData(int) override {
        if (!chunks_.isEmpty()) return true;
        drained_ = true;
        return false;
    }
    QString GetName() override { return QStringLiteral("FUZZ"); }

private:
    QList<QByteArray> chunks_;
    Responder responder_;
    bool open_ = false;
    bool drained_ = false;
};

// Stops the run with a message when an expectation about the parsed result fails.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                         \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)
