#pragma once
// Shared pieces of the FTDI tests: the project's fake D2XX library loaded as
// the program's library, its test controls, and a bounded wait.

#include "u_FTD2XXLib.h"
#include "u_FTDIDevice.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <thread>

inline QByteArray FakeD2xxPath() {
    return QByteArrayLiteral(RALVO_BIN_DIR "/transports/fake_d2xx/libralvo_fake_d2xx.so");
}

namespace FakeD2xx {

inline void SetOrUnset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

inline void* Symbol(const char* name) {
    void* h = dlopen(FakeD2xxPath().constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    void* s = dlsym(h, name);
    dlclose(h);
    return s;
}

inline int Control(const QString& command) {
    auto fn = reinterpret_cast<int (*)(const char*)>(Symbol("RalvoFakeD2xx_Control"));
    return fn ? fn(command.toUtf8().constData()) : -2;
}

inline long long Query(const QString& what) {
    auto fn = reinterpret_cast<int (*)(const char*, char*, int)>(Symbol("RalvoFakeD2xx_Query"));
    char out[64] = {};
    if (!fn || fn(what.toUtf8().constData(), out, sizeof out) < 0) return -1;
    return std::atoll(out);
}

// Makes the fake library the program's D2XX library; null arguments take the
// fake's defaults (three devices, every function present, nothing failing).
inline void Load(const char* devices = nullptr, const char* omit = nullptr, const char* fail = nullptr) {
    ::setenv("RALVO_FTD2XX", FakeD2xxPath().constData(), 1);
    SetOrUnset("RALVO_FAKE_D2XX_DEVICES", devices);
    SetOrUnset("RALVO_FAKE_D2XX_OMIT", omit);
    SetOrUnset("RALVO_FAKE_D2XX_FAIL", fail);
    FTReloadLibrary();
    Control(QStringLiteral("reset")); // the library may have stayed loaded with older settings
}

// Back to what the program would load by itself.
inline void Restore() {
    for (const char* v :
         {"RALVO_FTD2XX", "RALVO_FAKE_D2XX_DEVICES", "RALVO_FAKE_D2XX_OMIT", "RALVO_FAKE_D2XX_FAIL"})
        ::unsetenv(v);
    FTReloadLibrary();
}

} // namespace FakeD2xx

// Messages the transport would show in a box, collected instead.
inline QStringList& ShownMessages() {
    static QStringList list;
    return list;
}
inline void CollectMessage(const QString& text) {
    ShownMessages() << text;
}

// The fake library with its default devices:
//   0 "RALVO USB 8/8"            RLV00001  0403:6001  module address 49
//   1 "USB <-> Serial Converter" FT5XK3RJ  0403:6001
//   2 "RALVO USB 4/4"            RLV00002  0403:6015  module address 50
struct FtdiFakeTest : ::testing::Test {
    void SetUp() override {
        if (!QFile::exists(QString::fromLocal8Bit(FakeD2xxPath())))
            GTEST_SKIP() << "fake D2XX library not built";
        FakeD2xx::Load();
        ShownMessages().clear();
        previousHandler_ = SetFTDIMessageHandler(&CollectMessage);
    }
    void TearDown() override {
        if (previousHandler_) SetFTDIMessageHandler(previousHandler_);
        FakeD2xx::Control(QStringLiteral("reset"));
    }
    static void TearDownTestSuite() { FakeD2xx::Restore(); }

private:
    TFTDIMessageHandler previousHandler_ = nullptr;
};

// For state that another thread settles without telling anyone: looks again
// every few milliseconds until it holds or the limit passed.
inline bool Eventually(const std::function<bool()>& holds, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A condition that another thread makes true, waited for with a limit.
class TestLatch {
public:
    void Bump() {
        {
            std::lock_guard g(m_);
            ++count_;
        }
        cv_.notify_all();
    }
    int Count() {
        std::lock_guard g(m_);
        return count_;
    }
    bool WaitFor(int atLeast, int timeoutMs = 3000) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= atLeast; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};
