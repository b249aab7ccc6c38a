// Full screen and the keyboard as a user lives with them: the session window under a real window
// manager (openbox, which binds Alt+Tab and Alt+F4), keys typed through the X server (XTEST, so
// its keymap and the window manager's grabs act as on a desktop), against a real RDP server
// (shadow, NLA) whose own display records every key press it receives.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpconnectionbar.h"
#include "rdp_keysink_suite.h"
#include "rdp_testserver.h"
#include "session/main_u.h"
#include "settings/general.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

const QString kPassword = QStringLiteral("Nine-Ch4r");

// X key codes as the remote display reports them.
constexpr int kTab = 23;
constexpr int kF4 = 70;
constexpr int kReturn = 36;
constexpr int kDelete = 119;

// Equal but for the rounding of a scaled window manager's frame (at 200 % one logical pixel).
QString Text(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A maximised window fills the work area: its client area lies inside it and leaves no more than
// the window manager's title bar and borders uncovered. Qt refreshes its idea of the frame lazily,
// and openbox draws a maximised window's border on some maximisings and not on others, so the
// exact rectangles are not compared.
bool FillsWorkArea(const QWidget* w)
{
    const QRect area = w->screen()->availableGeometry().adjusted(-1, -1, 1, 1);
    const QRect client = w->geometry();
    return area.contains(client) && client.width() >= area.width() - 8 &&
           client.height() >= area.height() - 40;
}

class RdpFullScreen : public qmtest::KeySinkSuite {
protected:
    static void SetUpTestSuite()
    {
        StartSuiteServer({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.4.40"), QStringLiteral("--port"), QStringLiteral("3389"),
                          QStringLiteral("--user"), QStringLiteral("JSMITH"), QStringLiteral("--password"),
                          kPassword, QStringLiteral("--size"), QStringLiteral("1024x768")});
        wm = new Openbox;
    }
    static void TearDownTestSuite()
    {
        delete wm;
        wm = nullptr;
        RdpServerSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        ASSERT_TRUE(wm->up()) << "openbox did not come up";
        for (const char* n : {"default_monitor", "window_state", "window_sizex", "window_sizey",
                              "window_posx", "window_posy"})
            DeleteSetting(n);
        qm::DeploymentValues values;
        values.rdpPassword = kPassword;
        qm::SetDeploymentForTests(values);
    }
    static int Type(const QString& keys)
    {
        return qmtest::runCommand(QStringLiteral("xdotool key --delay 40 %1").arg(keys));
    }
    static int Activate(QWidget* w)
    {
        return qmtest::runCommand(QStringLiteral("xdotool windowactivate --sync %1").arg(w->winId()));
    }

    static inline Openbox* wm = nullptr;
    PrivateHome home;
};

TEST_F(RdpFullScreen, HotKeysFullScreenAndTheDesktopsShortcuts)
{
    StartKeySink();
    // A first start: the window opens maximised, as a user has it.
    QPointer<Tmain> w = OpenSession(QStringLiteral("JSMITH"));
    ASSERT_TRUE(w) << "the session did not connect";
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isMaximized() && FillsWorkArea(w); }, 5000))
        << "maximised " << w->isMaximized() << ", frame " << qPrintable(Text(w->frameGeometry()))
        << ", work area " << qPrintable(Text(w->screen()->availableGeometry()));
    const QRect maximised = w->geometry();  // for the failure messages
    ASSERT_TRUE(qm::WaitUntil([&] { return !w->MsRdpClient->GrabFrame().isNull(); }, 10000));
    ASSERT_EQ(Activate(w), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->hasFocus(); }, 5000));
    EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());  // a normal window: the desktop keeps its keys

    // Ctrl+Alt+Enter: full screen, every key held for the remote desktop.
    ASSERT_EQ(Type(QStringLiteral("ctrl+alt+Return")), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isFullScreen() && w->MsRdpClient->KeyboardGrabbed(); }, 5000))
        << "full screen " << w->isFullScreen();
    EXPECT_TRUE(qm::WaitUntil([&] { return w->geometry() == w->screen()->geometry(); }, 5000));
    EXPECT_TRUE(w->FullScreenAction->isChecked());
    w->grab().save(qmtest::outputDir() + QStringLiteral("/rdp-fullscreen.png"));

    // The window manager's Alt+Tab and Alt+F4 reach the remote desktop; the program goes on.
    ASSERT_EQ(Type(QStringLiteral("alt+Tab")), 0);
    ASSERT_EQ(Type(QStringLiteral("alt+F4")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Presses(kTab, "a") == 1 && Presses(kF4, "a") == 1; }, 10000))
        << "Tab " << Presses(kTab, "a") << ", F4 " << Presses(kF4, "a");
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isVisible() && w->isFullScreen());
    EXPECT_EQ(w->MsRdpClient->Connected(), 1);

    // Ctrl+Alt+End: Ctrl+Alt+Del on the remote desktop.
    ASSERT_EQ(Type(QStringLiteral("ctrl+alt+End")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Presses(kDelete, "ca") == 1; }, 10000));

    // Ctrl+Alt+Enter again: back to the maximised window, the desktop's keys its own again.
    ASSERT_EQ(Type(QStringLiteral("ctrl+alt+Return")), 0);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return !w->isFullScreen() && w->isMaximized() && FillsWorkArea(w); }, 5000))
        << "full screen " << w->isFullScreen() << ", maximised " << w->isMaximized() << ", geometry "
        << qPrintable(Text(w->geometry())) << ", before " << qPrintable(Text(maximised));
    EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());
    EXPECT_FALSE(w->FullScreenAction->isChecked());
    EXPECT_EQ(PressesOf(kReturn), 0) << "the hot key reached the remote desktop";

    QWidget other;
    other.setWindowTitle(QStringLiteral("other-window"));
    other.resize(300, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    ASSERT_EQ(Activate(w), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return QGuiApplication::focusWindow() == w->windowHandle(); }, 5000));
    ASSERT_EQ(Type(QStringLiteral("alt+Tab")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return QGuiApplication::focusWindow() == other.windowHandle(); }, 5000))
        << "Alt+Tab did not switch windows";
    EXPECT_EQ(PressesOf(kTab), 1) << "Alt+Tab reached the remote desktop in a normal window";
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isMaximized());
    delete w.data();
}

