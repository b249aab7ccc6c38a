// The security the connection insists on: a server that answers the negotiation with standard
// RDP security only (FreeRDP's shadow server with /sec:rdp, started by the project's own server
// script) is refused before the log-on, and nothing of the password leaves the client; a host that
// logged on with NLA once and then answers with TLS alone is refused too. The client's bytes are
// recorded by a relay between the two, which can also be turned to another server.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpreasons.h"
#include "support/testenv.h"

using qm::TMsRdpClient;

namespace {

const QString kPassword = QStringLiteral("S3cret-Pw9");
const QString kServerHost = QStringLiteral("127.0.4.90");
const QString kRelayHost = QStringLiteral("127.0.4.91");

// Relays one host's connections to another, keeping what the clients sent.
class RecordingRelay : public QObject {
public:
    bool Listen(const QString& host, quint16 port, const QString& target, quint16 targetPort)
    {
        target_ = target;
        targetPort_ = targetPort;
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                ++connections_;
                auto* upstream = new QTcpSocket(client);
                connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                    const QByteArray data = client->readAll();
                    sent_ += data;
                    upstream->write(data);
                });
                connect(upstream, &QTcpSocket::readyRead, client,
                        [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                upstream->connectToHost(target_, targetPort_);
            }
        });
        return server_.listen(QHostAddress(host), port);
    }
    // Later connections go to another server, as a machine in the path would send them.
    void Retarget(const QString& target, quint16 targetPort)
    {
        target_ = target;
        targetPort_ = targetPort;
    }
    QByteArray sent_;
    int connections_ = 0;

private:
    QTcpServer server_;
    QString target_;
    quint16 targetPort_ = 0;
};

// The project's server script, with the security it is asked for.
class ScriptServer {
public:
    ~ScriptServer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(10000);
        }
    }
    bool Start(const QString& host, const QString& security)
    {
        QFile pw(dir_.filePath(QStringLiteral("pw")));
        if (!pw.open(QIODevice::WriteOnly)) return false;
        pw.write(kPassword.toUtf8());
        pw.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(
            QStringLiteral("bash"),
            {qmtest::sourceDir() + QStringLiteral("/scripts/demo-rdp-server.sh"), QStringLiteral("--dir"),
             dir_.path(), QStringLiteral("--bind"), host, QStringLiteral("--user"), QStringLiteral("RDPTEST"),
             QStringLiteral("--password-file"), pw.fileName(), QStringLiteral("--security"), security,
             QStringLiteral("--size"), QStringLiteral("800x600")});
        return qm::WaitUntil(
                   [&] {
                       output_ += process_.readAll();
                       return output_.contains("ready port=") || process_.state() == QProcess::NotRunning;
                   },
                   30000) &&
               output_.contains("ready port=");
    }
    QByteArray output_;

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// The control as the product sets it up (the certificate checked, CredSSP offered), for the
// test server's account on `host`.
void SetUpFor(TMsRdpClient& c, const QString& host)
{
    c.resize(800, 600);
    c.Server = host;
    c.UserName = QStringLiteral("RDPTEST");
    c.AdvancedSettings.ClearTextPassword = kPassword;
    c.AdvancedSettings.AuthenticationLevel = 2;
    c.AdvancedSettings.EnableCredSspSupport = true;
}

TEST(RdpSecurity, StandardRdpSecurityOnlyIsRefusedBeforeTheLogOn)
{
    ScriptServer server;
    ASSERT_TRUE(server.Start(kServerHost, QStringLiteral("rdp"))) << server.output_.toStdString();
    RecordingRelay relay;
    ASSERT_TRUE(relay.Listen(kRelayHost, 3389, kServerHost, 3389));

    TMsRdpClient c;
    SetUpFor(c, kRelayHost);
    int prompts = 0;
    c.SetCertificatePrompt([&](const qm::rdp::CertificateInfo&) {
        ++prompts;
        return qm::rdp::CertificateAnswer::ConnectOnce;
    });
    QSignalSpy connected(&c, &TMsRdpClient::OnConnected);
    QSignalSpy ended(&c, &TMsRdpClient::OnDisconnected);
    c.Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 30000));
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(c.Connected(), 0);
    EXPECT_EQ(ended.first().first().toInt(), qm::rdp::reason::SecurityRefused);
    // Only connection requests (the library tries twice): no log-on, no credentials.
    EXPECT_GE(relay.connections_, 1);
    EXPECT_LE(relay.connections_, 2);
    const QByteArray& sent = relay.sent_;
    int at = 0;
    int requests = 0;
    while (at + 4 <= sent.size()) {
        ASSERT_EQ(uint8_t(sent[at]), 3) << "not a TPKT at " << at;
        const int length = (uint8_t(sent[at + 2]) << 8) | uint8_t(sent[at + 3]);
        ASSERT_GE(length, 7);
        ASSERT_LE(at + length, sent.size());
        EXPECT_EQ(uint8_t(sent[at + 5]), 0xE0) << "an X.224 connection request, nothing else";
        ++requests;
        at += length;
    }
    EXPECT_EQ(at, sent.size());
    EXPECT_EQ(requests, relay.connections_);
    for (const QByteArray& secret :
         {kPassword.toUtf8(),
          QByteArray(reinterpret_cast<const char*>(kPassword.utf16()), kPassword.size() * 2)})
        EXPECT_FALSE(sent.contains(secret));
}

