#pragma once
// The device window: the one window of a connected module. It shows the
// module's identification, its inputs and outputs as panels and its
// temperature, polls the module on a timer whose interval follows how long a
// poll takes, switches outputs (also for a set time), opens the device and
// global settings, saves the connection as a profile and restores a lost link.
// Errors blink in the lower left corner next to a bubble message.
//
// The module lives on the window's link (TRalvoLink): its own thread opens,
// loads, polls and switches it. The window posts polling rounds and commands
// and shows the values that come back; it never waits for the module, except
// where a dialog or a user's step needs the answer before it can go on, and
// then it keeps painting and shows that it waits.

#include "u_CommInterface.h"
#include "u_Profiles.h"
#include "u_RalvoAgreg.h"
#include "u_RalvoDevice.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class TfrmRPanelBase;
class TfrmTlac;
class TRalvoAgreg;
class TRalvoLink;
class TReconnectSchedule;
struct TSessionAccess;
class TRPanelList;
class TRPanelListHost;
class TDataManager;
class TChangeLogFile;
class TTrendStore;
class TfTrends;
enum class TChangeKind;
class TfTrafficMonitor;

class TfRalvoB : public QWidget {
    Q_OBJECT
public:
    explicit TfRalvoB(QWidget* parent = nullptr);
    ~TfRalvoB() override;

    // Checks a freshly opened transport before the module loads: throws
    // ERalvoError with the message to show; false when the user declined.
    using TModuleCheck = std::function<bool(const ICommunicationInterfacePtr&, uint8_t)>;
    // Opens the connection on a new link, checks and loads the module, waiting
    // without freezing; throws ERalvoError with the message to show when that
    // fails, false when the check declined.
    bool ConnectModule(const QString& connString, uint8_t address, const TModuleCheck& check = {});

    // The profile the window was opened from (Kind 0: none). Callers that
    // change its fields call ProfileChanged afterwards.
    TConnectRec& Profile() { return profile_; }
    const std::shared_ptr<TDataManager>& EthernetConfig() const { return ethernetConfig_; }
    void SetEthernetConfig(std::shared_ptr<TDataManager> records);
    void ProfileChanged();
    // Fills `record` for saving: the window's profile with the transport's
    // current parameters, the module's address and its identification.
    void BuildProfile(TConnectRec& record);

    // Around a dialog that restarts the module: no polling and no panels.
    void Suspend();
    void Resume();
    void SetModuleLost(bool on) { moduleLost_ = on; }
    bool ModuleLost() const { return moduleLost_; }
    // Whether the link's transport is open (asked of the link thread).
    bool LinkActive();
    // Around a change of the module's network settings: the link stops using
    // its transport, then takes it up again at the module's new place (an
    // empty host: where it was).
    void PauseLink();
    bool ResumeLinkAt(const QString& host, uint16_t port);

    // One poll with the temperature box updated, waited for; true when the module answered.
    bool RefreshNow();
    // A polling round posted by the timer has not come back yet.
    bool RoundInFlight() const { return roundInFlight_; }
    // Polling rounds whose results the window has shown.
    int RoundsDone() const { return roundsDone_; }

    // The error indicator and its bubble. durationMs -1: 8 s for information,
    // 15 s for an error; an empty caption: "Ralvo" or "Chyba".
    void ShowError(const QString& caption, const QString& text, int durationMs, bool info);
    void HideError();

    TRPanelList& PanelList() { return *panelList_; }
    // What the settings dialogs reach the module through.
    TSessionAccess Access();
    // The module's bus address as the link knows it now.
    uint8_t ModuleAddress();
    const TRalvoInfo& ModuleInfo() const { return info_; }
    uint8_t Features() const;
    // The module's identification answer, as the information bar shows it.
    QString IdentificationText() const;

    // The polling interval after a poll that took pollMs: raised to three times
    // the poll when below it, lowered to four times when above, within 0.5..10 s.
    static int NextRefreshInterval(int currentMs, int64_t pollMs);

    // What the indicator shows: -1 nothing, 0 a message, 1 a read failure, 2 a lost link.
    int ErrorKind() const { return errorKind_; }
    bool LinkOK() const { return linkOK_; }
    bool ReadErrorShown() const { return readErrorShown_; }
    double TimedSeconds() const { return timedSeconds_; }
    int RefreshDivisor() const { return refreshDivisor_; }
    bool Suspended() const { return suspended_; }
    // The caption and text last given to the indicator.
    QString ErrorCaption() const { return bubbleCaption_; }
    QString ErrorText() const { return bubbleText_; }

