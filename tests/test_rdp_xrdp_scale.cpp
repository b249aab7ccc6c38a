// A change of the screen's scale while connected: the control moves from a monitor at 100 % to
// one at 200 % (Qt's offscreen screens, one of each), against xrdp (which resizes). The remote
// desktop takes the control's size in the new screen's pixels, so the picture stays one remote
// pixel to one screen pixel, and the mouse points where it did.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "support/testenv.h"

using qm::TMsRdpClient;

namespace {

class RdpXrdpScale : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite()
    {
        // An account of its own, which no other test's server drops under it.
        StartSuiteServer(qmtest::XrdpServerArgs(QStringLiteral("127.0.4.23"), QStringLiteral("rdpscale")));
    }
};

TEST_F(RdpXrdpScale, MovingToAScreenOfAnotherScaleKeepsThePictureSharp)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    ASSERT_EQ(screens[0]->devicePixelRatio(), 1.0);
    ASSERT_EQ(screens[1]->devicePixelRatio(), 2.0);
    auto c = std::make_unique<TMsRdpClient>();
    c->setGeometry(QRect(screens[0]->geometry().topLeft() + QPoint(50, 50), QSize(640, 400)));
    c->Server = server_->host();
    c->UserName = server_->user();
    c->AdvancedSettings.RDPPort = server_->port();
    c->AdvancedSettings.ClearTextPassword = server_->password();
    c->AdvancedSettings.AuthenticationLevel = 0;
    c->AdvancedSettings.EnableCredSspSupport = true;
    c->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.get()));
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy resized(c.get(), &TMsRdpClient::RemoteDesktopResized);
    c->Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
    ASSERT_TRUE(qm::WaitUntil([&] { return c->GrabFrame().size() == QSize(640, 400); }, 20000));
    // Display Control up: the control's own resize (to the same size) is taken.
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            try {
                c->UpdateSessionDisplaySettings(640, 400, 640, 400, 0, 1, 1);
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        20000, 100));

    // To the 200 % screen, at the same size as the user sees it there.
    c->windowHandle()->setScreen(screens[1]);
    c->move(screens[1]->geometry().topLeft() + QPoint(20, 20));
    // The screen keeps the window's pixels: half the size for the user, until it is resized.
    ASSERT_TRUE(
        qm::WaitUntil([&] { return c->devicePixelRatioF() == 2.0 && c->size() == QSize(320, 200); }, 5000));
    c->resize(640, 400);
    ASSERT_TRUE(qm::WaitUntil([&] { return c->size() == QSize(640, 400); }, 5000));
    EXPECT_TRUE(qm::WaitUntil([&] { return c->GrabFrame().size() == QSize(1280, 800); }, 20000))
        << c->GrabFrame().width() << "x" << c->GrabFrame().height();
    // The control paints the frame one remote pixel to one screen pixel (and maps the mouse by
    // the same ratio) as long as the frame has the control's size in screen pixels.
    EXPECT_EQ((QSizeF(c->size()) * c->devicePixelRatioF()).toSize(), c->GrabFrame().size());
    // And back: the remote desktop takes the 100 % size again.
    c->windowHandle()->setScreen(screens[0]);
    c->move(screens[0]->geometry().topLeft() + QPoint(50, 50));
    ASSERT_TRUE(
        qm::WaitUntil([&] { return c->devicePixelRatioF() == 1.0 && c->size() == QSize(1280, 800); }, 5000));
    c->resize(640, 400);
    EXPECT_TRUE(qm::WaitUntil([&] { return c->GrabFrame().size() == QSize(640, 400); }, 20000))
        << c->GrabFrame().width() << "x" << c->GrabFrame().height();
    EXPECT_EQ(c->Connected(), 1);
}

}  // namespace
