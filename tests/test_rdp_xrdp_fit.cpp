// The remote desktop fits the window from the start: against xrdp (which resizes its desktop), on a
// 1366x768 laptop screen with a panel under a real window manager (openbox), a first start opens
// the session window maximised, and the remote desktop takes the window's size once the session
// is up, without anyone resizing the window.
#include <gtest/gtest.h>

#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <iostream>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "session/main_u.h"
#include "settings/general.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

constexpr int kPanelHeight = 32;

class RdpXrdpFit : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite()
    {
        // An account of its own, which no other test's server drops under it.
        StartSuiteServer(qmtest::XrdpServerArgs(QStringLiteral("127.0.4.22"), QStringLiteral("rdpfit")));
        wm = new Openbox;
    }
    static void TearDownTestSuite()
    {
        delete wm;
        wm = nullptr;
        RdpServerSuite::TearDownTestSuite();
    }
    static inline Openbox* wm = nullptr;
    PrivateHome home;
};

TEST_F(RdpXrdpFit, FirstStartMaximisedOnALaptopFitsTheRemoteDesktopToTheWindow)
{
    ASSERT_TRUE(wm->up()) << "openbox did not come up";
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1366, 768));
    // A panel along the bottom edge, as a desktop has one: the window manager keeps it out of the
    // work area.
    QWidget panel;
    panel.setWindowTitle(QStringLiteral("panel"));
    panel.setGeometry(0, 768 - kPanelHeight, 1366, kPanelHeight);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("xprop -id %1 -f _NET_WM_STRUT_PARTIAL 32c -set "
                                                "_NET_WM_STRUT_PARTIAL 0,0,0,%2,0,0,0,0,0,0,0,1365")
                                     .arg(panel.winId())
                                     .arg(kPanelHeight)),
              0);
    const QRect workArea(0, 0, 1366, 768 - kPanelHeight);
    ASSERT_TRUE(qm::WaitUntil(
        [&] { return QGuiApplication::primaryScreen()->availableGeometry() == workArea; }, 5000));

    for (const char* n :
         {"default_monitor", "window_state", "window_sizex", "window_sizey", "window_posx", "window_posy"})
        DeleteSetting(n);
    qm::DeploymentValues values;
    values.rdpPassword = server_->password();
    qm::SetDeploymentForTests(values);
    QPointer<Tmain> w = new Tmain;
    w->ServerIp = server_->host();
    w->sUserName = server_->user();
    w->StartupTimer->setInterval(20);
    // The sign-in takes its time on a real host: the window is on screen, maximised, and its
    // resize timer has run out while the connection is still being made (here the certificate
    // question holds it until then).
    bool shownWhileConnecting = false;
    w->MsRdpClient->SetCertificatePrompt([&](const qm::rdp::CertificateInfo&) {
        shownWhileConnecting = qm::WaitUntil(
            [&] {
                return w->isMaximized() && w->frameGeometry() == workArea && !w->ResizeTimer->isActive() &&
                       w->MsRdpClient->geometry() == w->rect();
            },
            5000);
        return qm::rdp::CertificateAnswer::ConnectOnce;
    });
    TMsRdpClient* c = w->MsRdpClient;
    QSignalSpy requested(c, &TMsRdpClient::DisplaySettingsRequested);
    QSignalSpy resized(c, &TMsRdpClient::RemoteDesktopResized);
    QSignalSpy connected(c, &TMsRdpClient::OnConnected);
    // As the connect sequence does it: the connect step before the window is shown.
    w->StartRemoteDesktop();
    const QSize asked(c->DesktopWidth, c->DesktopHeight);
    w->show();
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isMaximized() && w->frameGeometry() == workArea; }, 5000));
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
    EXPECT_TRUE(shownWhileConnecting);
    const QSize control = c->size();
    EXPECT_NE(asked, control);  // sized from the window before it was shown
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            return !resized.isEmpty() && resized.last().at(0).toInt() == control.width() &&
                   resized.last().at(1).toInt() == control.height();
        },
        20000))
        << "the remote desktop stayed " << (resized.isEmpty() ? 0 : resized.last().at(0).toInt()) << "x"
        << (resized.isEmpty() ? 0 : resized.last().at(1).toInt()) << "; the window's is " << control.width()
        << "x" << control.height();
    EXPECT_EQ(requested.count(), 1);
    EXPECT_EQ(c->GrabFrame().size(), control);
    EXPECT_EQ(c->size(), control);  // nobody resized the window meanwhile
    std::cout << "remote desktop " << control.width() << "x" << control.height() << " in a window of "
              << w->frameGeometry().width() << "x" << w->frameGeometry().height() << " (connect step asked "
              << asked.width() << "x" << asked.height() << ")\n";
    w->grab().save(qmtest::outputDir() + QStringLiteral("/rdp-xrdp-fit.png"));
    delete w.data();
}

}  // namespace