    // Controls, named as in the window's design.
    QWidget* pnlForm = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblSubtitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* imgLogo = nullptr;
    TfrmTlac* tlReconn = nullptr;
    TfrmTlac* tlRefr = nullptr;
    TfrmTlac* cmdCrossRoad = nullptr;
    TfrmTlac* cmdGlobalSet = nullptr;
    TfrmTlac* cmdSave = nullptr;
    QWidget* pnlInfoBar = nullptr;
    QLabel* lblInfo = nullptr;
    QLabel* lblIntfInfo = nullptr;
    QWidget* pnlLeft = nullptr;
    QWidget* pnlTemp = nullptr;
    QLabel* lblTempCapt = nullptr;
    QLabel* pnlTemperature = nullptr;
    QLabel* lblSetupCapt = nullptr;
    TfrmTlac* tlSetup = nullptr;
    TfrmTlac* tlEthSetup = nullptr;
    TfrmTlac* tlClose = nullptr;
    QWidget* pnlError = nullptr;
    QLabel* imgError1 = nullptr;
    QLabel* imgError2 = nullptr;
    QScrollArea* sbPanels = nullptr;
    QWidget* pnlScroll = nullptr;
    QWidget* pnlPanels = nullptr;
    QLabel* lblInputCapt = nullptr;
    QLabel* lblOutputCapt = nullptr;
    QLabel* imgHolder = nullptr;
    QTimer* timRefresh = nullptr;
    QTimer* timResize = nullptr;
    QTimer* timHideError = nullptr;
    QMenu* pmSave = nullptr;
    QAction* mSaveChanges = nullptr;
    QAction* mSaveAs = nullptr;
    QAction* mAddFavourite = nullptr;
    QAction* mProfileProps = nullptr;
    QMenu* pmGlobal = nullptr;
    QAction* mGlobalSettings = nullptr;
    QAction* mTrafficLog = nullptr;
    QMenu* pmCrossRoad = nullptr;
    QAction* mConnectOther = nullptr;
    QAction* mConnectAnother = nullptr;
    QAction* mQuit = nullptr;
    QMenu* pmOutputTimed = nullptr;
    QAction* mTimedOn = nullptr;
    QAction* mTimedOff = nullptr;

    // Trends and the change log: both follow the values of the polling rounds (Polled).
    QAction* mTrends = nullptr;
    QAction* mChangeLog = nullptr;
    QAction* mChangeLogDaily = nullptr;
    QTimer* timChangeLog = nullptr; // writes the change log out each second
    // Starts writing every change to `file` (a new file a day when daily); false
    // when the file cannot be written.
    bool StartChangeLog(const QString& file, bool daily);
    void StopChangeLog();
    // The file chosen for the change log, empty when it is off.
    QString ChangeLogPath() const;
    // The trends window, when open.
    TfTrends* Trends() const;
    // What the change log and the trends call the module: the profile's name, else its identification.
    QString ModuleName() const;
    // The traffic monitor: its header button and its item in pmGlobal.
    TfrmTlac* cmdMonitor = nullptr;
    QAction* mTrafficMonitor = nullptr;
    // Opens (or brings up) the monitor; it hears the link's traffic while open.
    void ShowTrafficMonitor();
    TfTrafficMonitor* TrafficMonitor() const;

signals:
    // A polling round read the whole module: its values, after the panels show them.
    void Polled(const TModuleValues& values);

public slots:
    void timRefreshTimer();
    void timHideErrorTimer();
    void RearrangePanels();
    void tlReconnClick();
    void tlRefrClick();
    void tlSetupClick();
    void tlEthSetupClick();
    void cmdGlobalSetClick();
    void SaveChangesClick();
    void SaveAsClick();
    void AddFavouriteClick();
    void ProfilePropsClick();
    void ConnectOtherClick();
    void ConnectAnotherClick();
    void QuitClick();
    void TimedSwitch(bool on);
    void TrendsClick();
    void ChangeLogClick();
    void timChangeLogTimer();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void BuildMenus();
    void LayoutControls();
    void UpdateRefreshButton();
    void UpdateSaveMenu();
    void ShowBubbleNow();
    void BubbleClicked();
    void ErrorIndicatorClicked();
    void SessionCommError();
    void SessionPanelAction(int outputNumber, uint8_t action, uint8_t param);
    // A gesture on an output panel: switching goes to the link, a menu shows at once.
    void PanelGesture(int outputNumber, uint8_t action, uint8_t param);
    struct TRound;
    void PostRound(bool waited);
    void RoundDone(const TRound& round);
    // Runs job on the link thread and waits for it, with the window busy meanwhile.
    bool AwaitLink(const std::function<void(TRalvoAgreg&)>& job);
    // Around a wait of the window's own (the link, a dialog): a close asked
    // meanwhile is carried out once the last such wait is over.
    class TBusy {
    public:
        explicit TBusy(TfRalvoB* w);
        ~TBusy();
        TBusy(const TBusy&) = delete;
        TBusy& operator=(const TBusy&) = delete;

