#include "u_TransportDialogs.h"

namespace {

TTransportDialogs& Dialogs() {
    static TTransportDialogs dialogs;
    return dialogs;
}

} // namespace

const TTransportDialogs& TransportDialogs() {
    return Dialogs();
}

void SetTransportDialogs(const TTransportDialogs& dialogs) {
    Dialogs() = dialogs;
}
