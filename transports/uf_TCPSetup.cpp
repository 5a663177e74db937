/*
 * Builds the TCP/IP settings dialog with a Remote tab for host and port and a Local tab for the
 * local port. PrepareRemote or PrepareRemoteLocal must fill the fields before exec; PrepareRemote
 * also hides the Local tab. OK and Apply both copy the fields into host_, port_ and localPort_
 * through Capture and set confirmed_. The static Edit functions return those captured values only
 * when confirmed_ is set, whatever exec returned, and ShowTCPSetup picks which of the two runs.
 */
#include "uf_TCPSetup.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// Both port fields are built here so they share the same range and arrows.
QSpinBox* MakePortField(const char* name, QWidget* parent) {
    auto* e = new QSpinBox(parent);
    e->setObjectName(QLatin1String(name));
    // Bounded to the port range so that a typed value can never wrap around.
    e->setRange(0, 65535);
    e->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    return e;
}

// Wraps one field in a titled group box with its own layout.
QGroupBox* MakeGroup(const char* name, const QString& title, QWidget* field, QWidget* parent) {
    auto* g = new QGroupBox(title, parent);
    g->setObjectName(QLatin1String(name));
    auto* l = new QVBoxLayout(g);
    l->addWidget(field);
    return g;
}
} // namespace

TfTCPIPDialog::TfTCPIPDialog(QWidget* owner)
    : QDialog(owner,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("fTCPIPDialog"));
    setWindowTitle(QStringLiteral("Configuration"));

    pcPage = new QTabWidget(this);
    pcPage->setObjectName(QStringLiteral("pcPage"));

    tsClient = new QWidget(pcPage);
    tsClient->setObjectName(QStringLiteral("tsClient"));
    txtHost = new QLineEdit(tsClient);
    txtHost->setObjectName(QStringLiteral("txtHost"));
    sePort = MakePortField("sePort", tsClient);
    grpHost = MakeGroup("grpHost", QStringLiteral(" Host "), txtHost, tsClient);
    grpPort = MakeGroup("grpPort", QStringLiteral(" Port "), sePort, tsClient);
    auto* clientLayout = new QVBoxLayout(tsClient);
    clientLayout->addWidget(grpHost);
    clientLayout->addWidget(grpPort);
    clientLayout->addStretch();
    pcPage->addTab(tsClient, QStringLiteral("Remote"));

    tsServer = new QWidget(pcPage);
    tsServer->setObjectName(QStringLiteral("tsServer"));
    seListenPort = MakePortField("seListenPort", tsServer);
    grpLocalPort = MakeGroup("grpLocalPort", QStringLiteral(" Local port "), seListenPort, tsServer);
    chLocalPort = new QCheckBox(QStringLiteral("Automatic local port"), tsServer);
    chLocalPort->setObjectName(QStringLiteral("chLocalPort"));
    // Hidden here; only PrepareRemoteLocal shows it.
    chLocalPort->setVisible(false);
    auto* serverLayout = new QVBoxLayout(tsServer);
    serverLayout->addWidget(grpLocalPort);
    serverLayout->addWidget(chLocalPort);
    serverLayout->addStretch();
    pcPage->addTab(tsServer, QStringLiteral("Local"));

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdAply = new QPushButton(QStringLiteral("Apply"), this);
    cmdAply->setObjectName(QStringLiteral("cmdAply"));
    // Apply starts disabled and is enabled by FieldChanged on any host or port edit.
    cmdAply->setEnabled(false);
    auto* bar = new QHBoxLayout;
    bar->addStretch();
    bar->addWidget(cmdOK);
    bar->addWidget(cmdCancel);
    bar->addWidget(cmdAply);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pcPage);
    layout->addLayout(bar);

    connect(txtHost, &QLineEdit::textChanged, this, &TfTCPIPDialog::FieldChanged);
    connect(sePort, &QSpinBox::valueChanged, this, &TfTCPIPDialog::FieldChanged);
    connect(seListenPort, &QSpinBox::valueChanged, this, &TfTCPIPDialog::FieldChanged);
    // The checkbox drives the local port field's enabled state through chLocalPortClick.
    connect(chLocalPort, &QCheckBox::toggled, this, &TfTCPIPDialog::chLocalPortClick);
    connect(cmdAply, &QPushButton::clicked, this, &TfTCPIPDialog::cmdAplyClick);
    connect(cmdOK, &QPushButton::clicked, this, &TfTCPIPDialog::cmdOKClick);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfTCPIPDialog::showEvent(QShowEvent* event) {
    // Titles are set again on every show; the group titles given here replace the ones passed at
    // construction, such as " Host " becoming "Host IP".
    pcPage->setTabText(pcPage->indexOf(tsClient), QStringLiteral("Remote"));
    pcPage->setTabText(pcPage->indexOf(tsServer), QStringLiteral("Local"));
    grpHost->setTitle(QStringLiteral("Host IP"));
    grpPort->setTitle(QStringLiteral("Port"));
    grpLocalPort->setTitle(QStringLiteral("Local port"));
    chLocalPort->setText(QStringLiteral("Automatic local port"));
    cmdOK->setText(QStringLiteral("OK"));
    cmdCancel->setText(QStringLiteral("Cancel"));
    cmdAply->setText(QStringLiteral("Apply"));
    QDialog::showEvent(event);
}

