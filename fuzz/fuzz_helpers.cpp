// Number, address and decimal conversions of user and file text.
#include "fuzz_support.h"
#include "u_Errors.h"
#include "u_Helpers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    int64_t v64 = 0;
    // The 32-bit form is checked only when the 64-bit parse succeeds. A text beyond int's range,
    // such as "3000000000", passes the check only if the int form refuses it.
    if (StrToIntEx(text, v64)) {
        int v32 = 0;
        if (StrToIntEx(text, v32)) FUZZ_CHECK(int64_t(v32) == v64); // the narrow form never wraps
    }
    uint8_t b = 0;
    (void)StrToByteEx(text, b);
    (void)StrToByteDef(text, 7);
    // Any text gives some number. The text IPToStr makes from that number must read back as
    // exactly the same number.
    const uint32_t ip = StrToIP(text);
    FUZZ_CHECK(StrToIP(IPToStr(ip)) == ip);
    double d = 0;
    (void)StrToFloatTolerant(text, d);
    try {
        (void)ConvertDecimal(text);
    } catch (const EConvertError&) {
    }
    try {
        (void)ConvertBool(text);
    } catch (const EConvertError&) {
    }
    TNameValueLines lines(text);
    QString value;
    (void)lines.Find(QStringLiteral("PORT"), value);
    (void)SplitText(text, QStringLiteral(";"));
    (void)VarToIntDef(QVariant(text), 3);
    (void)VarToBoolDef(QVariant(text), true);
    return 0;
}
