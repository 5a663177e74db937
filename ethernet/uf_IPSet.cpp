/*
 * Builds the address entry as three line edits with buddy captions in a grid, plus an "automatic"
 * box beside the mask. The getters turn the dotted text into values through TARPManager. While the
 * automatic mask is on, the mask edit is disabled and holds the class default of the IP text. That
 * default is filled in again when the IP edit is finished, when the box is clicked, and when
 * SetValues decides on automatic.
 */
#include "uf_IPSet.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "u_ARPManager.h"

namespace {
// Serves two purposes: IsValid refuses an address equal to it, and SetValues takes a mask equal to
// it as "no mask of the module's own".
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

QLineEdit* AddressEdit(QWidget* parent, const char* name, const QString& text) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(QString::fromLatin1(name));
    // Fifteen characters is the length of the longest dotted address, 255.255.255.255.
    e->setMaxLength(15);
    // Room for 255.255.255.255 in any font.
    e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);
    return e;
}

QLabel* Caption(QWidget* parent, const char* name, const QString& text, QWidget* buddy) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setBuddy(buddy);
    return l;
}
} // namespace

Tfrm_IPSet::Tfrm_IPSet(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("frm_IPSet"));
    txtIP = AddressEdit(this, "txtIP", QString());
    txtMask = AddressEdit(this, "txtMask", QStringLiteral("0.0.0.0"));
    txtGate = AddressEdit(this, "txtGate", QStringLiteral("0.0.0.0"));
    lblIP = Caption(this, "lblIP", QStringLiteral("IP adresa"), txtIP);
    lblMask = Caption(this, "lblMask", QStringLiteral("Maska podsítě"), txtMask);
    lblGate = Caption(this, "lblGate", QStringLiteral("Výchozí brána"), txtGate);
    chAutoMask = new QCheckBox(QStringLiteral("automaticky"), this);
    chAutoMask->setObjectName(QStringLiteral("chAutoMask"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(lblIP, 0, 0);
    grid->addWidget(txtIP, 0, 1);
    grid->addWidget(lblMask, 1, 0);
    grid->addWidget(txtMask, 1, 1);
    grid->addWidget(chAutoMask, 1, 2);
    grid->addWidget(lblGate, 2, 0);
    grid->addWidget(txtGate, 2, 1);
    grid->setColumnStretch(3, 1);

    // editingFinished covers both leaving the field and Enter.
    connect(txtIP, &QLineEdit::editingFinished, this, &Tfrm_IPSet::txtIPExit);
    connect(chAutoMask, &QCheckBox::clicked, this, &Tfrm_IPSet::chAutoMaskClick);
    // The widget starts in automatic mode, with the mask edit disabled and filled from the still
    // empty IP text.
    SetAutoMask(true);
}

uint32_t Tfrm_IPSet::GetIP() const {
    return TARPManager::TextToIP(txtIP->text());
}

QString Tfrm_IPSet::GetIPText() const {
    return txtIP->text();
}

uint32_t Tfrm_IPSet::GetMask() const {
    // Even while the disabled edit shows the class default, the automatic mask gives 0.
    if (txtMask->text().isEmpty() || chAutoMask->isChecked()) return 0;
    return TARPManager::TextToIP(txtMask->text());
}

uint32_t Tfrm_IPSet::GetGateway() const {
    if (txtGate->text().isEmpty()) return 0;
    return TARPManager::TextToIP(txtGate->text());
}

QString Tfrm_IPSet::GetGatewayText() const {
    return txtGate->text();
}

void Tfrm_IPSet::SetIPText(const QString& text) {
    txtIP->setText(text);
}

void Tfrm_IPSet::SetMaskText(const QString& text) {
    txtMask->setText(text);
}

void Tfrm_IPSet::SetMask(uint32_t address) {
    SetMaskText(TARPManager::IPToText(address));
}

void Tfrm_IPSet::SetGatewayText(const QString& text) {
    txtGate->setText(text);
}

void Tfrm_IPSet::SetValues(const QString& ip, const QString& mask, const QString& gateway) {
    SetAutoMask(false);
    SetIPText(ip);
    SetMaskText(mask);
    SetGatewayText(gateway);
    // A module without a mask of its own (no host bits) reports all ones.
    SetAutoMask(!TARPManager::IsValidIP(mask) || TARPManager::TextToIP(mask) == kAllOnes);
}

bool Tfrm_IPSet::GetAutoMask() const {
    return chAutoMask->isChecked();
}

void Tfrm_IPSet::SetAutoMask(bool on) {
    chAutoMask->setChecked(on);
    txtMask->setEnabled(!on);
    // Switching automatic off keeps whatever mask text was last shown.
    if (on) UpdateAutoMask();
}

void Tfrm_IPSet::UpdateAutoMask() {
    const QString mask = TARPManager::DefaultMaskText(txtIP->text());
    if (txtMask->text() != mask) txtMask->setText(mask);
}

bool Tfrm_IPSet::IsValid() const {
    const QString ip = txtIP->text();
    if (ip.isEmpty() || !TARPManager::IsValidIP(ip)) return false;
    const uint32_t address = GetIP();
    if (address == 0 || address == kAllOnes) return false;
    const QString mask = txtMask->text();
    // The mask text is checked even while automatic, since it is still the text held in the edit.
    if (!mask.isEmpty() && !TARPManager::IsValidIP(mask)) return false;
    const QString gateway = txtGate->text();
    return gateway.isEmpty() || TARPManager::IsValidIP(gateway);
}

void Tfrm_IPSet::txtIPExit() {
    // A mask typed by hand is kept when the IP changes.
    if (GetAutoMask()) UpdateAutoMask();
}

void Tfrm_IPSet::chAutoMaskClick() {
    // Clicked is emitted only on a user's click and not by setChecked, so this call cannot
    // recurse. It brings the edit's enabled state and the mask text into line with the new check
    // state.
    SetAutoMask(chAutoMask->isChecked());
}
