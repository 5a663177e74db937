/*
 * Hands out the single process-wide dialog table, empty until installed.
 */
#include "u_TransportDialogs.h"

TTransportDialogs& TransportDialogs() {
    static TTransportDialogs dialogs;
    return dialogs;
}
