#pragma once
// The configuration exchange with Ethernet modules: small UDP datagrams to the
// module's configuration port. Finds a module by MAC (broadcast) or checks one
// at an address (unicast), reads and writes its records, reads and assigns its
// IP settings. A small tool window shows the steps; the same window serves as a
// notice box with an OK button and an optional count-down.
//
// Everything runs on the user-interface thread: waits are short slices in which
// the socket collects datagrams, and the window processes pending events between
// them, so callers must not start a second operation on the same window meanwhile.
// Closing the window during an operation cancels it: the window hides, the waits
// end, the operation gives up as if nothing answered, and the window frees itself
// only once the operation has returned.

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "u_DataManager.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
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

// The result images of the notice window (0 information, 1 warning, 2 error,
// 3 question, 4 failure, 5 success); other indexes give no picture.
QPixmap NoticeImage(int index, const QWidget* widget);

// 100 × done / total rounded to the nearest integer, halves to even; 0 for no total.
int PercentOf(int done, int total);

class TfDataSender : public QWidget {
    Q_OBJECT
public:
    // port 0 means DefaultConfigPort; the manager is not owned and may be absent.
    TfDataSender(QWidget* owner, uint16_t port, TDataManager* manager);
    ~TfDataSender() override;

    TDataManager* Manager = nullptr;
    QString TargetIP;
    uint16_t Port = DefaultConfigPort;
    QString MAC;
    QString FoundIP;
    int Timeout = 3500; // ms
    bool Answered = false;
    int RecordsTotal = 0;
    int RecordsDone = 0;
    int CountDown = 0;
    QString ButtonText;

    TMySocket& Socket() { return *socket_; }
    // The user closed the window during an exchange: every operation now gives up at once.
    bool Cancelled() const { return closing_; }

    // Controls, public so that tests look at what a user sees.
    QLabel* lblCaption = nullptr;
    QProgressBar* aniSearch = nullptr; // busy indicator while searching
    QProgressBar* pbProgress = nullptr;
    QLabel* imgResult = nullptr;
    QPushButton* cmdOK = nullptr;
    QTimer* timCountDown = nullptr;
    int ResultImage() const { return resultImage_; }

    void SetCaption(const QString& text);
    void SetProgress(int percent);
    void PrepareSearch();
    void PrepareTransfer(const QString& ip = {});
    void CloseSocket();

    // The module's address (sender of the answer) for the MAC; ip empty when none answered.
    bool SearchByMAC(const QString& mac, const QString& caption, QString& ip, bool keepSocket = false);
    // The MAC of the module answering at ip (or TargetIP); mac empty when none answered.
    bool SearchByIP(const QString& ip, const QString& caption, QString& mac, bool keepSocket = false);
    // Broadcast searches for about 13 s until the module with the MAC answers.
    bool WaitForMAC(const QString& mac, const QString& caption, QString& ip);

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
    // Why the static ARP entry of the last AssignIPToMAC could not be made (the
    // ARP manager's message); empty when it was made or not needed.
    QString ARPError;

    // iconFlag is a message-box icon flag (mbIcon…); seconds ≥ 1 counts down and then presses OK.
    void ShowNotice(const QString& text, const QString& buttonText, bool modal, unsigned iconFlag,
                    int seconds);
    // Creates a window (port 0, no manager) when none is given; returns it
    // (null once a modal notice has closed it).
    static TfDataSender* ShowNotice(TfDataSender* window, const QString& text, const QString& buttonText,
                                    bool modal, unsigned iconFlag, int seconds);

public slots:
    void timCountDownTimer();
    void cmdOKClick();

protected:
    // A yes/no question; tests answer it without a dialog.
    virtual QMessageBox::StandardButton Question(const QString& text, unsigned flags, const QString& caption);
    // Lets the window stay responsive; runs once after every wait cycle.
    virtual void ProcessMessages();
    void closeEvent(QCloseEvent* e) override;

private:
    class TOperation;
    enum class TOpenFor { Search, Query, Bulk, SetIP };
    void OpenTowardsTarget(TOpenFor why);
    void Send(TDataPacket* packet, const QByteArray& datagram);
    void SendTo(TDataPacket* packet, const QByteArray& datagram, const QString& ip, uint16_t port);
    bool TakeDatagram(TMyPacket& packet);
    // The manager's record of that name, else a built-in one held in holder.
    TDataPacket* RecordOrBuiltIn(const QString& name, std::unique_ptr<TDataPacket>& holder);
    void SetResultImage(int index);

    std::unique_ptr<TMySocket> socket_;
    int resultImage_ = 5;
    int operations_ = 0;   // operations under way (nested ones included)
    bool closing_ = false; // closed during an operation: cancelled, freed after it
};
