#pragma once
// The provider factory: a connection string in, an unopened transport out.
// Transports register their providers at start-up (RegisterTransportProviders).

#include "u_CommInterface.h"
#include "uConnectionString.h"

#include <QStringList>

// Creates the transport for one provider; throws ERalvoError with the text to
// report when the string is not usable.
using TProviderCreate = ICommunicationInterfacePtr (*)(const TConnectionString& cs);

void RegisterProvider(const QStringList& names, TProviderCreate create);
bool CreateCommInterface(const QString& connString, ICommunicationInterfacePtr& intf);
// Text of the last failure of CreateCommInterface, empty after a success.
QString LastFactoryError();
