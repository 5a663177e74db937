// Loading the D2XX library with dlopen/dlsym, and falling back to the built-in
// sysfs + ttyUSB back end when no library is installed.
#include "u_FTD2XXLib.h"
#include "u_FTDISysfs.h"

#include <QLoggingCategory>
#include <dlfcn.h>

#include <cstdlib>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {
void* g_module = nullptr; // the dlopen handle; guarded by the loader's lock

void LookUp(void* module, TFTD2XXFunctions& table, QString& missing) {
    int count = 0;
    const TFTD2XXEntry* entries = FTD2XXEntries(count);
    for (int i = 0; i < count; ++i) {
        void* address = dlsym(module, entries[i].name);
        if (address)
            entries[i].assign(table, address);
        else
            missing += QLatin1String(entries[i].name) + QLatin1Char('\r');
    }
}
} // namespace

bool FTPlatformLoad(TFTD2XXFunctions& table, QString& missing, QString& source) {
    const char* chosen = std::getenv("RALVO_FTD2XX");
    const QByteArray file = chosen && *chosen ? QByteArray(chosen) : QByteArrayLiteral("libftd2xx.so");

    if (file == "builtin") {
        table = FTBuiltinFunctions();
        source = QStringLiteral("builtin");
        return true;
    }
    void* module = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        if (!chosen || !*chosen) {
            // No vendor library on this machine: drive the kernel's ttyUSB nodes ourselves.
            table = FTBuiltinFunctions();
            source = QStringLiteral("builtin");
            return true;
        }
        qCWarning(lcLink) << "cannot load" << file << dlerror();
        missing = QStringLiteral("all functions");
        return false;
    }
    g_module = module;
    source = QString::fromLocal8Bit(file);
    LookUp(module, table, missing);
    return missing.isEmpty();
}

void FTPlatformUnload() {
    if (g_module) dlclose(g_module);
    g_module = nullptr;
}
