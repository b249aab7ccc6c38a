// The remote desktop control and the session window against xrdp (a real X session behind TLS,
// on the RDP port of a loopback host of its own): resizing the running session through Display
// Control, and the end of a session that the server logs off.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_session_steps.h"
#include "rdp_testserver.h"
#include "rdp_xrdp_connect.h"
#include "session/main_u.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

class RdpXrdp : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite() { StartSuiteServer(qmtest::XrdpServerArgs(QStringLiteral("127.0.4.20"))); }
    // Connected the way the session window connects, at 1024x768.
    std::unique_ptr<TMsRdpClient> Connect()
    {
        auto c = qmtest::XrdpControl(*server_);
        c->DesktopWidth = 1024;
        c->DesktopHeight = 768;
        c->show();
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        c->Connect();
        EXPECT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
        return c;
    }
};

TEST_F(RdpXrdp, DisplayControlResizesTheRunningSession)
{
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    // The remote pointer becomes the control's cursor.
    EXPECT_TRUE(qm::WaitUntil([&] { return c->cursor().shape() == Qt::BitmapCursor; }, 15000));
    QSignalSpy resized(c.get(), &TMsRdpClient::RemoteDesktopResized);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    // The channel comes up shortly after the session: until then the call refuses.
    bool sent = false;
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            try {
                c->UpdateSessionDisplaySettings(1280, 720, 1280, 720, 0, 1, 1);
                sent = true;
            } catch (const std::runtime_error&) {
            }
            return sent;
        },
        20000, 100));
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            return !resized.isEmpty() && resized.last().at(0).toInt() == 1280 &&
                   resized.last().at(1).toInt() == 720;
        },
        20000));
    EXPECT_EQ(c->GrabFrame().size(), QSize(1280, 720));
    // The session lives on after the resize (xrdp at 32 bpp used to drop the client here).
    c->resize(1280, 720);
    QSignalSpy frames(c.get(), &TMsRdpClient::FrameChanged);
    EXPECT_TRUE(qmtest::SignalBeforeTheEnd(frames, disconnected, 10000));
    c->grab().toImage().save(qmtest::outputDir() + QStringLiteral("/rdp-xrdp-resized.png"));
}

// The session window connected to xrdp the way the connect sequence leaves it.
Tmain* ConnectedWindow(qmtest::RdpTestServer& server)
{
    qm::DeploymentValues values;
    values.rdpPassword = server.password();
    qm::SetDeploymentForTests(values);
    auto* w = new Tmain;
    w->ServerIp = server.host();
    w->sUserName = server.user();
    w->MsRdpClient->SetCertificatePrompt(
        [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
    w->resize(1024, 768);
    w->show();
    QSignalSpy connected(w->MsRdpClient, &TMsRdpClient::OnConnected);
    w->StartRemoteDesktop();
    EXPECT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
    return w;
}

TEST_F(RdpXrdp, WindowResizeBurstMakesOneUpdateWithTheLastSize)
{
    qm::SetMonitorsForTests(single());
    PrivateHome home;
    QPointer<Tmain> w = ConnectedWindow(*server_);
    TMsRdpClient* c = w->MsRdpClient;
    ASSERT_EQ(c->Connected(), 1);
    // Wait for the Display Control channel (the call refuses until it is up).
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            try {
                c->UpdateSessionDisplaySettings(1024, 768, 1024, 768, 0, 1, 1);
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        20000, 100));
    QSignalSpy requested(c, &TMsRdpClient::DisplaySettingsRequested);
    QSignalSpy resized(c, &TMsRdpClient::RemoteDesktopResized);
    const QSize border = w->size() - c->size();
    // Three size changes within 500 ms.
    w->resize(QSize(1100, 700) + border);
    QTest::qWait(100);
    w->resize(QSize(1300, 800) + border);
    QTest::qWait(100);
    w->resize(QSize(1600, 900) + border);
    ASSERT_EQ(c->size(), QSize(1600, 900));
    ASSERT_TRUE(qm::WaitUntil([&] { return !requested.isEmpty(); }, 3000));
    EXPECT_FALSE(w->ResizeTimer->isActive());  // the burst is over: nothing more can follow
    ASSERT_EQ(requested.count(), 1);
    const QList<QVariant> args = requested.first();
    const QList<uint32_t> expected{1600, 900, 1600, 900, 0, 1, 1};
    for (int i = 0; i < expected.size(); ++i) EXPECT_EQ(args.at(i).toUInt(), expected[i]) << "argument " << i;
    // The server's desktop really takes the new size.
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            return !resized.isEmpty() && resized.last().at(0).toInt() == 1600 &&
                   resized.last().at(1).toInt() == 900;
        },
        20000));
    EXPECT_EQ(c->GrabFrame().size(), QSize(1600, 900));
    delete w.data();
    qm::SetMonitorsForTests(nullptr);
}

