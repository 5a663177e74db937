/*
 * Registers factories that turn a parsed connection string into a TCP, UDP, serial or FTDI
 * transport, each under two names. Each factory first checks its required parameter or device and
 * throws ERalvoError when it is missing, then builds the transport through New and applies the
 * optional settings. RegisterTransportProviders must run before CreateCommInterface can find these
 * names.
 */
#include "u_Providers.h"

#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_Helpers.h"
#include "u_FTD2XXLib.h"
#include "u_FTDIDevice.h"
#include "u_FTDIDeviceList.h"
#include "u_SerialPortInterface.h"
#include "u_TCPClientInterface.h"
#include "u_UDPClientInterface.h"

namespace {
// HOST defaults to the local machine; PORT is required.
template <class T>
ICommunicationInterfacePtr CreateSocketClient(const TConnectionString& cs) {
    if (!cs.HasParam(QStringLiteral("PORT"))) throw ERalvoError(QStringLiteral("PORT was not specified."));
    const int port = int(ConvertDecimalValue(cs.GetValue(QStringLiteral("PORT"))));
    const QString host = cs.GetValueDef(QStringLiteral("HOST"), QStringLiteral("127.0.0.1")).toString();
    return ICommunicationInterfacePtr(New<T>(host, uint16_t(port)).get());
}

// BAUDRATE, DATABITS, RTS and DTR, each only when the string has it.
void ApplyLineSettings(ISerialPortInterface& port, const TConnectionString& cs) {
    QVariant v;
    // A key applies only when GetValue gives a valid QVariant, so absent keys leave the
    // transport's own defaults; DATABITS keeps only its low byte.
    if ((v = cs.GetValue(QStringLiteral("BAUDRATE"))).isValid()) port.SetBaudRate(uint32_t(ConvertDecimalValue(v)));
    if ((v = cs.GetValue(QStringLiteral("DATABITS"))).isValid()) port.SetDataBits(uint8_t(ConvertDecimalValue(v) & 0xFF));
    if ((v = cs.GetValue(QStringLiteral("RTS"))).isValid()) port.SetRTS(ConvertBool(v.toString()));
    if ((v = cs.GetValue(QStringLiteral("DTR"))).isValid()) port.SetDTR(ConvertBool(v.toString()));
}

ICommunicationInterfacePtr CreateSerial(const TConnectionString& cs) {
    if (!cs.HasParam(QStringLiteral("COMPORT"))) throw ERalvoError(QStringLiteral("COMPORT was not specified."));
    const auto port = New<TSerialPortInterface>(cs.GetValue(QStringLiteral("COMPORT")).toString());
    ApplyLineSettings(*port, cs);
    return ICommunicationInterfacePtr(port.get());
}

ICommunicationInterfacePtr CreateFtdi(const TConnectionString& cs) {
    // The library check comes first because the device lookup needs it; FTFindDeviceIndex picks
    // the device from the string and gives a negative index when nothing matches.
    if (!FTLibraryLoaded()) throw ERalvoError(FTTextLibraryNotLoaded());
    const int index = FTFindDeviceIndex(cs);
    if (index < 0) throw ERalvoError(FTTextDeviceNotFound());
    const auto device = New<TFTDIDevice>(index);
    ApplyLineSettings(*device, cs);
    return ICommunicationInterfacePtr(device.get());
}
} // namespace

void RegisterTransportProviders() {
    // The static flag makes later calls return at once, so each name is registered only once.
    static bool done = false;
    if (done) return;
    done = true;
    RegisterProvider({QStringLiteral("TCP"), QStringLiteral("TCP_CLIENT")}, &CreateSocketClient<TTCPClientInterface>);
    RegisterProvider({QStringLiteral("UDP"), QStringLiteral("UDP_CLIENT")}, &CreateSocketClient<TUDPClientInterface>);
    RegisterProvider({QStringLiteral("COM"), QStringLiteral("SERIAL_PORT")}, &CreateSerial);
    RegisterProvider({QStringLiteral("FTD"), QStringLiteral("FTD_USB")}, &CreateFtdi);
}
