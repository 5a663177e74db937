// Language documents: parsed from arbitrary bytes, then looked up as the
// windows do.
#include "fuzz_support.h"
#include "u_Language.h"

namespace {
int Walk(const TLngNode& n, int depth) {
    QString v;
    (void)n.Attribute(QStringLiteral("text"), v);
    int count = 1;
    for (const TLngNode& c : n.children)
        count += Walk(c, depth + 1);
    return count;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TLanguage lang;
    if (!lang.LoadDocument(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)))) {
        FUZZ_CHECK(!lang.HasDocument());
        return 0;
    }
    FUZZ_CHECK(lang.Root());
    (void)Walk(*lang.Root(), 0);
    (void)lang.GetConst(QStringLiteral("z2"), QStringLiteral(" z "));
    (void)lang.FormEntry(QStringLiteral("fRalvoB"));
    // A second document replaces the first only when it is well formed.
    FUZZ_CHECK(!lang.LoadDocument("<a>") && lang.HasDocument());
    return 0;
}
