// The fit of a maximised session window to the work area of the monitor that holds its centre, on
// a real X display (Xvfb, one 3840x1080 screen, no window manager) described to the window as two
// side-by-side 1920x1080 monitors with a 40-pixel task bar at their bottoms.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "session/main_u.h"
#include "tmain_testing.h"

using namespace tmaintest;

namespace {

std::string describe(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

class TmainWorkArea : public ::testing::Test {
protected:
    void TearDown() override { qm::SetMonitorsForTests(nullptr); }
    PrivateHome home;
};

TEST_F(TmainWorkArea, MaximisedOnTheSecondMonitorFitsItsWorkAreaExactly)
{
    qm::SetMonitorsForTests(sideBySide(1));  // first start: maximised on the primary, the right one
    Tmain w;
    w.StartupTimer->setInterval(20);
    ASSERT_TRUE(w.isMaximized());
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == QRect(1920, 0, 1920, 1040); }, 3000))
        << describe(w.frameGeometry());
    EXPECT_TRUE(w.isMaximized());
    EXPECT_TRUE(w.ResizeTimer->isActive());

    // The monitor is the one holding the window's centre; a centre on the shared edge (X = 1920)
    // lies on the second monitor, one pixel to the left on the first, and off every monitor the
    // first monitor's work area is taken.
    struct Case {
        QRect bounds;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(100, 100, 1900, 1000), QRect(0, 0, 1920, 1040)},
        {QRect(961, 0, 1918, 1000), QRect(1920, 0, 1920, 1040)},  // centre 961 + 959 = 1920
        {QRect(960, 0, 1918, 1000), QRect(0, 0, 1920, 1040)},     // centre 1919
        {QRect(3000, 500, 1000, 1000), QRect(1920, 0, 1920, 1040)},
        {QRect(3500, 0, 1000, 600), QRect(0, 0, 1920, 1040)},  // centre 4000: on no monitor
    };
    // Without a window manager nothing resizes a window that becomes maximised: the handler is
    // called as the resize that a window manager's maximising brings.
    auto maximiseAt = [&](const QRect& bounds) {
        w.setGeometry(bounds);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == bounds; }, 3000));
        w.setWindowState(Qt::WindowMaximized);
        w.FormResize();
    };
    for (const Case& c : cases) {
        maximiseAt(c.bounds);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == c.expected; }, 3000))
            << "from " << describe(c.bounds) << " got " << describe(w.frameGeometry());
        EXPECT_TRUE(w.isMaximized());
    }

    // A normal window is left as it is.
    w.setWindowState(Qt::WindowNoState);
    w.setGeometry(100, 100, 800, 600);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == QRect(100, 100, 800, 600); }, 3000));
    QTest::qWait(100);
    EXPECT_EQ(w.frameGeometry(), QRect(100, 100, 800, 600));
    EXPECT_FALSE(w.isMaximized());
}

TEST_F(TmainWorkArea, WithOneMonitorItsWorkAreaIsTaken)
{
    qm::SetMonitorsForTests(single());
    Tmain w;
    w.StartupTimer->setInterval(20);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == QRect(0, 0, 1920, 1040); }, 3000))
        << describe(w.frameGeometry());
    // Even with its centre beyond that monitor.
    w.setGeometry(2500, 0, 1000, 700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == QRect(2500, 0, 1000, 700); }, 3000));
    w.setWindowState(Qt::WindowMaximized);
    w.FormResize();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == QRect(0, 0, 1920, 1040); }, 3000))
        << describe(w.frameGeometry());
    EXPECT_TRUE(w.isMaximized());
}

}  // namespace
