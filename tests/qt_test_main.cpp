// Test entry: a Qt application object (off-screen) so that widgets, timers and
// socket notifiers work in every test program.
#include <QApplication>
#include <gtest/gtest.h>
#include <iconv.h>

int main(int argc, char** argv) {
    // glibc loads the module code page's converter (WINDOWS-1250) on first use.
    // Loaded in the middle of a run, it leaves an entry in the main thread's
    // dynamic TLS that LeakSanitizer (Debian 12) misreads at exit and crashes
    // on; loaded once before anything else, it does not.
    if (iconv_t cd = iconv_open("UTF-8", "WINDOWS-1250"); cd != iconv_t(-1)) iconv_close(cd);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