// As the session's own user: a shell command in the xrdp session's X display.
int InSession(const qmtest::RdpTestServer& server, const QString& command)
{
    // The session's X server starts after the log-on.
    qm::WaitUntil(
        [&] {
            return qmtest::runCommand(
                       QStringLiteral("ps -o args= -u '%1' | grep -q '^[^ ]*Xorg :'").arg(server.user())) ==
                   0;
        },
        20000, 100);
    return qmtest::runCommand(
        QStringLiteral("d=$(ps -o args= -u '%1' | sed -n 's/^[^ ]*Xorg \\(:[0-9]*\\).*/\\1/p' "
                       "| head -n1); [ -n \"$d\" ] && runuser -l '%1' -c \"DISPLAY=$d %2\"")
            .arg(server.user(), command));
}

// xrdp keeps the user's session across a lost connection: the desktop that comes back is the same
// one, with a change made on it after the cut, and the new connection stays.
TEST_F(RdpXrdp, CutConnectionComesBackToTheSameSession)
{
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    const auto showing = [&](QRgb colour) {
        const QImage f = c->GrabFrame();
        if (f.isNull()) return false;
        const QRgb p = f.pixel(1000, 700);
        return std::abs(qRed(p) - qRed(colour)) < 40 && std::abs(qGreen(p) - qGreen(colour)) < 40 &&
               std::abs(qBlue(p) - qBlue(colour)) < 40;
    };
    // Again until it shows: the session's start script sets its own colour once it runs.
    ASSERT_TRUE(qm::WaitUntil(
        [&] {
            return InSession(*server_, QStringLiteral("xsetroot -solid '#C03020'")) == 0 &&
                   showing(qRgb(0xC0, 0x30, 0x20));
        },
        20000, 500));
    const QStringList before = qmtest::EstablishedClientPorts(server_->host(), server_->port());
    ASSERT_EQ(before.size(), 1);
    QSignalSpy reconnecting(c.get(), &TMsRdpClient::OnAutoReconnecting);
    QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    ASSERT_EQ(qmtest::CutConnections(server_->host(), server_->port()), 0);
    ASSERT_EQ(InSession(*server_, QStringLiteral("xsetroot -solid '#20A040'")), 0);
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(back, ended, 60000));
    EXPECT_GE(reconnecting.count(), 1);
    EXPECT_TRUE(qm::WaitUntil([&] { return showing(qRgb(0x20, 0xA0, 0x40)); }, 15000));
    const QStringList after = qmtest::EstablishedClientPorts(server_->host(), server_->port());
    EXPECT_EQ(after.size(), 1);
    EXPECT_NE(after, before);
    // It stays: the same connection a while later, and a change then shows.
    qm::WaitUntil([] { return false; }, 15000);
    EXPECT_EQ(qmtest::EstablishedClientPorts(server_->host(), server_->port()), after);
    EXPECT_TRUE(ended.isEmpty()) << "reason " << ended.first().first().toInt();
    const int attempts = int(reconnecting.count());
    ASSERT_EQ(InSession(*server_, QStringLiteral("xsetroot -solid '#3050D0'")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return showing(qRgb(0x30, 0x50, 0xD0)); }, 15000));
    EXPECT_EQ(reconnecting.count(), attempts);
}

// Last: it stops the server. xrdp ends its sessions with the code a Windows host sends when the
// user signs out inside the desktop, so the window treats it as the user's own log-off: it closes
// without a message.
TEST_F(RdpXrdp, ServerLogoffEndsTheSessionAsTheUsersOwnLogoff)
{
    qm::SetMonitorsForTests(single());
    PrivateHome home;
    QPointer<Tmain> w = ConnectedWindow(*server_);
    ASSERT_EQ(w->MsRdpClient->Connected(), 1);
    QSignalSpy ended(w->MsRdpClient, &TMsRdpClient::OnDisconnected);
    QSignalSpy reconnecting(w->MsRdpClient, &TMsRdpClient::OnAutoReconnecting);
    std::vector<Box> boxes;
    qm::SetMessageBoxHook([&](qm::BoxKind k, const QString& t) { boxes.push_back({k, t}); });
    server_->Stop();  // xrdp logs the session off
    EXPECT_TRUE(qm::WaitUntil([&] { return w.isNull(); }, 30000));
    qm::SetMessageBoxHook(nullptr);
    ASSERT_EQ(ended.count(), 1);
    EXPECT_EQ(ended.first().first().toInt(), 2);
    EXPECT_TRUE(reconnecting.isEmpty());  // the server's own end is never taken up again
    EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
    delete w.data();
    qm::SetMonitorsForTests(nullptr);
}

}  // namespace
