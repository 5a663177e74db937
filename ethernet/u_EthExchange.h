#pragma once
// The configuration exchange with Ethernet modules, without any window: small
// UDP datagrams to the module's configuration port. Finds a module by MAC
// (broadcast) or checks one at an address (unicast), reads and writes its
// records, reads and assigns its IP settings.
//
// Threading: every operation is a plain blocking call, made by one thread at a
// time (the data-sender window runs them on a worker thread of its own, the
// command line on its main thread); the fields and the socket belong to that
// thread while the call runs and to whoever owns the object between calls.
// Progress and questions go out through the callbacks on the calling thread.
// Cancel() is the one call meant for any other thread: it wakes every wait at
// once, and all operations then give up as if nothing had answered.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "u_ARPManager.h"
#include "u_DataManager.h"

class TMySocket;
struct TMyPacket;

constexpr uint16_t DefaultConfigPort = 30718;

// Process-wide choices of the Ethernet configuration: the local adapter address
// the exchange binds to (0 = any, first octet in the lowest byte) and the
// module's configuration port.
uint32_t EthLocalAdapterIP();
void SetEthLocalAdapterIP(uint32_t address);
uint16_t EthConfigPort();
void SetEthConfigPort(uint16_t port);
// Where searches by MAC are sent: 255.255.255.255. Tests aim them at a
// loopback address instead, so that nothing leaves the machine.
QString EthBroadcastAddress();
void SetEthBroadcastAddress(const QString& address);

// 100 × done / total rounded to the nearest integer, halves to even; 0 for no total.
int PercentOf(int done, int total);

// What a progress display shows.
enum class TEthView {
    Search,      // a search is prepared: the busy indicator, no percentage
    Transfer,    // records travel: the percentage from 0
    Searching,   // a search waits for answers
    SearchEnded, // ... and has stopped waiting
};

class TEthExchange {
public:
    // port 0 means DefaultConfigPort; the manager is not owned and may be absent.
    TEthExchange(uint16_t port, TDataManager* manager);
    ~TEthExchange();
    TEthExchange(const TEthExchange&) = delete;
    TEthExchange& operator=(const TEthExchange&) = delete;

    TDataManager* Manager = nullptr;
    QString TargetIP;
    uint16_t Port = DefaultConfigPort;
    QString MAC;
    QString FoundIP;
    int Timeout = 3500; // ms
    bool Answered = false;
    int RecordsTotal = 0;
    int RecordsDone = 0;
    // Why the static ARP entry of the last AssignIPToMAC could not be made (the
    // ARP manager's message); empty when it was made or not needed.
    QString ARPError;

    // Called on the thread that runs the operation; any may be left empty.
    std::function<void(const QString&)> OnCaption;
    std::function<void(int percent)> OnProgress;
    std::function<void(TEthView)> OnView;
    // A yes/no question (flags as for MsgBox); true for yes. Without it every answer is no.
    std::function<bool(const QString& text, unsigned flags, const QString& caption)> OnQuestion;

    // From any thread: every wait ends at once and every operation gives up.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }
    // Wait slices that ran to their end, for tests of the time-outs.
    int WaitCycles() const { return cycles_.load(); }

    TMySocket& Socket() { return *socket_; }
    void PrepareSearch();
    void PrepareTransfer(const QString& ip = {});
    void CloseSocket();

    // The module's address (sender of the answer) for the MAC; ip empty when none answered.
    bool SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket = false);
    // The MAC of the module answering at ip (or TargetIP); mac empty when none answered.
    bool SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket = false);
    // Broadcast searches for about 13 s until the module with the MAC answers.
    bool WaitForMAC(const QString& mac, const QString& caption, QString& ip);
    // One broadcast search to `address`, listening for Timeout: found runs once
    // for every module (by MAC) that answers, with its searching record loaded.
    void SearchAll(const QString& address, TDataPacket* record,
                   const std::function<void(const TDataPacket& record, const QString& ip)>& found);

    bool QueryRecord(TDataPacket* packet, bool waitAnswer, bool showProgress);
    bool SendRecord(TDataPacket* packet, bool waitAnswer, bool showProgress);
    // Setup records read (Loaded) / set-answers counted.
    int ReadSetupRecords();
    int WriteSetupRecords(bool onlyLoaded);

    // mask: network order; 0 when the record has no host-bit count.
    bool ReadIPSettings(QString& ip, QString& gateway, uint32_t& mask);
    bool SetIP(const QString& target, const QString& newIP, bool skipQuery, bool waitAnswer, uint32_t mask,
               const QString& gateway);
    // Gives the module with the MAC the address newIP, through a temporary
    // static ARP entry when its present address cannot be reached.
    bool AssignIPToMAC(const QString& mac, const QString& newIP, uint32_t mask, const QString& gateway);

private:
    enum class TOpenFor { Search, Query, Bulk, SetIP };
    void OpenTowardsTarget(TOpenFor why);
    void Send(TDataPacket* packet, const QByteArray& datagram);
    void SendTo(TDataPacket* packet, const QByteArray& datagram, const QString& ip, uint16_t port);
    bool TakeDatagram(TMyPacket& packet);
    // What a datagram from the target is to an operation waiting for its answer.
    enum class TAnswer { Skip, NextCycle, Taken };
    // Collects in 20 ms cycles for up to Timeout, giving judge each datagram from
    // TargetIP; true once one is Taken. NextCycle leaves the rest of the cycle's datagrams.
    bool AwaitTargetAnswer(const std::function<TAnswer(const QByteArray&)>& judge);
    // The manager's record of that name, else a built-in one held in holder.
    TDataPacket* RecordOrBuiltIn(const QString& name, std::unique_ptr<TDataPacket>& holder);
    // Lets the socket's receiving thread collect for ms; false (at once) when cancelled.
    bool Collect(int ms, bool countCycle = true);
    void Caption(const QString& text);
    void Progress(int percent);
    void View(TEthView view);
    bool Ask(const QString& text, unsigned flags, const QString& caption);

    std::unique_ptr<TMySocket> socket_;
    TARPManager arp_;                // its own tables: the windows read the program's one meanwhile
    std::mutex waitLock_;            // pairs with waitCv_; guards the cycle count against a cancel
    std::condition_variable waitCv_; // signalled by Cancel
    std::atomic<bool> cancelled_{false};
    std::atomic<int> cycles_{0};
};
