// The module's code page through glibc's iconv.
#include "u_ModuleText.h"

#include <QList>
#include <cerrno>
#include <iconv.h>

namespace {
constexpr const char* kModuleCodePage = "WINDOWS-1250";

// One conversion descriptor per call: iconv_t keeps shift state and must not
// be shared between threads, and names are short.
class TIconv {
public:
    TIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~TIconv() {
        if (Ok()) iconv_close(cd_);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts in[0..n) as a whole; false when any byte sequence fails.
    bool Convert(const char* in, size_t n, QByteArray& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // fresh state
        out.resize(qsizetype(n) * 4 + 4);
        char* src = const_cast<char*>(in);
        size_t srcLeft = n;
        char* dst = out.data();
        size_t dstLeft = size_t(out.size());
        const size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
        out.resize(out.size() - qsizetype(dstLeft));
        return r != size_t(-1) && srcLeft == 0;
    }

private:
    iconv_t cd_;
};

bool IsAscii(char32_t c) {
    return c < 0x80;
}
} // namespace

QString ModuleBytesToText(const QByteArray& bytes) {
    TIconv cv("UTF-8", kModuleCodePage);
    QString text;
    text.reserve(bytes.size());
    // Byte by byte: the code page has one byte per character, and an undefined
    // byte must cost only itself.
    QByteArray utf8;
    for (const char b : bytes) {
        if (cv.Ok() && cv.Convert(&b, 1, utf8))
            text += QString::fromUtf8(utf8);
        else if (!cv.Ok() && IsAscii(uint8_t(b)))
            text += QLatin1Char(b);
        else
            text += QChar(QChar::ReplacementCharacter);
    }
    return text;
}

bool TextToModuleBytes(const QString& text, QByteArray& bytes, qsizetype maxBytes, QString* unwritable) {
    bytes.clear();
    TIconv cv(kModuleCodePage, "UTF-8");
    QByteArray out;
    for (const char32_t c : text.toUcs4()) {
        if (maxBytes >= 0 && out.size() >= maxBytes) break;
        const QString one = QString::fromUcs4(&c, 1);
        const QByteArray utf8 = one.toUtf8();
        QByteArray b;
        bool ok;
        if (cv.Ok()) {
            ok = cv.Convert(utf8.constData(), size_t(utf8.size()), b) && b.size() == 1;
        } else {
            // Without the code page only ASCII can be stored with certainty.
            ok = IsAscii(c);
            b = utf8;
        }
        if (!ok) {
            if (unwritable) *unwritable = one;
            return false;
        }
        out += b;
    }
    bytes = out;
    return true;
}
