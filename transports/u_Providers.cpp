#include "u_Providers.h"

#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_TCPClientInterface.h"
#include "u_UDPClientInterface.h"

namespace {
// HOST defaults to the local machine; PORT is required.
template <class T>
ICommunicationInterfacePtr CreateSocketClient(const TConnectionString& cs) {
    if (!cs.HasParam(QStringLiteral("PORT"))) throw ERalvoError(QStringLiteral("PORT was not specified."));
    const int port = VariantAsInt(cs.GetValue(QStringLiteral("PORT")));
    const QString host = cs.GetValueDef(QStringLiteral("HOST"), QStringLiteral("127.0.0.1")).toString();
    return ICommunicationInterfacePtr(New<T>(host, uint16_t(port)).get());
}
} // namespace

void RegisterTransportProviders() {
    static bool done = false;
    if (done) return;
    done = true;
    RegisterProvider({QStringLiteral("TCP"), QStringLiteral("TCP_CLIENT")}, &CreateSocketClient<TTCPClientInterface>);
    RegisterProvider({QStringLiteral("UDP"), QStringLiteral("UDP_CLIENT")}, &CreateSocketClient<TUDPClientInterface>);
}
