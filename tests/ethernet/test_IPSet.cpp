// The address frame as a user drives it: typing, leaving the address field,
// ticking the automatic mask; and the values it hands to its dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "eth_test_util.h"
#include "u_DataConvert.h"
#include "uf_IPSet.h"

namespace {

// Expectations compare in the numeric form that GetIP, GetMask and GetGateway return, built from
// dotted text by TextToIPAddr.
uint32_t Addr(const char* text) {
    return TextToIPAddr(QString::fromLatin1(text));
}

} // namespace

// A fresh frame has the automatic mask ticked and the mask field disabled, and is not valid
// because the address is empty.
TEST(IPSetFrame, StartsEmptyWithAutomaticMask) {
    Tfrm_IPSet f;
    EXPECT_EQ(f.lblIP->text(), QStringLiteral("IP adresa"));
    EXPECT_EQ(f.lblMask->text(), QStringLiteral("Maska podsítě"));
    EXPECT_EQ(f.lblGate->text(), QStringLiteral("Výchozí brána"));
    EXPECT_EQ(f.chAutoMask->text(), QStringLiteral("automaticky"));
    EXPECT_TRUE(f.GetAutoMask());
    EXPECT_FALSE(f.txtMask->isEnabled());
    EXPECT_EQ(f.txtIP->text(), QString());
    EXPECT_EQ(f.txtMask->text(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(f.txtGate->text(), QStringLiteral("0.0.0.0"));
    EXPECT_FALSE(f.IsValid());
}

TEST(IPSetFrame, IsValid) {
    const struct {
        const char *ip, *mask, *gate;
        bool valid;
    } cases[] = {
        {"192.0.2.5", "255.255.255.0", "192.0.2.1", true},
        {"192.0.2.5", "", "", true}, // empty mask: the module's standard one; empty gateway: none
        {"10.1.2.3", "255.255.255.255", "0.0.0.0", true},
        {"", "255.255.255.0", "", false},
        {"0.0.0.0", "255.255.255.0", "", false},
        {"255.255.255.255", "255.255.255.0", "", false},
        {"192.0.2.x", "255.255.255.0", "", false},
        {"192.0.2.5", "255.255.255.", "", false},
        {"192.0.2.5", "255.255.255.0", "gw", false},
        {"192.0.2.5", "255.255.255.0", "192.0.2.256", false},
    };
    Tfrm_IPSet f;
    // With the automatic mask off, each case's mask text stays as set and is what IsValid judges;
    // ticking it rewrites the field, as MaskAndGatewayValues shows.
    f.SetAutoMask(false);
    // One frame serves every case; each case sets all three fields, so nothing carries over from
    // the case before.
    for (const auto& c : cases) {
        f.SetIPText(QString::fromLatin1(c.ip));
        f.SetMaskText(QString::fromLatin1(c.mask));
        f.SetGatewayText(QString::fromLatin1(c.gate));
        EXPECT_EQ(f.IsValid(), c.valid) << c.ip << " / " << c.mask << " / " << c.gate;
    }
}

TEST(IPSetFrame, MaskAndGatewayValues) {
    Tfrm_IPSet f;
    f.SetValues(QStringLiteral("192.0.2.5"), QStringLiteral("255.255.255.128"), QString());
    EXPECT_FALSE(f.GetAutoMask());
    EXPECT_TRUE(f.txtMask->isEnabled());
    EXPECT_EQ(f.GetIP(), Addr("192.0.2.5"));
    EXPECT_EQ(f.GetIPText(), QStringLiteral("192.0.2.5"));
    EXPECT_EQ(f.GetMask(), Addr("255.255.255.128"));
    EXPECT_EQ(f.GetGateway(), 0u);
    EXPECT_EQ(f.GetGatewayText(), QString());

    // An empty mask field reads as 0, the same value the automatic mask hands on.
    f.SetMaskText(QString());
    EXPECT_EQ(f.GetMask(), 0u);
    f.SetMask(Addr("255.255.0.0"));
    EXPECT_EQ(f.txtMask->text(), QStringLiteral("255.255.0.0"));
    f.SetGatewayText(QStringLiteral("192.0.2.1"));
    EXPECT_EQ(f.GetGateway(), Addr("192.0.2.1"));

    // An automatic mask is shown but not handed on: the module picks its standard one.
    f.SetAutoMask(true);
    EXPECT_EQ(f.txtMask->text(), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(f.GetMask(), 0u);
}

// The values a module reports: a mask of its own keeps the automatic mask off;
// all ones (no host bits) or no address switches it on with the class default.
TEST(IPSetFrame, SetValuesChoosesTheAutomaticMask) {
    const struct {
        const char *ip, *mask;
        bool automatic;
        const char* shown;
    } cases[] = {
        {"192.0.2.7", "255.255.255.0", false, "255.255.255.0"},
        {"10.0.0.9", "255.255.255.0", false, "255.255.255.0"},
        {"192.0.2.7", "0.0.0.0", false, "0.0.0.0"},
        {"10.0.0.9", "255.255.255.255", true, "255.0.0.0"},
        {"172.16.4.4", "255.255.255.255", true, "255.255.0.0"},
        {"192.0.2.7", "maska", true, "255.255.255.0"},
        {"", "", true, "0.0.0.0"},
    };
    Tfrm_IPSet f;
    for (const auto& c : cases) {
        // The gateway is the same in every case, so each case also checks that it is shown
        // unchanged.
        f.SetValues(QString::fromLatin1(c.ip), QString::fromLatin1(c.mask), QStringLiteral("192.0.2.1"));
        EXPECT_EQ(f.GetAutoMask(), c.automatic) << c.ip << " " << c.mask;
        EXPECT_EQ(f.txtMask->isEnabled(), !c.automatic) << c.ip << " " << c.mask;
        EXPECT_EQ(f.txtMask->text(), QString::fromLatin1(c.shown)) << c.ip << " " << c.mask;
        EXPECT_EQ(f.txtGate->text(), QStringLiteral("192.0.2.1"));
    }
}

TEST(IPSetFrame, LeavingOrEnterInTheAddressUpdatesTheAutomaticMask) {
    // The frame sits in a shown, active window so that moving the focus really leaves the address
    // field.
    QWidget window;
    auto* f = new Tfrm_IPSet(&window);
    f->SetValues(QString(), QStringLiteral("255.255.255.255"), QString());
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    f->txtIP->setFocus();
    QTest::keyClicks(f->txtIP, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(f->txtMask->text(), QStringLiteral("0.0.0.0")); // not while typing
    f->txtGate->setFocus();
    EXPECT_EQ(f->txtMask->text(), QStringLiteral("255.0.0.0"));
    EXPECT_EQ(f->GetMask(), 0u);

    f->txtIP->setFocus();
    f->txtIP->selectAll();
    QTest::keyClicks(f->txtIP, QStringLiteral("172.16.0.1"));
    QTest::keyClick(f->txtIP, Qt::Key_Return);
    EXPECT_EQ(f->txtMask->text(), QStringLiteral("255.255.0.0"));

    // Unticked, the typed mask stays whatever the address becomes.
    QTest::mouseClick(f->chAutoMask, Qt::LeftButton, {}, QPoint(4, f->chAutoMask->height() / 2));
    EXPECT_FALSE(f->GetAutoMask());
    ASSERT_TRUE(f->txtMask->isEnabled());
    f->txtMask->setFocus();
    f->txtMask->selectAll();
    QTest::keyClicks(f->txtMask, QStringLiteral("255.255.255.192"));
    f->txtIP->setFocus();
    f->txtIP->selectAll();
    QTest::keyClicks(f->txtIP, QStringLiteral("10.0.0.7"));
    f->txtGate->setFocus();
    // With the automatic mask off, the typed mask survives a new address being entered and left.
    EXPECT_EQ(f->txtMask->text(), QStringLiteral("255.255.255.192"));
    EXPECT_EQ(f->GetMask(), Addr("255.255.255.192"));

    // Ticking it again shows the class default at once.
    QTest::mouseClick(f->chAutoMask, Qt::LeftButton, {}, QPoint(4, f->chAutoMask->height() / 2));
    EXPECT_TRUE(f->GetAutoMask());
    EXPECT_FALSE(f->txtMask->isEnabled());
    EXPECT_EQ(f->txtMask->text(), QStringLiteral("255.0.0.0"));
}
