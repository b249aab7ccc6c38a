// The session window's remote desktop handling against a real RDP server (shadow, NLA, on the
// RDP port of a loopback host of its own): the connect step's settings, a resize while still
// connecting, and how the window ends for each way a session ends.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "session/main_u.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

// Shared by the server's account and the deployment values, so a window that connects with the
// defaults from SetUp can log on.
const QString kPassword = QStringLiteral("Nine-Ch4r");
const QString kLoggedOff = QStringLiteral("You have been logged off by Tarnwick Support.");

class RdpSessionWindow : public qmtest::RdpServerSuite {
protected:
    // One server serves the whole suite. It listens on 3389 because MakeWindow hands the window a
    // host and no port.
    static void SetUpTestSuite()
    {
        StartSuiteServer({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.4.30"), QStringLiteral("--port"), QStringLiteral("3389"),
                          QStringLiteral("--user"), QStringLiteral("JSMITH"), QStringLiteral("--password"),
                          kPassword});
    }
    // Runs before each test, so a password changed by one test (see the "wrong password" case) is
    // put right before the next one starts.
    void SetUp() override
    {
        qm::SetMonitorsForTests(single());
        SetPassword(kPassword);
    }
    void TearDown() override
    {
        qm::SetMonitorsForTests(nullptr);
        RdpServerSuite::TearDown();
    }

    // Starts from default deployment values and fills in just the password, replacing whatever set
    // was there before.
    static void SetPassword(const QString& password)
    {
        qm::DeploymentValues values;
        values.rdpPassword = password;
        qm::SetDeploymentForTests(values);
    }

    // A session window as the connect sequence leaves it before its last step.
    static Tmain* MakeWindow(const QString& host)
    {
        // The caller owns the window, but it can also delete itself when a session ends. The tests
        // therefore hold it in a QPointer, which turns null at that moment.
        auto* w = new Tmain;
        w->ServerIp = host;
        w->sUserName = QStringLiteral("JSMITH");
        // Answers the certificate question in code, so that no test waits for a user.
        w->MsRdpClient->SetCertificatePrompt(
            [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
        return w;
    }

    PrivateHome home;
};

TEST_F(RdpSessionWindow, ConnectStepWritesTheSettingsAndConnects)
{
    QPointer<Tmain> w = MakeWindow(server_->host());
    // Sized before the connect step, which takes the desktop size from the window: 1280 by 800
    // here, checked below.
    w->resize(1280, 800);
    QSignalSpy connected(w->MsRdpClient, &TMsRdpClient::OnConnected);
    w->StartRemoteDesktop();
    const TMsRdpClient& c = *w->MsRdpClient;
    EXPECT_EQ(c.Server, server_->host());
    EXPECT_EQ(c.UserName, QStringLiteral("JSMITH"));
    // Handed on at Connect: the control keeps no copy of the password.
    EXPECT_TRUE(c.AdvancedSettings.ClearTextPassword.isEmpty());
    EXPECT_EQ(c.AdvancedSettings.AuthenticationLevel, 2);
    EXPECT_TRUE(c.AdvancedSettings.EnableCredSspSupport);
    EXPECT_EQ(c.DesktopWidth, 1280);
    EXPECT_EQ(c.DesktopHeight, 800);
    EXPECT_EQ(c.AdvancedSettings.HotKeyCtrlAltDel, 109);
    EXPECT_EQ(c.AdvancedSettings.HotKeyFullScreen, 122);
    EXPECT_TRUE(c.AdvancedSettings.RedirectDrives);
    EXPECT_TRUE(c.AdvancedSettings.RedirectPrinters);
    EXPECT_TRUE(c.AdvancedSettings.RedirectPorts);
    // 2 means still connecting and 1 connected. No events have been waited for since
    // StartRemoteDesktop, so the connection can't have finished yet.
    EXPECT_EQ(c.Connected(), 2);
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000));
    EXPECT_EQ(c.Connected(), 1);
    // A picture may arrive later than OnConnected, so it gets a wait of its own.
    ASSERT_TRUE(qm::WaitUntil([&] { return !c.GrabFrame().isNull(); }, 10000));
    // The Info panel's reconnect signs in again (the server asks for the password).
    w->Button1Click();
    // The spy still holds the signal of the first connection, so the reconnect shows as a count of
    // two.
    ASSERT_TRUE(qm::WaitUntil([&] { return connected.size() == 2; }, 20000));
    EXPECT_EQ(c.Connected(), 1);
    EXPECT_TRUE(c.AdvancedSettings.ClearTextPassword.isEmpty());
    delete w;
}

