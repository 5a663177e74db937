// The dialog tests reach the settings dialogs through the transports' Setup, as
// the desktop program does once it has installed them.

#include "uf_TransportDialogs.h"

namespace {

const bool kDialogsInstalled = (InstallTransportDialogs(), true);

} // namespace
