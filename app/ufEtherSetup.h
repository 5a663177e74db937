#pragma once
// The Ethernet setup dialog: edits the network and service settings an
// Ethernet module keeps in its setup records (name, operating mode, ports and
// peer, web port, e-mail notification, telnet password, IP settings), reads
// them from the module again on demand and writes the changed records, then
// waits for the module to come back (possibly at a new address) and reads it
// again. Opened modally from the device window, or on its own in place of the
// main window when an Ethernet module could not be opened.

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "u_ARPManager.h"
#include "u_CommInterface.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QAction;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class TDataManager;
class TfDataSender;
class TfRalvoB;
class TfrmLMenuH;
class TfrmTlac;
class Tfrm_IPSet;

class TfEtherSetup : public QWidget {
    Q_OBJECT
public:
    // Asks the lock of the Ethernet settings first. Modal: suspends the device
    // window around the dialog and returns when it closes. Otherwise the window
    // is shown and lives on its own (it frees itself when closed). False when
    // the lock refused or the records could not be shown.
    static bool Execute(std::shared_ptr<TDataManager> manager, TfRalvoB* deviceWindow, QWidget* owner,
                        bool modal);
    // The one Ethernet setup window, or nullptr.
    static TfEtherSetup* Current();

    ~TfEtherSetup() override;

    // State, readable for whoever looks at the dialog.
    const std::shared_ptr<TDataManager>& Manager() const { return manager_; }
    uint32_t IP() const { return ip_; }
    uint64_t MACValue() const { return macValue_; }
    bool Loaded() const { return loaded_; }
    bool Modal() const { return modal_; }
    QWidget* CurrentPage() const;

    // The form and the records.
    bool FillForm();
    bool TakeForm();
    void ShowPage(QWidget* page);
    // Reading from the module, the page state after it, saving.
    void ReadFromDevice();
    // Records not read from the module: says so and offers to read them.
    void OfferReading();
    void UpdatePageState(bool forceEmpty);
    void Save();
    void ResolveSMTPServer();
    void RebuildAdapterMenu();
    void ChooseAdapter(uint32_t address);

    // Pages and their menu entries.
    TfrmLMenuH* lmMode = nullptr;
    TfrmLMenuH* lmTCP = nullptr;
    TfrmLMenuH* lmNet = nullptr;
    TfrmLMenuH* lmWeb = nullptr;
    QStackedWidget* pcPages = nullptr;
    QWidget* pnlMode = nullptr;
    QWidget* pnlTCP = nullptr;
    QWidget* pnlNetSet = nullptr;
    QWidget* pnlEmail = nullptr;
    QWidget* pnlNone = nullptr;
    QWidget* pnlError = nullptr;

    // General page.
    QLineEdit* txtName = nullptr;
    QComboBox* cbMode = nullptr;
    QCheckBox* chPWD = nullptr;
    QLineEdit* txtPwd = nullptr;
    QLineEdit* txtPwd2 = nullptr;
    // TCP/UDP page.
    QSpinBox* seSourcePort = nullptr;
    QComboBox* cbTCPType = nullptr;
    QSpinBox* seRemotePort = nullptr;
    QLineEdit* txtRemoteIP = nullptr;
    QCheckBox* chKeepConn = nullptr;
    // Network page.
    Tfrm_IPSet* frm_IPSet1 = nullptr;
    // Web/e-mail page.
    QSpinBox* seWebPort = nullptr;
    QCheckBox* chSendEmail = nullptr;
    QLineEdit* txtSMTPServer = nullptr;
    TfrmTlac* tlSMTPServ = nullptr;
    QLineEdit* txtFromEmail = nullptr;
    QLineEdit* txtToEmail = nullptr;
    QCheckBox* chSMTPAuth = nullptr;
    QLineEdit* txtSmtpUser = nullptr;
    QLineEdit* txtSmtpPwd = nullptr;
    QListWidget* chbInputs = nullptr;
    // Error page.
    QPushButton* cmdReload = nullptr;

    // The window's frame.
    QLabel* lblInfo = nullptr;
    QLabel* lblIntfInfo = nullptr;
    TfrmTlac* tlSave = nullptr;
    TfrmTlac* tlLoad = nullptr;
    TfrmTlac* tlExit = nullptr;
    TfrmTlac* cmdCrossRoad = nullptr;
    QMenu* pmCrossRoad = nullptr;
    QAction* mConnectOther = nullptr;
    QAction* mConnectAnother = nullptr;
    QAction* mQuit = nullptr;
    TfrmTlac* cmdSelAdapter = nullptr;
    QMenu* pmSelAdapt = nullptr;
    QLabel* lblCurrentAdapter = nullptr;

signals:
    // The window closed (a modal one is only hidden then).
    void Closed();

public slots:
    void cbModeChange();
    void cbTCPTypeChange();
    void chPWDClick();
    void tlSaveClick() { Save(); }
    void tlLoadClick() { ReadFromDevice(); }
    void cmdSelAdapterClick();
    void ConnectOtherClick();
    void ConnectAnotherClick();
    void QuitClick();

protected:
    TfEtherSetup(std::shared_ptr<TDataManager> manager, TfRalvoB* deviceWindow, QWidget* owner, bool modal);
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
    // Each text edit takes no more characters than its record field holds.
    void LimitTextEdits();
    QWidget* BuildModePage();
    QWidget* BuildTCPPage();
    QWidget* BuildNetPage();
    QWidget* BuildEmailPage();
    void UpdateTCPEnabling();
    void SetMenusEnabled(bool on);
    void SetAdapterLabel();
    QString Text(const char* path) const;
    // The module's address as text ("" when absent).
    QString IPText() const;
    QString MACText() const;
    bool IPInLocalSubnet(uint32_t address);
    // Algorithm steps of the saving; false ends it.
    bool ConfirmNewAddress(uint32_t newIP);
    // sending: set once datagrams went to the module (also when an error follows).
    bool WriteRecords(QPointer<TfDataSender>& sender, bool& sending);
    void WaitAndReadAgain(const ICommunicationInterfacePtr& connection, bool wrote);
    void ReadWith(QPointer<TfDataSender>& sender);
    void Notice(TfDataSender* sender, const QString& text, unsigned icon);

    std::shared_ptr<TDataManager> manager_;
    QPointer<TfRalvoB> deviceWindow_;
    bool modal_ = false;
    uint32_t ip_ = 0;
    uint64_t macValue_ = 0;
    bool loaded_ = false;
    bool populating_ = false;
    bool busy_ = false; // a read or a save is running: the window does not close under it
    bool closeAsked_ = false;
    QList<TIPListEntry> adapters_;
};
