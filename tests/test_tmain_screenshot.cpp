// The session window on a real X display (Xvfb), photographed for a look: first with its cover,
// then with the Info panel over the remote desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "session/main_u.h"
#include "support/testenv.h"
#include "tmain_testing.h"

namespace {

QImage photograph(Tmain& w)
{
    QApplication::processEvents();
    return w.screen()->grabWindow(w.winId()).toImage();
}

TEST(TmainScreenshot, CoverThenInfoPanel)
{
    tmaintest::PrivateHome home;
    Tmain w;
    w.StartupTimer->setInterval(1500);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Taken once the cover's colour is on screen (a corner away from its text).
    QImage cover;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            cover = photograph(w);
            return !cover.isNull() && QColor(cover.pixel(10, cover.height() - 10)) == QColor(0, 164, 225);
        },
        1400));
    ASSERT_FALSE(cover.isNull());
    EXPECT_TRUE(cover.save(qmtest::outputDir() + "/tmain-cover.png"));
    EXPECT_TRUE(w.CoverPanel->isVisible());

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.CoverPanel->isHidden(); }, 3000));
    w.lblTetherPort->setText("Tethered on port: 96");
    w.WMSysCommand(Tmain::InfoCommandId);
    // The panel's black in the top right corner.
    const QPoint inPanel = w.InfoPanel->geometry().topLeft() + QPoint(5, 30);
    QImage info;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            info = photograph(w);
            return !info.isNull() && QColor(info.pixel(inPanel)) == QColor(Qt::black);
        },
        2000));
    EXPECT_TRUE(info.save(qmtest::outputDir() + "/tmain-info.png"));
}

}  // namespace