TEST_F(RdpSessionWindow, ResizeWhileConnectingCallsNothing)
{
    QPointer<Tmain> w = MakeWindow(server_->host());
    w->show();
    QSignalSpy requested(w->MsRdpClient, &TMsRdpClient::DisplaySettingsRequested);
    QSignalSpy connected(w->MsRdpClient, &TMsRdpClient::OnConnected);
    bool resizedWhileConnecting = false;
    // The certificate question holds the connection in "connecting" while the window is resized
    // and its resize timer runs out.
    w->MsRdpClient->SetCertificatePrompt([&](const qm::rdp::CertificateInfo&) {
        EXPECT_EQ(w->MsRdpClient->Connected(), 2);
        w->resize(1200, 700);
        // If the resize had not started the timer, the wait below would end at once and the test
        // would prove nothing.
        EXPECT_TRUE(w->ResizeTimer->isActive());
        // Waits inside the prompt's callback: the connection can't go on until it returns, so the
        // timer runs out while Connected() is still 2.
        qm::WaitUntil([&] { return !w->ResizeTimer->isActive(); }, 2000);
        resizedWhileConnecting = !w->ResizeTimer->isActive();
        return qm::rdp::CertificateAnswer::ConnectOnce;
    });
    w->StartRemoteDesktop();
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000));
    // Shows that the prompt was really asked and the timer ran out in it; without this, a count of
    // zero requests could pass for the wrong reason.
    EXPECT_TRUE(resizedWhileConnecting);
    EXPECT_EQ(requested.count(), 0);
    EXPECT_FALSE(w->ResizeTimer->isActive());  // not restarted
    delete w;
}

TEST_F(RdpSessionWindow, FailedConnectionsCloseTheWindowWithoutAMessage)
{
    // The first case reaches the suite's server and fails at the log-on (2055); the second goes to
    // an address where this suite starts no server (516).
    struct Case {
        const char* name;
        QString host;
        QString password;
        int32_t reason;
    } cases[] = {
        {"wrong password", server_->host(), QStringLiteral("Wrong-One"), 2055},
        {"nothing listening", QStringLiteral("127.0.4.31"), kPassword, 516},
    };
    for (const Case& k : cases) {
        SetPassword(k.password);
        BoxRecorder boxes;
        QPointer<Tmain> w = MakeWindow(k.host);
        w->show();
        QSignalSpy ended(w->MsRdpClient, &TMsRdpClient::OnDisconnected);
        w->StartRemoteDesktop();
        // The window closes by deleting itself, which the QPointer shows. The spy keeps its
        // recorded signal after the control is gone, so the reason can still be read.
        EXPECT_TRUE(qm::WaitUntil([&] { return w.isNull(); }, 30000)) << k.name;
        ASSERT_EQ(ended.count(), 1) << k.name;
        EXPECT_EQ(ended.first().first().toInt(), k.reason) << k.name;
        EXPECT_TRUE(boxes.boxes.empty()) << k.name;
        // Does nothing when the window has already gone; it frees the window if the wait above ran
        // out.
        delete w.data();
    }
}

TEST_F(RdpSessionWindow, DisconnectReasonsAndFatalErrors)
{
    // Of these four reasons only 3 shows a message before the window goes; the others close it
    // silently.
    struct Case {
        int32_t reason;
        bool message;
    } cases[] = {{1, false}, {2, false}, {3, true}, {2308, false}};
    for (const Case& k : cases) {
        BoxRecorder boxes;
        QPointer<Tmain> w = MakeWindow(server_->host());
        w->show();
        // Raised from the event loop, as the control raises it.
        TMsRdpClient* c = w->MsRdpClient;
        // No connection is made here; the signal is raised by hand. Queued, it is delivered during
        // the wait below, so the window is not deleted inside this call. The case is captured by
        // value.
        QMetaObject::invokeMethod(
            c, [c, k] { emit c->OnDisconnected(k.reason); }, Qt::QueuedConnection);
        EXPECT_TRUE(qm::WaitUntil([&] { return w.isNull(); }, 5000)) << k.reason;
        // An ASSERT, because boxes[0] is read next and must exist.
        ASSERT_EQ(boxes.boxes.size(), k.message ? 1u : 0u) << k.reason;
        if (k.message) {
            EXPECT_EQ(boxes.boxes[0].kind, qm::BoxKind::Information);
            EXPECT_EQ(boxes.boxes[0].text, kLoggedOff);
        }
        delete w.data();
    }

    BoxRecorder boxes;
    QPointer<Tmain> w = MakeWindow(server_->host());
    w->show();
    TMsRdpClient* c = w->MsRdpClient;
    QMetaObject::invokeMethod(
        c, [c] { emit c->OnFatalError(4); }, Qt::QueuedConnection);
    ASSERT_TRUE(qm::WaitUntil([&] { return !boxes.boxes.empty(); }, 5000));
    // Unlike a disconnect, a fatal error leaves the window open behind its message, so the test
    // has to delete it itself.
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, qm::BoxKind::Plain);
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Fatal Error: 4"));
    delete w;
}

}  // namespace
