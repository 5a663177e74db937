/*
 * Tests TConnectionString, which splits semicolon-separated "key=value" text into lines, and
 * TParamSet, which looks those lines up. A value that starts with '{' is quoted up to the next
 * '}', so semicolons inside it survive. Lookups ignore case unless the set is built
 * case-sensitive.
 */
#include "uConnectionString.h"

#include <gtest/gtest.h>

namespace {
struct ParseCase {
    const char* text;
    QStringList lines;
};

class ConnectionStringParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConnectionStringParse, GivesLines) {
    const TConnectionString cs(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(cs.Lines(), GetParam().lines) << GetParam().text;
}

// Empty pieces and empty keys are dropped, and a bare name gains "=". Text after a closing brace
// is lost, so "a={x;y}zz" gives "a=x;y". A brace not at the value's start, or one never closed,
// stays literal. A repeated key replaces the earlier line and takes the later spelling, so
// "port=1;PORT=2" gives "PORT=2".
INSTANTIATE_TEST_SUITE_P(
    Rules, ConnectionStringParse,
    ::testing::Values(ParseCase{"", {}}, ParseCase{"a=1;;b=2", {"a=1", "b=2"}}, ParseCase{"=5;c=3", {"c=3"}},
                      ParseCase{"ACTIVE", {"ACTIVE="}}, ParseCase{" host = abc ", {"host=abc"}},
                      ParseCase{"a={x;y}zz;b=2", {"a=x;y", "b=2"}}, ParseCase{"a=x{y;z}", {"a=x{y;z}"}},
                      ParseCase{"a={x;y", {"a={x;y"}}, ParseCase{"a=b=c", {"a=b=c"}},
                      ParseCase{"port=1;PORT=2", {"PORT=2"}}, ParseCase{"a={};b={c}", {"a=", "b=c"}},
                      ParseCase{"provider=COM;comport=3;baudrate=9600",
                                {"provider=COM", "comport=3", "baudrate=9600"}},
                      ParseCase{";;;", {}}, ParseCase{"a=}{;b=1", {"a=}{", "b=1"}}));

TEST(ParamSet, LookupsFollowTheComparisonMode) {
    const TConnectionString cs(QStringLiteral("port=7"));
    EXPECT_EQ(cs.GetValue(QStringLiteral("PORT")).toString(), QStringLiteral("7"));
    EXPECT_EQ(cs.GetValue(QStringLiteral("PORT")).toInt(), 7);
    EXPECT_EQ(cs.GetValueDef(QStringLiteral("HOST"), QStringLiteral("127.0.0.1")).toString(),
              QStringLiteral("127.0.0.1"));
    // An index equal to Count() or negative gives an invalid QVariant rather than failing.
    EXPECT_FALSE(cs.ValueFromIndex(cs.Count()).isValid());
    EXPECT_FALSE(cs.ValueFromIndex(-1).isValid());

    // Passing true makes lookups case-sensitive, so "PORT" no longer finds "port".
    TParamSet sensitive(true);
    sensitive.Assign(cs);
    int index = 5;
    // On a miss, the index out-parameter is set to -1, overwriting the 5 placed there.
    EXPECT_FALSE(sensitive.GetValue(QStringLiteral("PORT"), &index).isValid());
    EXPECT_EQ(index, -1);
    EXPECT_EQ(sensitive.GetValue(QStringLiteral("port")).toString(), QStringLiteral("7"));

    const TConnectionString bare(QStringLiteral("ACTIVE"));
    EXPECT_TRUE(bare.HasParam(QStringLiteral("active")));
    EXPECT_EQ(bare.GetValue(QStringLiteral("active")).toString(), QString());
}

TEST(ParamSet, SetValueReplacesInPlaceWithTheNewSpelling) {
    TParamSet p;
    p.Assign(QStringList{"noequals", "Host=a", "port=1"});
    // SetValue keeps the line's position but rewrites its key in the new spelling. Keys not yet
    // present are appended at the end.
    p.SetValue(QStringLiteral("HOST"), QStringLiteral("b"));
    // A bool value is written as "True".
    p.SetValue(QStringLiteral("active"), true);
    p.SetValue(QStringLiteral("count"), 42);
    EXPECT_EQ(p.Lines(), (QStringList{"noequals", "HOST=b", "port=1", "active=True", "count=42"}));
    EXPECT_EQ(p.IndexOfParam(QStringLiteral("noequals")), -1); // lines without "=" are not parameters
    EXPECT_EQ(p.ValueFromIndex(0).toString(), QStringLiteral("noequals"));
    p.Assign(p); // assigning to itself keeps everything
    EXPECT_EQ(p.Count(), 5);
}

TEST(ParamSet, ValuesReadBackAsTheirTypes) {
    const TConnectionString cs(QStringLiteral("a=True;b=-1;c=0;d=false;e=9600;f=x"));
    EXPECT_TRUE(VariantAsBool(cs.GetValue(QStringLiteral("a"))));
    // "-1" counts as true, as does "True".
    EXPECT_TRUE(VariantAsBool(cs.GetValue(QStringLiteral("b"))));
    // "0" and "false" give false even when the default passed is true.
    EXPECT_FALSE(VariantAsBool(cs.GetValue(QStringLiteral("c")), true));
    EXPECT_FALSE(VariantAsBool(cs.GetValue(QStringLiteral("d")), true));
    EXPECT_EQ(VariantAsInt(cs.GetValue(QStringLiteral("e"))), 9600);
    bool ok = true;
    // "x" is not an integer, so ok is set to false.
    VariantAsInt(cs.GetValue(QStringLiteral("f")), &ok);
    EXPECT_FALSE(ok);
}
} // namespace
