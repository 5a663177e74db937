#pragma once
// The new-connection wizard: the user picks the kind of interface, fills in its
// page and connects through the main window's opening services. On success the
// main window gets the connection's specification, the entered values are
// remembered in the settings document and a profile is offered.

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class TAfPortComboBox;
class TfrmTlac;
class TfRalvoBMain;

class TfSelectNew : public QDialog {
    Q_OBJECT
public:
    // The interface pages, also the values of recentvalues.lastsel.
    enum TPage { pgFirst, pgCom, pgUSB, pgTCP, pgEth };

    explicit TfSelectNew(TfRalvoBMain* main, QWidget* owner = nullptr);
    ~TfSelectNew() override;

    // Runs the wizard modally; on a connection remembers the values and offers
    // the profile. True when a module was connected.
    static bool Execute(TfRalvoBMain* main);

    bool Connected() const { return connected_; }
    TPage CurrentPage() const;
    QWidget* PageWidget(TPage page) const;
    // The page that connected (valid when Connected()).
    TPage ConnectedPage() const { return connectedPage_; }

    // Remembered values (recentvalues of the settings document).
    void LoadRecentValues();
    void SaveRecentValues();

    // Tries the baud-rate box's rates from the fastest down on the port; the
    // rate that got an answer, else 0 with "<vyhledat>" selected again. A user
    // who cancels the progress window ends the search (also 0).
    uint32_t SearchBaudRate(const QString& portText);
    bool SearchCancelled() const { return searchCancelled_; }

    // Asks for the name of a new profile, `proposal` pre-filled; true when confirmed.
    static bool AskProfileName(QWidget* owner, const QString& proposal, QString& name);
    // The profile offer after a connection; owner of its questions: `owner`.
    static void OfferProfile(TfRalvoBMain* main, QWidget* owner);
    // The first of base, "base (1)", "base (2)", … whose file is free in `folder`.
    static QString UniqueProfileName(const QString& base, const QString& folder);

    // Controls, named as in the dialog's design.
    QStackedWidget* pnlHolder = nullptr;
    QWidget* pnlFirst = nullptr;
    QWidget* pnlCom = nullptr;
    QWidget* pnlUSB = nullptr;
    QWidget* pnlTCP = nullptr;
    QWidget* pnlEth = nullptr;
    QRadioButton* rbFirstCom = nullptr;
    QRadioButton* rbFirstUSB = nullptr;
    QRadioButton* rbFirstEth = nullptr;
    QRadioButton* rbFirstTcp = nullptr;
    TfrmTlac* cmdNext1 = nullptr;
    TfrmTlac* cmdStorno = nullptr;
    TAfPortComboBox* cpCOMPort = nullptr;
    QComboBox* cbBaudrate = nullptr;
    QLineEdit* txtCOMAddres = nullptr;
    TfrmTlac* tlComConn = nullptr;
    TfrmTlac* tlComBack = nullptr;
    QComboBox* cbUSBDevice = nullptr;
    QLineEdit* txtUSBSerial = nullptr;
    QLabel* lblVirtInfo = nullptr;
    TfrmTlac* tlUSBConn = nullptr;
    TfrmTlac* tlUSBBack = nullptr;
    QLineEdit* txtEthIP = nullptr;
    QSpinBox* seEthPort = nullptr;
    QLineEdit* txtEthAddr = nullptr;
    QCheckBox* chUDP = nullptr;
    TfrmTlac* tlTCPConn = nullptr;
    TfrmTlac* tlTCPBack = nullptr;
    QRadioButton* rbIP = nullptr;
    QRadioButton* rbMac = nullptr;
    QLineEdit* txtIP = nullptr;
    QLineEdit* txtMac = nullptr;
    QCheckBox* chUDPPort = nullptr;
    QSpinBox* seUDPPort = nullptr;
    QLabel* lblCurrentAdapter = nullptr;
    TfrmTlac* cmdSelAdapter = nullptr;
    QMenu* pmSelAdapt = nullptr;
    TfrmTlac* frmTlac7 = nullptr;
    TfrmTlac* tlEthConn = nullptr;
    TfrmTlac* tlEthBack = nullptr;
    // The progress window of the baud-rate search while it runs.
    QDialog* SearchWindow() const { return searchWindow_; }

public slots:
    void cmdNext1Click();
    void BackClick();
    void cmdStornoClick(); // asks, then closes
    void tlComConnClick();
    void tlUSBConnClick();
    void tlTCPConnClick();
    void tlEthConnClick();
    void cmdSelAdapterClick();
    void frmTlac7Click();
    // Fills the USB device list (on entering its page).
    void FillUSBList();
    // Rebuilds pmSelAdapt from the local address list.
    void RebuildAdapterMenu();
    void ShowAdapterLabel();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    // Enter and Escape reach the dialog before the field that has the focus.
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildForm();
    void ShowPage(TPage page);
    // Enter: the page's forward button; Escape: its back button. False for other keys.
    bool HandleKey(int key);
    void FirstRadioClicked();
    void UsbDeviceSelected(int index);
    // Runs one forward action; its errors are shown and the dialog stays.
    void Forward(TPage page, void (TfSelectNew::*action)());
    void ConnectCom();
    void ConnectUSB();
    void ConnectTCP();
    void ConnectEth();
    // Opens through the main window; on success takes `spec` as its specification.
    bool OpenConnAndKeep(const QString& connString, uint8_t address, const QString& spec);
    void Succeeded(TPage page);

    TfRalvoBMain* main_;
    bool connected_ = false;
    TPage connectedPage_ = pgFirst;
    QDialog* searchWindow_ = nullptr;
    std::atomic<bool> searchCancelled_{false};
};
