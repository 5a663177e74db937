#pragma once
// Global settings: the password lock of the settings dialogs, periodic refresh
// and automatic reconnection of device windows and the association of profile
// files, kept in the settings
// document's `global` element; the dialog that edits them.

#include <QDialog>
#include <QString>
#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

struct TGlobalSettings {
    QString PasswordHash;       // 32 lowercase hex digits, or empty
    bool LockEnabled = false;   // exactly when PasswordHash is not empty
    uint8_t ProtectedAreas = 0; // bit n = area n
    bool PeriodicRefresh = false;
    bool AutoReconnect = true; // a lost link is tried again by itself
};

enum TLockArea : int { laGlobalSettings = 0, laEthernetSettings = 1, laDeviceSettings = 2 };

TGlobalSettings& GlobalSettings();

// True when the caller may open the dialog of `area` (0 global settings,
// 1 Ethernet settings, 2 device settings); asks for the password when the area
// is locked and says "Neplatné heslo." when the entry is wrong.
bool CheckLock(int area, QWidget* owner = nullptr);
// CheckLock(0), then the dialog; true when the user confirmed and the settings were stored.
bool ShowGlobalSettings(QWidget* owner = nullptr);
// Reads the `global` element into GlobalSettings() and keeps the .rdk association as
// stored; never takes the type from a default application the user chose since.
void ApplyGlobalSettings();
// MD5 of "pwd:" + password + the build's salt, as 32 lowercase hex digits.
QString PasswordHash(const QString& password);

inline constexpr const char* kProfileExtension = ".rdk";
inline constexpr const char* kProfileClassName = "RalvoDeskFile";

class TfGlobalSet : public QDialog {
    Q_OBJECT
public:
    explicit TfGlobalSet(QWidget* owner = nullptr);
    // Shown in both password fields while a stored password is kept unchanged.
    static QString Placeholder() { return QString(15, QLatin1Char(' ')); }

    QCheckBox* chPwd = nullptr;
    QLabel* lblPwd = nullptr;
    QLineEdit* txtPwd = nullptr;
    QLabel* lblPwd2 = nullptr;
    QLineEdit* txtPwd2 = nullptr;
    QGroupBox* gbPwdPro = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QCheckBox* chPwdEth = nullptr;
    QCheckBox* chPwdSet = nullptr;
    QCheckBox* chRepeat = nullptr;
    QCheckBox* chReconnect = nullptr;
    QCheckBox* chAssoc = nullptr;
    QPushButton* BitBtn1 = nullptr; // OK
    QPushButton* BitBtn2 = nullptr; // Cancel

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LoadSettings();
    void chPwdClick();
    void BitBtn1Click();
    void PwdChange(QLineEdit* edit);

    bool hadPassword_ = false;
    // The boxes as loaded: only those the user changed are stored.
    bool loadedEth_ = false, loadedSet_ = false, loadedRepeat_ = true, loadedReconnect_ = true,
         loadedAssoc_ = false;
};
