#pragma once
// The address entry shared by the IP-address wizard and the Ethernet setup
// dialog: IP address, netmask and default gateway as dotted text, with an
// automatic mask that follows the class of the address.
//
// Addresses are 32-bit values held first octet in the lowest byte.

#include <QWidget>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;

class Tfrm_IPSet : public QWidget {
    Q_OBJECT
public:
    explicit Tfrm_IPSet(QWidget* parent = nullptr);

    // Controls, public so that the dialogs and tests reach them as a user would.
    QLabel* lblIP = nullptr;
    QLabel* lblMask = nullptr;
    QLabel* lblGate = nullptr;
    QLineEdit* txtIP = nullptr;
    QLineEdit* txtMask = nullptr;
    QLineEdit* txtGate = nullptr;
    QCheckBox* chAutoMask = nullptr;

    // 255.255.255.255 for a text that is no address.
    uint32_t GetIP() const;
    QString GetIPText() const;
    // 0 when the mask is left empty or automatic: the module then uses its standard mask.
    uint32_t GetMask() const;
    // 0 when the gateway is left empty.
    uint32_t GetGateway() const;
    QString GetGatewayText() const;

    void SetIPText(const QString& text);
    void SetMaskText(const QString& text);
    void SetMask(uint32_t address);
    void SetGatewayText(const QString& text);
    // The automatic mask is switched on when the mask text is no address or all ones.
    void SetValues(const QString& ip, const QString& mask, const QString& gateway);

    bool GetAutoMask() const;
    void SetAutoMask(bool on);
    // The mask text becomes the class default of the address in txtIP.
    void UpdateAutoMask();

    // A usable address (neither 0 nor all ones), and a mask and gateway that are empty or addresses.
    bool IsValid() const;

public slots:
    void txtIPExit();
    void chAutoMaskClick();
};
