// The FTDI settings dialog, reached through the transport's Setup, off-screen.
#include "test_ftdi_support.h"

#include "uf_FTDISetup.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace {

using FtdiDialog = FtdiFakeTest;

// Runs action on the dialog once it is shown modally; gives up after a while.
void WhenDialogShows(std::function<void(TfFTDIdialog*)> action) {
    // The timer lives on the heap and is armed before the caller's Setup blocks. It fires from
    // inside the modal dialog's event loop, then stops itself and frees itself with deleteLater.
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, action] {
        auto* d = qobject_cast<TfFTDIdialog*>(QApplication::activeModalWidget());
        // At 20 ms a tick, 250 tries is about five seconds. Until then, a tick that finds no
        // TfFTDIdialog as the active modal widget just waits for the next one.
        if (!d && ++*tries < 250) return;
        timer->stop();
        timer->deleteLater();
        // d is null here only when the tries ran out, and then the action is skipped.
        if (d) action(d);
    });
    timer->start();
}

// Counts ParamsChanged notifications, so a test can tell whether a dialog result reached the
// device.
struct ParamsCounter {
    int count = 0;
    void OnParams(ICommunicationInterface*) { ++count; }
};

TEST_F(FtdiDialog, OkAppliesTheTypedRate) {
    auto dev = New<TFTDIDevice>(0);
    ASSERT_TRUE(dev->Open());
    ParamsCounter p;
    dev->ParamsChangedEvents().Add(&p, &ParamsCounter::OnParams);

    QString label, caption;
    // Captures by reference. The lambda runs inside dev->Setup(), so label and caption are filled
    // before the checks below read them.
    WhenDialogShows([&](TfFTDIdialog* d) {
        label = d->findChild<QLabel*>(QStringLiteral("lblBaudRate"))->text();
        caption = d->windowTitle();
        d->findChild<QComboBox*>(QStringLiteral("cbBaudRate"))->setCurrentText(QStringLiteral("57600"));
        d->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
    });
    EXPECT_TRUE(dev->Setup());
    // The label shows the rate before the change. 115200 is the device's starting rate, which the
    // cancel test also expects.
    EXPECT_EQ(label, QStringLiteral("115200")); // the current rate in decimal
    EXPECT_EQ(caption, QStringLiteral("RALVO USB 8/8"));
    EXPECT_EQ(dev->GetBaudRate(), 57600u);
    EXPECT_EQ(FakeD2xx::Query(QStringLiteral("baud RLV00001")), 57600);
    EXPECT_GE(p.count, 1);

    dev->ParamsChangedEvents().Remove(&p, &ParamsCounter::OnParams);
    EXPECT_TRUE(dev->Close());
}

TEST_F(FtdiDialog, CancelClosingOrNoNumberConfirmNothing) {
    auto dev = New<TFTDIDevice>(0);
    ParamsCounter p;
    dev->ParamsChangedEvents().Add(&p, &ParamsCounter::OnParams);

    // Three ways out of the dialog: Cancel after typing a rate, closing the window, and clearing
    // the rate so that OK is disabled.
    const std::function<void(TfFTDIdialog*)> endings[] = {
        [](TfFTDIdialog* d) {
            d->findChild<QComboBox*>(QStringLiteral("cbBaudRate"))->setCurrentText(QStringLiteral("9600"));
            d->findChild<QPushButton*>(QStringLiteral("cmdCancel"))->click();
        },
        [](TfFTDIdialog* d) { d->close(); },
        [](TfFTDIdialog* d) {
            d->findChild<QComboBox*>(QStringLiteral("cbBaudRate"))->setCurrentText(QString());
            auto* ok = d->findChild<QPushButton*>(QStringLiteral("cmdOK"));
            EXPECT_FALSE(ok->isEnabled());
            ok->click(); // disabled: no effect
            d->reject();
        },
    };
    // Each pass arms a new timer before Setup shows the next dialog. The transport is never opened
    // in this test.
    for (const auto& ending : endings) {
        WhenDialogShows(ending);
        EXPECT_FALSE(dev->Setup());
        EXPECT_EQ(dev->GetBaudRate(), 115200u);
    }
    // Checked once after all three endings, so a notification from any one of them fails the test.
    EXPECT_EQ(p.count, 0);
    dev->ParamsChangedEvents().Remove(&p, &ParamsCounter::OnParams);
}

} // namespace
