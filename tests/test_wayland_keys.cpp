// The keyboard in full screen on a native Wayland session: under sway (headless), whose bindings
// leave a trace (tests/support/with-sway.sh), keys typed on its seat by a US PC keyboard made
// through its virtual-keyboard protocol (tests/peers/wl_keyboard.cpp: its keys pass the bindings
// as a keyboard's do, at their true positions), against a shadow server whose display records
// every key press it receives. In full screen the compositor's shortcuts are held back and the
// keys reach the remote desktop; in a normal window they are the compositor's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_keysink_suite.h"
#include "rdp_testserver.h"
#include "session/main_u.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

const QString kPassword = QStringLiteral("Nine-Ch4r");

// X key codes as the remote display reports them.
constexpr int kTab = 23;
constexpr int kF4 = 70;
constexpr int kX = 53;

class WaylandKeys : public qmtest::KeySinkSuite {
protected:
    static void SetUpTestSuite()
    {
        StartSuiteServer({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.4.51"), QStringLiteral("--port"), QStringLiteral("3389"),
                          QStringLiteral("--user"), QStringLiteral("JSMITH"), QStringLiteral("--password"),
                          kPassword, QStringLiteral("--size"), QStringLiteral("1024x768")});
    }
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
        ASSERT_FALSE(qEnvironmentVariable("QM_SWAY_TRACE").isEmpty()) << "not under with-sway.sh";
        qm::DeploymentValues values;
        values.rdpPassword = kPassword;
        qm::SetDeploymentForTests(values);
    }
    // Whether the compositor ran its binding that leaves the trace `name`; forgets it.
    static bool Fired(const char* name)
    {
        return QFile::remove(QDir(qEnvironmentVariable("QM_SWAY_TRACE")).filePath(QLatin1String(name)));
    }
    // Chords typed on the compositor's seat, as on its keyboard.
    static int Type(const QString& chords)
    {
        return qmtest::runCommand(qEnvironmentVariable("QM_WL_KEYBOARD") + QLatin1Char(' ') + chords);
    }
    // A command to the compositor.
    static int Sway(const QString& command)
    {
        return qmtest::runCommand(QStringLiteral("swaymsg '%1'").arg(command));
    }
    // Alt+Tab where the compositor keeps its shortcuts: the compositor's. The remote side gets the Alt key
    // alone (what reaches it next, an x, shows the Tab would have come before it).
    void ExpectAltTabIsTheCompositors(int remoteTabsBefore)
    {
        const int xs = Presses(kX, "-");
        ASSERT_EQ(Type(QStringLiteral("alt+Tab x")), 0);
        EXPECT_TRUE(qm::WaitUntil([&] { return Presses(kX, "-") == xs + 1; }, 5000))
            << "the x did not arrive";
        EXPECT_TRUE(qm::WaitUntil([&] { return Fired("alt-tab"); }, 5000))
            << "the compositor's binding did not act";
        EXPECT_EQ(Presses(kTab, "a"), remoteTabsBefore) << "Alt+Tab reached the remote desktop";
    }

    PrivateHome home;
};

TEST_F(WaylandKeys, FullScreenTakesTheCompositorsShortcutsForTheRemoteDesktop)
{
    StartKeySink();
    QPointer<Tmain> w = OpenSession(QStringLiteral("JSMITH"), true);
    ASSERT_TRUE(w) << "the session did not connect";

    // A normal window: the compositor keeps its shortcuts.
    EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());
    ExpectAltTabIsTheCompositors(0);

    // Full screen: held once the compositor says so; Alt+Tab and Alt+F4 reach the remote desktop,
    // the compositor's bindings do not act and the program goes on.
    w->MsRdpClient->SetFullScreen(true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isFullScreen() && w->MsRdpClient->KeyboardGrabbed(); }, 5000))
        << "full screen " << w->isFullScreen();
    ASSERT_EQ(Type(QStringLiteral("alt+Tab alt+F4")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Presses(kTab, "a") == 1 && Presses(kF4, "a") == 1; }, 5000))
        << "Tab " << Presses(kTab, "a") << ", F4 " << Presses(kF4, "a");
    EXPECT_FALSE(Fired("alt-tab"));
    EXPECT_FALSE(Fired("alt-f4"));
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isVisible() && w->isFullScreen());

    // The compositor takes its shortcuts back (as its own key for that would) and gives them
    // again: not held meanwhile, the bindings act; held again after.
    ASSERT_EQ(Sway(QStringLiteral("seat seat0 shortcuts_inhibitor deactivate")), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return !w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    EXPECT_TRUE(w->isFullScreen());
    ExpectAltTabIsTheCompositors(1);
    ASSERT_EQ(Sway(QStringLiteral("seat seat0 shortcuts_inhibitor activate")), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    ASSERT_EQ(Type(QStringLiteral("alt+Tab")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Presses(kTab, "a") == 2; }, 5000)) << "Tab " << Presses(kTab, "a");
    EXPECT_FALSE(Fired("alt-tab"));

    // Back to a normal window: given back, the shortcuts the compositor's again.
    w->MsRdpClient->SetFullScreen(false);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return !w->isFullScreen() && !w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    ExpectAltTabIsTheCompositors(2);
    delete w.data();
}

// While full screen, a box of ours in front gives the shortcuts back and they are held again
// once it has gone (a second inhibitor for the surface while the first lived would be a protocol
// error that ends the program); the session's end gives them back for good.
TEST_F(WaylandKeys, GivenBackForOurOwnWindowsAndAtTheEnd)
{
    QPointer<Tmain> w = OpenSession(QStringLiteral("JSMITH"), true);
    ASSERT_TRUE(w) << "the session did not connect";
    w->MsRdpClient->SetFullScreen(true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->KeyboardGrabbed(); }, 5000));

    ExpectGivenBackWhileABoxIsInFront(w);
    EXPECT_EQ(Sway(QStringLiteral("seat seat0 shortcuts_inhibitor activate")), 0)
        << "the compositor knows no inhibitor of the window";

    // The session ends.
    QSignalSpy ended(w->MsRdpClient, &TMsRdpClient::OnDisconnected);
    w->MsRdpClient->Disconnect();
    ASSERT_TRUE(qm::WaitUntil([&] { return w.isNull() || !ended.isEmpty(); }, 10000));
    if (w) {
        EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());
    }
    delete w.data();
}

}  // namespace