// xrdp never offers NLA and keeps working; a host that did use it is held to it.
TEST(RdpSecurity, TlsOnlyAnswerFromAHostThatUsedNlaIsRefused)
{
    QTemporaryDir config;  // where the remembered hosts go
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    ScriptServer nlaServer;
    ASSERT_TRUE(nlaServer.Start(QStringLiteral("127.0.4.92"), QStringLiteral("nla")))
        << nlaServer.output_.toStdString();
    ScriptServer tlsServer;
    ASSERT_TRUE(tlsServer.Start(QStringLiteral("127.0.4.93"), QStringLiteral("tls")))
        << tlsServer.output_.toStdString();
    RecordingRelay relay;
    ASSERT_TRUE(relay.Listen(QStringLiteral("127.0.4.94"), 3389, QStringLiteral("127.0.4.92"), 3389));
    RecordingRelay tlsOnlyHost;
    ASSERT_TRUE(tlsOnlyHost.Listen(QStringLiteral("127.0.4.95"), 3389, QStringLiteral("127.0.4.93"), 3389));

    struct Attempt {
        bool connected = false;
        int reason = -1;
        int prompts = 0;
    };
    const auto connectTo = [](const QString& host, qm::rdp::CertificateAnswer answer) {
        Attempt a;
        TMsRdpClient c;
        SetUpFor(c, host);
        c.SetCertificatePrompt([&](const qm::rdp::CertificateInfo&) {
            ++a.prompts;
            return answer;
        });
        QSignalSpy connected(&c, &TMsRdpClient::OnConnected);
        QSignalSpy ended(&c, &TMsRdpClient::OnDisconnected);
        c.Connect();
        qm::WaitUntil([&] { return !ended.isEmpty() || !connected.isEmpty(); }, 30000);
        a.connected = !connected.isEmpty();
        if (a.connected) c.Disconnect();
        if (qm::WaitUntil([&] { return !ended.isEmpty(); }, 30000)) a.reason = ended.first().first().toInt();
        return a;
    };

    // The first visit logs on with NLA (the server's own certificate, accepted once).
    const Attempt first = connectTo(QStringLiteral("127.0.4.94"), qm::rdp::CertificateAnswer::ConnectOnce);
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.prompts, 1);
    EXPECT_TRUE(qm::rdp::TrustedHosts::UsedNla(QStringLiteral("127.0.4.94"), 3389));
    // The same address now answers with TLS alone: refused before the certificate question.
    relay.Retarget(QStringLiteral("127.0.4.93"), 3389);
    const Attempt downgraded =
        connectTo(QStringLiteral("127.0.4.94"), qm::rdp::CertificateAnswer::ConnectOnce);
    EXPECT_FALSE(downgraded.connected);
    EXPECT_EQ(downgraded.prompts, 0);
    EXPECT_EQ(downgraded.reason, qm::rdp::reason::SecurityRefused);
    // A host that never used NLA gets as far as its certificate question (declined here).
    const Attempt tlsOnly = connectTo(QStringLiteral("127.0.4.95"), qm::rdp::CertificateAnswer::Cancel);
    EXPECT_FALSE(tlsOnly.connected);
    EXPECT_EQ(tlsOnly.prompts, 1);
    EXPECT_EQ(tlsOnly.reason, qm::rdp::reason::CertificateRefused);
    EXPECT_FALSE(qm::rdp::TrustedHosts::UsedNla(QStringLiteral("127.0.4.95"), 3389));
    qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