    private:
        TfRalvoB* window_;
    };
    QString DefaultProfileName() const;
    // A text prompt owned by this window; false on cancel or when the window went away.
    bool AskText(const QString& caption, const QString& prompt, const QString& initial, QString& text);
    // Saves `record` as `file` in the favourites under `name` (asking before it
    // replaces a profile there); the window then holds that profile.
    void SaveToFavourites(const TConnectRec& record, const QString& name, const QString& file);
    bool WriteProfileOrSay(TConnectRec& record);

    // Automatic reconnection: attempts on the link thread while the link is lost.
    void ReconnectAttempt(int n);
    void ReconnectDone(const TRalvoLink* link, bool back);
    // The lost link's indicator says text now, without showing its bubble again.
    void SetLinkLostText(const QString& text);
    TReconnectSchedule* reconnect_ = nullptr;

    // Closed (not deleted): it frees itself once its thread has let the module go.
    TRalvoLink* link_ = nullptr;
    std::unique_ptr<TRPanelList> panelList_;
    std::unique_ptr<TRPanelListHost> host_;
    // What the last load and round told about the module.
    TRalvoInfo info_;
    QString serialNumber_;
    uint8_t address_ = 0;
    uint8_t lastRoundError_ = 0;
    bool roundInFlight_ = false;
    int busy_ = 0;            // waits of the window's own in progress (TBusy)
    bool closeAsked_ = false; // closed during one of them
    int roundsDone_ = 0;

    bool layoutReady_ = false;
    int blinkCount_ = 0;
    int displayMs_ = 0;
    QPointer<QLabel> blinkImage_;
    // Ethernet configuration records given at opening (shared with the opener,
    // which may still offer them to the setup after a failed open).
    std::shared_ptr<TDataManager> ethernetConfig_;
    int tickCount_ = 0;
    int refreshDivisor_ = 1;
    bool suspended_ = false;
    bool moduleLost_ = false;
    TConnectRec profile_;
    double timedSeconds_ = 1.0;
    bool readErrorShown_ = false;
    bool linkOK_ = false;
    int errorKind_ = 0;
    bool firstResize_ = false;

    static constexpr int kRelayouts = 3;
    int relayoutBudget_ = kRelayouts; // layouts after scroll bars came or went
    bool bubbleError_ = true;
    QString bubbleCaption_, bubbleText_;
    QPointer<TfrmRPanelBase> timedPanel_;

    // Trends and the change log.
    void FollowValues(const TModuleValues& values);
    QString PointName(TChangeKind kind, int number) const;
    std::shared_ptr<TTrendStore> trendStore_;
    QPointer<TfTrends> trends_;
    std::unique_ptr<TChangeLogFile> changeLog_;
    // The traffic monitor's observer goes to the link while the monitor is open.
    void BuildTrafficMonitorControls();
    void AttachTrafficMonitor();
    void DetachTrafficMonitor();
    QPointer<TfTrafficMonitor> monitor_;
};

// Opens (or reuses) the one device window on the connection: the transport is
// created, opened and checked (check, when given) on the window's link thread,
// then the module is loaded; throws ERalvoError with the message to show when
// that fails. Records, when given, replace the window's EthernetConfig and
// show tlEthSetup.
bool OpenDeviceWindow(const QString& connString, uint8_t address,
                      const TConnectRec* profile /* nullptr: none */,
                      std::shared_ptr<TDataManager> ethernetConfig = {},
                      const TfRalvoB::TModuleCheck& check = {});
// The device window, or nullptr.
TfRalvoB* DeviceWindow();
