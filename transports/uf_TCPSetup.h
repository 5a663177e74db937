#pragma once
// The TCP/UDP settings dialog of the socket transports: remote host and port,
// and for UDP the local port.

#include <QDialog>
#include <QString>
#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

class TfTCPIPDialog : public QDialog {
    Q_OBJECT
public:
    explicit TfTCPIPDialog(QWidget* owner = nullptr);

    // Modal entry points; true when the user confirmed with OK or Apply, and
    // then the arguments hold the dialog's values.
    static bool EditRemote(QWidget* owner, const QString& caption, QString& host, uint16_t& port);
    static bool EditRemoteLocal(QWidget* owner, const QString& caption, QString& host, uint16_t& localPort,
                                uint16_t& port);

    // The steps of the entry points before the dialog runs, for callers that
    // show it themselves.
    void PrepareRemote(const QString& caption, const QString& host, uint16_t port);
    void PrepareRemoteLocal(const QString& caption, const QString& host, uint16_t localPort, uint16_t port);

    bool Confirmed() const { return confirmed_; }
    QString Host() const { return host_; }
    uint16_t Port() const { return port_; }
    uint16_t LocalPort() const { return localPort_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Capture();
    void cmdAplyClick();
    void cmdOKClick();
    void chLocalPortClick(bool checked);
    void FieldChanged();

    QTabWidget* pcPage;
    QWidget* tsClient;
    QWidget* tsServer;
    QGroupBox* grpHost;
    QGroupBox* grpPort;
    QGroupBox* grpLocalPort;
    QLineEdit* txtHost;
    QSpinBox* sePort;
    QSpinBox* seListenPort;
    QCheckBox* chLocalPort;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
    QPushButton* cmdAply;

    bool confirmed_ = false;
    QString host_;
    uint16_t port_ = 0;
    uint16_t localPort_ = 0;
};

// For the socket transports' Setup: the remote-only form when remoteOnly (or
// localPort is null), else the form with the local page. True on OK or Apply.
bool ShowTCPSetup(QWidget* parent, const QString& caption, QString& host, uint16_t& port, bool remoteOnly,
                  uint16_t* localPort = nullptr);
