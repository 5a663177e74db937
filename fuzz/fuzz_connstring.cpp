// Connection strings: the parser, and the factory with every provider's
// parameters (transports are created, never opened).
#include "fuzz_support.h"
#include "uConnectionString.h"
#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_Providers.h"

#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The FTDI provider lists devices: the built-in back end over an empty
    // folder, so that no real device is touched and every run sees the same.
    static QTemporaryDir none;
    qputenv("RALVO_FTD2XX", "builtin");
    qputenv("RALVO_FTDI_SYSFS", none.path().toUtf8());
    qputenv("RALVO_FTDI_DEV", none.path().toUtf8());
    FuzzInitQt();
    RegisterTransportProviders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // An optional second text after a NUL: parameters for the created transport.
    const qsizetype nul = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    const QString params = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));

    const TConnectionString cs(text);
    for (int i = 0; i < cs.Count(); ++i) {
        (void)VariantAsBool(cs.ValueFromIndex(i));
        (void)VariantAsInt(cs.ValueFromIndex(i));
    }

    ICommunicationInterfacePtr intf;
    if (!CreateCommInterface(text, intf)) {
        FUZZ_CHECK(!intf);
        return 0;
    }
    FUZZ_CHECK(intf && !intf->GetActive());
    // A transport takes back the parameters it reports.
    const QString own = intf->GetParams();
    intf->SetParams(own);
    FUZZ_CHECK(intf->GetParams() == own);
    if (!params.isNull()) {
        try {
            intf->SetParams(params);
        } catch (const ERalvoError&) {
        }
    }
    (void)intf->GetDescription();
    return 0;
}
