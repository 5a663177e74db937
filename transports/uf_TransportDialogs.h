#pragma once
// Hands the transports their settings dialogs (see u_TransportDialogs.h).

void InstallTransportDialogs();
