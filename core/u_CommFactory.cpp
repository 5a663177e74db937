/*
 * Keeps a process-wide table from upper-cased provider names to creation functions, and builds a
 * transport from a connection string by looking up its Provider value. Every failure (an unknown
 * name, a thrown error or a null result) is stored as text for LastFactoryError and reported as
 * false.
 */
#include "u_CommFactory.h"

#include "u_Errors.h"

#include <QHash>
#include <mutex>

namespace {
struct Registry {
    std::mutex lock; // guards providers and lastError
    QHash<QString, TProviderCreate> providers;
    QString lastError;
};
Registry& TheRegistry() {
    // A function-local static, created on the first call whatever the order of static
    // initialisation.
    static Registry r;
    return r;
}
} // namespace

void RegisterProvider(const QStringList& names, TProviderCreate create) {
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    // Names are stored upper-cased and the lookup upper-cases as well, so "com" matches "COM";
    // registering a name again replaces its function.
    for (const QString& n : names) r.providers.insert(n.toUpper(), create);
}

QString LastFactoryError() {
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return r.lastError;
}

bool CreateCommInterface(const QString& connString, ICommunicationInterfacePtr& intf) {
    Registry& r = TheRegistry();
    TProviderCreate create = nullptr;
    const TConnectionString cs(connString);
    const QString provider = cs.GetValue(QStringLiteral("Provider")).toString().toUpper();
    {
        // The lock covers only the lookup and the clearing of the old error; create runs without
        // it.
        std::lock_guard g(r.lock);
        r.lastError.clear();
        create = r.providers.value(provider);
    }
    intf.reset();
    QString error;
    if (!create) {
        error = QStringLiteral("Inknown provider ") + provider + QStringLiteral(".");
    } else {
        try {
            intf = create(cs);
        } catch (const ERalvoError& e) {
            error = e.Message();
        } catch (const std::exception& e) {
            error = QString::fromLocal8Bit(e.what());
        }
        if (!intf && error.isEmpty()) error = QStringLiteral("Inknown provider ") + provider + QStringLiteral(".");
    }
    if (!error.isEmpty()) {
        intf.reset();
        std::lock_guard g(r.lock);
        r.lastError = error;
        return false;
    }
    // ACTIVE opens or closes the new transport through SetActive; a value that reads as no boolean
    // counts as false.
    if (cs.HasParam(QStringLiteral("ACTIVE")))
        intf->SetActive(VariantAsBool(cs.GetValue(QStringLiteral("ACTIVE")), false));
    return true;
}
