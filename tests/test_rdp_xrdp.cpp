// The remote desktop control against xrdp (a real X session behind TLS): resizing the running
// session through Display Control, and the end of a session that the server logs off.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "support/testenv.h"

using qm::TMsRdpClient;

namespace {

class RdpXrdp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        config_ = new QTemporaryDir;
        qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
        server_ = new qmtest::RdpTestServer;
        QString error;
        ASSERT_TRUE(
            server_->Start({QStringLiteral("--backend"), QStringLiteral("xrdp"), QStringLiteral("--bind"),
                            QStringLiteral("127.0.4.20"), QStringLiteral("--timeout"), QStringLiteral("60")},
                           &error))
            << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete config_;
        config_ = nullptr;
    }

    // Connected the way the session window connects, at 1024x768.
    std::unique_ptr<TMsRdpClient> Connect()
    {
        auto c = std::make_unique<TMsRdpClient>();
        c->resize(1024, 768);
        c->Server = server_->host();
        c->UserName = server_->user();
        c->AdvancedSettings.RDPPort = server_->port();
        c->AdvancedSettings.ClearTextPassword = server_->password();
        c->AdvancedSettings.AuthenticationLevel = 2;
        c->AdvancedSettings.EnableCredSspSupport = true;  // offered; xrdp answers with TLS
        c->DesktopWidth = 1024;
        c->DesktopHeight = 768;
        c->SetCertificatePrompt(
            [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
        c->show();
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        c->Connect();
        EXPECT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
        return c;
    }

    static qmtest::RdpTestServer* server_;
    static QTemporaryDir* config_;
};

qmtest::RdpTestServer* RdpXrdp::server_ = nullptr;
QTemporaryDir* RdpXrdp::config_ = nullptr;

TEST_F(RdpXrdp, DisplayControlResizesTheRunningSession)
{
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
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
    EXPECT_TRUE(qm::WaitUntil([&] { return !frames.isEmpty(); }, 10000) || disconnected.isEmpty());
    QTest::qWait(1500);
    EXPECT_TRUE(disconnected.isEmpty()) << "reason " << disconnected.first().first().toInt();
    c->grab().toImage().save(qmtest::outputDir() + QStringLiteral("/rdp-xrdp-resized.png"));
}

TEST_F(RdpXrdp, ServerLogoffEndsWithReason3)
{
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    server_->Stop();  // xrdp logs the session off
    ASSERT_TRUE(qm::WaitUntil([&] { return !disconnected.isEmpty(); }, 30000));
    EXPECT_EQ(disconnected.first().first().toInt(), 3);
    EXPECT_EQ(c->Connected(), 0);
}

}  // namespace