// While full screen, a box of ours in front gives the keys back, and they are held again once it
// has gone; the session's end gives them back for good.
TEST_F(RdpFullScreen, KeyboardIsGivenBackForOurOwnWindowsAndAtTheEnd)
{
    QPointer<Tmain> w = OpenSession(QStringLiteral("JSMITH"));
    ASSERT_TRUE(w) << "the session did not connect";
    ASSERT_EQ(Activate(w), 0);
    w->MsRdpClient->SetFullScreen(true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->KeyboardGrabbed(); }, 5000));

    ExpectGivenBackWhileABoxIsInFront(w);

    // Minimised: given back.
    w->showMinimized();
    EXPECT_TRUE(qm::WaitUntil([&] { return !w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    w->MsRdpClient->SetFullScreen(false);
    w->MsRdpClient->SetFullScreen(true);
    ASSERT_EQ(Activate(w), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->KeyboardGrabbed(); }, 5000));

    // The session ends.
    QSignalSpy ended(w->MsRdpClient, &TMsRdpClient::OnDisconnected);
    w->MsRdpClient->Disconnect();
    ASSERT_TRUE(qm::WaitUntil([&] { return w.isNull() || !ended.isEmpty(); }, 10000));
    if (w) {
        EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());
    }
    delete w.data();
}

