/*
 * Converts the serial line settings to and from the semicolon-separated parameter text; SetParams
 * applies only the names present and then signals one parameter change.
 */
#include "u_SerialPortCoreInterface.h"

#include "u_Helpers.h"

QString TSerialPortCoreInterface::GetParams() {
    // Flags are written as -1 or 0, e.g. dtr=-1;rts=0.
    auto b = [](bool v) { return v ? QStringLiteral("-1") : QStringLiteral("0"); };
    return QStringLiteral("baudrate=%1;databits=%2;dtr=%3;rts=%4")
        .arg(GetBaudRate())
        .arg(GetDataBits())
        .arg(b(GetDTR()), b(GetRTS()));
}

void TSerialPortCoreInterface::SetParams(const QString& text) {
    const TNameValueLines lines(text);
    QString v;
    if (lines.Find(QStringLiteral("baudrate"), v)) SetBaudRate(uint32_t(ConvertDecimal(v)));
    if (lines.Find(QStringLiteral("databits"), v)) SetDataBits(uint8_t(ConvertDecimal(v)));
    if (lines.Find(QStringLiteral("dtr"), v)) SetDTR(ConvertBool(v));
    if (lines.Find(QStringLiteral("rts"), v)) SetRTS(ConvertBool(v));
    DoParamsChanged();
}
