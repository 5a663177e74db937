#pragma once
// What TARPManager asks of the system; one implementation per platform
// (u_ARPManager_linux.cpp). Results are 0 or an errno value. The privileged
// calls may fill text with a system text of their own when strerror alone
// would not tell the user what to do (a missing capability).

#include "u_ARPManager.h"

namespace ARPSystem {

int ReadNeighbours(QList<TARPRow>& rows);
int ReadAddresses(QList<TIPAddrRow>& rows);
int ReadAdapters(QList<TAdapterInfo>& adapters);
int ReadInterfaces(QList<TInterfaceEntry>& interfaces);
int BestInterface(uint32_t address, uint32_t& index);

int CreateStaticEntry(const TARPRow& row, QString& text);
int DeleteEntry(const TARPRow& row, QString& text);
int SendArp(uint32_t destination, uint32_t source, TMACBytes& mac, QString& text);

QString HelperPath();

} // namespace ARPSystem
