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

// Pixels of the rectangle whose three channels are all at least 200: the panel's lettering.
int whitePixels(const QImage& image, const QRect& wanted)
{
    const QRect rect = wanted.intersected(image.rect());
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c(image.pixel(x, y));
            if (c.red() >= 200 && c.green() >= 200 && c.blue() >= 200) ++n;
        }
    return n;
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
    // The tether line's rectangle in the window: no white text there before the command (the
    // idle control paints black, as the panel does), the panel's white text after it.
    const QRect line(w.lblTetherPort->mapTo(&w, QPoint(0, 0)), w.lblTetherPort->size());
    const QImage before = photograph(w);
    ASSERT_FALSE(before.isNull());
    EXPECT_EQ(whitePixels(before, line), 0);
    w.WMSysCommand(Tmain::InfoCommandId);
    QImage info;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            info = photograph(w);
            return !info.isNull() && whitePixels(info, line) >= 20;
        },
        2000))
        << whitePixels(info, line) << " white pixels in the tether line's rectangle";
    EXPECT_TRUE(info.save(qmtest::outputDir() + "/tmain-info.png"));
}

}  // namespace