void TfTCPIPDialog::PrepareRemote(const QString& caption, const QString& host, uint16_t port) {
    setWindowTitle(caption);
    // Only the remote settings are edited, so the Local tab is hidden.
    pcPage->setTabVisible(pcPage->indexOf(tsServer), false);
    pcPage->setCurrentWidget(tsClient);
    txtHost->setText(host);
    sePort->setValue(port);
    // setText and setValue above may fire FieldChanged, so Apply is disabled again afterwards.
    cmdAply->setEnabled(false);
}

void TfTCPIPDialog::PrepareRemoteLocal(const QString& caption, const QString& host, uint16_t localPort,
                                       uint16_t port) {
    setWindowTitle(caption);
    pcPage->setCurrentWidget(tsClient);
    chLocalPort->setVisible(true);
    // The host is shown as well, so that confirming never blanks it.
    txtHost->setText(host);
    sePort->setValue(port);
    seListenPort->setValue(localPort);
    // A local port of 0 means automatic: the box is ticked and the number field disabled.
    chLocalPort->setChecked(localPort == 0);
    seListenPort->setEnabled(localPort != 0);
    cmdAply->setEnabled(false);
}

void TfTCPIPDialog::FieldChanged() {
    cmdAply->setEnabled(true);
}

void TfTCPIPDialog::chLocalPortClick(bool checked) {
    seListenPort->setEnabled(!checked);
}

void TfTCPIPDialog::Capture() {
    // Takes a half-typed number as it stands, like leaving the field would.
    sePort->interpretText();
    seListenPort->interpretText();
    host_ = txtHost->text();
    port_ = uint16_t(sePort->value());
    // With automatic ticked the local port is stored as 0, whatever number the field shows.
    localPort_ = chLocalPort->isChecked() ? 0 : uint16_t(seListenPort->value());
}

void TfTCPIPDialog::cmdAplyClick() {
    // Apply counts as confirmation: after Apply then Cancel, the Edit functions still return true
    // with the values captured at Apply, and later edits are dropped.
    confirmed_ = true;
    Capture();
    cmdAply->setEnabled(false);
}

void TfTCPIPDialog::cmdOKClick() {
    confirmed_ = true;
    Capture();
    // accept ends exec with Accepted only after the values are captured.
    accept();
}

bool TfTCPIPDialog::EditRemote(QWidget* owner, const QString& caption, QString& host, uint16_t& port) {
    TfTCPIPDialog dlg(owner);
    dlg.PrepareRemote(caption, host, port);
    // Only Confirmed decides the result; exec's return value is ignored.
    dlg.exec();
    if (!dlg.Confirmed()) return false;
    host = dlg.Host();
    port = dlg.Port();
    return true;
}

bool TfTCPIPDialog::EditRemoteLocal(QWidget* owner, const QString& caption, QString& host,
                                    uint16_t& localPort, uint16_t& port) {
    TfTCPIPDialog dlg(owner);
    dlg.PrepareRemoteLocal(caption, host, localPort, port);
    dlg.exec();
    if (!dlg.Confirmed()) return false;
    host = dlg.Host();
    port = dlg.Port();
    // localPort is 0 when automatic was ticked.
    localPort = dlg.LocalPort();
    return true;
}

bool ShowTCPSetup(QWidget* parent, const QString& caption, QString& host, uint16_t& port, bool remoteOnly,
                  uint16_t* localPort) {
    // Without a place to return the local port, or when only remote settings are wanted, the
    // remote-only dialog runs and localPort is not touched.
    if (remoteOnly || !localPort) return TfTCPIPDialog::EditRemote(parent, caption, host, port);
    return TfTCPIPDialog::EditRemoteLocal(parent, caption, host, *localPort, port);
}