// The connection bar of a full-screen session: at the top centre with the host's name and the
// connection's quality, a pin (pinned at first; unpinned it slides away and the top edge brings
// it back), and its buttons acting: minimise, leave full screen, close (which saves the window's
// state from before full screen).
TEST_F(RdpFullScreen, ConnectionBar)
{
    QPointer<Tmain> w = OpenSession(QStringLiteral("JSMITH"));
    ASSERT_TRUE(w) << "the session did not connect";
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isMaximized(); }, 5000));
    ASSERT_EQ(Activate(w), 0);
    EXPECT_EQ(w->MsRdpClient->ConnectionBar(), nullptr);  // none outside full screen

    ASSERT_EQ(Type(QStringLiteral("ctrl+alt+Return")), 0);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return w->isFullScreen() && w->geometry() == w->screen()->geometry(); }, 5000));
    qm::rdp::ConnectionBar* bar = w->MsRdpClient->ConnectionBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(qm::WaitUntil([&] { return bar->isVisible() && bar->y() == 0; }, 5000));
    EXPECT_NEAR(bar->geometry().center().x(), w->width() / 2, 1);
    EXPECT_EQ(bar->HostLabel()->text(), server_->host());
    EXPECT_TRUE(bar->Pinned());
    // Its quality figures are the session's.
    EXPECT_EQ(bar->Quality()->Bars(), qm::rdp::QualityBars(w->MsRdpClient->NetworkQuality()));
    EXPECT_EQ(bar->Quality()->toolTip(), qm::rdp::QualityText(w->MsRdpClient->NetworkQuality()));
    const qreal dpr = bar->devicePixelRatioF();
    const QImage picture = bar->grab().toImage();
    EXPECT_EQ(picture.size(), (QSizeF(bar->size()) * dpr).toSize());  // drawn at the screen's own pixels
    picture.save(qmtest::outputDir() + QStringLiteral("/rdp-connection-bar-%1.png").arg(qRound(dpr * 100)));
    w->screen()->grabWindow(0).save(qmtest::outputDir() +
                                    QStringLiteral("/rdp-fullscreen-bar-%1.png").arg(qRound(dpr * 100)));

    // Unpinned, it slides away once the mouse is elsewhere; the top edge brings it back.
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("xdotool mousemove %1 %2")
                                     .arg(qRound(w->width() / 2 * dpr))
                                     .arg(qRound(w->height() / 2 * dpr))),
              0);
    QTest::mouseClick(bar->PinButton(), Qt::LeftButton);
    EXPECT_FALSE(bar->Pinned());
    EXPECT_TRUE(qm::WaitUntil([&] { return bar->Retracted() && bar->y() == -bar->height(); }, 5000))
        << "bar at " << bar->y();
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("xdotool mousemove %1 0").arg(qRound(w->width() / 2 * dpr))),
              0);
    EXPECT_TRUE(qm::WaitUntil([&] { return !bar->Retracted() && bar->y() == 0; }, 5000))
        << "bar at " << bar->y();
    QTest::mouseClick(bar->PinButton(), Qt::LeftButton);
    EXPECT_TRUE(bar->Pinned());

    // Minimise, then back (still full screen).
    QTest::mouseClick(bar->MinimiseButton(), Qt::LeftButton);
    EXPECT_TRUE(qm::WaitUntil([&] { return w->isMinimized(); }, 5000));
    EXPECT_TRUE(qm::WaitUntil([&] { return !w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    ASSERT_EQ(Activate(w), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return !w->isMinimized() && w->isFullScreen(); }, 5000));

    // Leave full screen: maximised again, the bar gone.
    QTest::mouseClick(bar->RestoreButton(), Qt::LeftButton);
    EXPECT_TRUE(
        qm::WaitUntil([&] { return !w->isFullScreen() && w->isMaximized() && !bar->isVisible(); }, 5000));

    // Close: the window closes and remembers it was maximised, not full screen.
    w->MsRdpClient->SetFullScreen(true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isFullScreen() && bar->isVisible(); }, 5000));
    QSignalSpy closeClicked(bar->CloseButton(), &QAbstractButton::clicked);
    QTest::mouseClick(bar->CloseButton(), Qt::LeftButton);
    EXPECT_EQ(closeClicked.count(), 1);
    // Closed and freed (QTest's wait also deletes what was left for deletion).
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 10000));
    int32_t state = -1;
    EXPECT_TRUE(ReadSettingInteger("window_state", state));
    EXPECT_EQ(state, 2);
    delete w.data();
}

}  // namespace
