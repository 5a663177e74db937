#pragma once
// The program's first window: the list of saved connection profiles, the
// commands that open, copy, rename and delete them, the global menu, and the
// opening services every other window uses (OpenSpec, OpenConn, CheckDevice).

#include "u_CommInterface.h"
#include "u_DeskMain.h"
#include "u_Profiles.h"

#include <QStringList>
#include <QWidget>
#include <memory>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class TfrmTlac;
class TDM;
class TDataManager;
class TfDataSender;

class TfRalvoBMain : public QWidget, public IDeskMain {
    Q_OBJECT
public:
    explicit TfRalvoBMain(QWidget* parent = nullptr);
    ~TfRalvoBMain() override;

    // Item data roles of a profile entry.
    enum { roleConnDef = Qt::UserRole + 1, roleDescription, roleFileName };

    // Opening services; errors are raised as ERalvoError with the message to show.
    bool OpenSpec(const QString& spec, uint8_t defaultAddress = 254);
    bool OpenConn(const QString& connString, uint8_t address);
    // The same with the module's Ethernet configuration records for the device window.
    bool OpenConn(const QString& connString, std::shared_ptr<TDataManager> records, uint8_t address);
    // Finds the module by ip (dotted text) or mac over the configuration
    // protocol, checks its records (type, password, mode) and opens its data
    // channel. bindIP: local adapter address (first octet lowest), 0 for any;
    // port: configuration port, 0 for the standard one. Errors after the
    // address check are put to the user, who may go on to the Ethernet setup.
    bool OpenEthernet(const QString& ip, const QString& mac, uint32_t bindIP, uint16_t port);
    // 100 ms slices waited for an Ethernet module to restart with new settings.
    int EthRestartSlices = 121;
    // Opens intf when needed and checks that a Ralvo answers at address; throws
    // ERalvoError with the message to show. Runs on the thread that owns intf
    // (the device window's link thread).
    static bool CheckDevice(const ICommunicationInterfacePtr& intf, uint8_t address);

    // Rebuilds the list from the profiles folder (or `folder`), keeping the selection.
    void ListProfiles(const QString& folder = {});

    // Acts on the command line's specification: true when the program goes on,
    // with the module's window or, when nothing opened without an error (a
    // question answered No, a prompt cancelled), with the main window shown;
    // false after an error, shown with the caption "Ralvo Desk - " + spec.
    bool HandleCommandLine(const QString& spec);

    // Profile commands on the selected entry (the menu handlers call these).
    void ConnectSelected();
    void DeleteSelected();
    void ShowSelectedProperties();
    void SaveSelectedCopy();
    bool CopySelectedTo(const QString& target);
    void OpenOtherFile();
    // Renames the profile in `fileName` (an entry's caption was edited).
    void RenameProfileEntry(const QString& fileName, const QString& newName);
    // Copies dropped profile files into the profiles folder; true when any was copied.
    bool ImportProfiles(const QStringList& files);

    // Ends the program the way closing the last window does (also on SIGTERM).
    void CloseProgram();

    // IDeskMain
    void DeviceWindowShown() override;
    void DeviceWindowClosed() override;
    void SetClosing(bool on) override { closing_ = on; }
    void SetStartedWithSpec(bool on) override { startedWithSpec_ = on; }
    QString CurrentSpec() const override { return currentSpec_; }
    // EthRestartSlices × 100 ms with the information bar "Inicializace Ralva".
    void WaitForModuleInit(QWidget* owner) override;
    void SetCurrentSpec(const QString& spec) { currentSpec_ = spec; }
    bool Closing() const { return closing_; }
    bool StartedWithSpec() const { return startedWithSpec_; }

    QListWidget* lvProfiles = nullptr;
    TfrmTlac* cmdCon = nullptr;
    TfrmTlac* frmTlac1 = nullptr;
    TfrmTlac* cmdGlobalSet = nullptr;
    QLabel* lblVersion = nullptr;
    QMenu* pmGlobal = nullptr;
    QMenu* pmList = nullptr;
    QAction* Pripojit1 = nullptr;
    QAction* Pripojitjine1 = nullptr;
    QAction* Odstranit1 = nullptr;
    QAction* Vlastnosti1 = nullptr;
    QAction* Ulozitkopii1 = nullptr;
    QAction* Obecnnastaven1 = nullptr;
    QAction* Zaslatdotesselterminlu1 = nullptr;
    QAction* NastavitTimeout1 = nullptr;
    QAction* NastavitTimeout2 = nullptr;
    QAction* ekatceltimeoutnaodpov1 = nullptr;
    QAction* ekatceltimeoutnaodpov2 = nullptr;

signals:
    // The program should end now (the main window closed, or the device window
    // closed while the program was to end with it).
    void ProgramEnded();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildForm();
    void UpdateListActions();
    bool OpenConnWith(const QString& connString, uint8_t address, const TConnectRec* profile,
                      std::shared_ptr<TDataManager> records = {});
    // Steps of OpenEthernet; see there.
    bool QueryEthernet(TfDataSender* sender, QString& ip, const QString& mac, TDataManager& records);
    bool ConnectEthernet(const QString& ip, const std::shared_ptr<TDataManager>& records,
                         const TConnectRec* profile);
    void WaitForRestart(TfDataSender* sender);
    const TConnectRec* openingProfile_ = nullptr;
    void AskTimeout();
    void ShowError(const QString& message, const QString& caption = {});
    QListWidgetItem* Selected() const;

    TDM* dm_ = nullptr;
    QString currentSpec_;
    bool startedWithSpec_ = false;
    bool closing_ = false;
    bool building_ = false; // the list is being rebuilt: item changes are not renames
};
