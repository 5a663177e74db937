#pragma once
// The IP-address wizard: the user gives the MAC address printed on a module and
// the network settings it should have; the wizard finds the module by a
// broadcast search, shows its current settings and assigns the new ones by MAC
// (through a temporary static ARP entry when the module's address is unusable).
// Three pages, one visible at a time: MAC, new settings, result.

#include <QDialog>
#include <QPointer>
#include <cstdint>

#include "u_ARPManager.h"

class QLabel;
class QLineEdit;
class QPushButton;
class TDataManager;
class TfDataSender;
class Tfrm_IPSet;

class TfSetIPWiz : public QDialog {
    Q_OBJECT
public:
    // Result codes.
    enum : int {
        wrAccepted = 1,  // values taken without assigning them (ReturnOnly)
        wrCancelled = 2, // Storno on the MAC page
        wrAssigned = 6,
        wrFailed = 7,
        wrStart = 8, // also after Znovu
    };

    // Runs the wizard modally. mac: shown at start unless all zero; with the
    // result 6 it and the addresses (first octet in the lowest byte; mask and
    // gateway 0 for the module's standard mask / none) get what was assigned.
    static int Execute(TDataManager* manager, TMACBytes& mac, bool showAgain, uint32_t& gateway,
                       uint32_t& mask, uint32_t& ip, QWidget* owner = nullptr);

    // The manager is not owned and may be absent.
    explicit TfSetIPWiz(TDataManager* manager, QWidget* owner = nullptr);
    ~TfSetIPWiz() override;

    // What Execute does after creating the wizard. With ReturnOnly the accepted
    // values (result 1) are handed back as well.
    int Run(TMACBytes& mac, bool showAgain, uint32_t& gateway, uint32_t& mask, uint32_t& ip);

    // State.
    TMACBytes MACBytes{};
    int Result = wrStart;
    bool ShowAgain = false;
    bool GoToIPPage = true;
    bool SearchFirst = true;
    bool ReturnOnly = false;
    TDataManager* Manager = nullptr;
    QPointer<TfDataSender> Sender; // while a step runs; it frees itself when closed

    // Controls, public so that tests drive the wizard as a user would.
    QLabel* imgLeft = nullptr;
    QWidget* pnlMAC = nullptr;
    QLabel* lblMAC = nullptr;
    QLineEdit* txtMAC = nullptr;
    QLabel* lblMACHint = nullptr;
    QPushButton* cmdMAC_Cancel = nullptr;
    QPushButton* cmdMAC_Next = nullptr;
    QWidget* pnlIP = nullptr;
    QLabel* lblIP = nullptr;
    Tfrm_IPSet* IPSet = nullptr;
    QPushButton* cmdIP_Back = nullptr;
    QPushButton* cmdSetIP = nullptr;
    QWidget* pnlFinish = nullptr;
    QLabel* lblFinish = nullptr;
    QLabel* imgSit = nullptr;
    QLabel* lblAgain = nullptr;
    QPushButton* cmdFin_Again = nullptr;
    QPushButton* cmdFinish = nullptr;

    // The notice image shown beside the result (5 success, 4 failure, 1 warning).
    int ResultImage() const { return resultImage_; }
    // Makes exactly that page visible.
    void ShowPage(QWidget* page);

public slots:
    void cmdMAC_NextClick();
    void cmdMAC_CancelClick();
    void cmdSetIPClick();
    void cmdIP_BackClick();
    void cmdFin_AgainClick();
    void cmdFinishClick();

protected:
    // The exchange window for the next step, made when none is open.
    virtual TfDataSender* CreateSender();
    // Escape presses the page's cancel button.
    void keyPressEvent(QKeyEvent* event) override;
    // The window's close button ends the wizard, but not in the middle of a step.
    void reject() override;

private:
    TfDataSender* ShowSender();
    void CloseSender();
    // Finds the module and fills the IP page; stays on the MAC page on Abort.
    void SearchStep();
    void ShowResult(bool ok, bool answered);
    void SetResultImage(int index);
    void FinishWith(int result);

    QWidget* pages_ = nullptr;
    int resultImage_ = -1;
    bool busy_ = false; // a step talks to the module: the buttons wait
};
