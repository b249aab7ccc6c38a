// A connection lost during a running session is taken up again, against FreeRDP's shadow server:
// the client's TCP socket is destroyed as a change of network does (ss -K), the cover shows, the
// desktop comes back in the same control and stays; a server that stays away gets every attempt
// and then the loss is reported; Cancel ends it the same way. With every logging category on,
// no secret appears in any output or file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpreasons.h"
#include "rdp_session_steps.h"
#include "rdp_shadow_connect.h"
#include "rdp_testserver.h"
#include "support/testenv.h"

using qm::TMsRdpClient;

namespace {

const QString kPassword = QStringLiteral("Qu1ll-m3re!");

bool Near(QRgb a, QRgb b, int tolerance = 40)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

bool ShowsColour(const TMsRdpClient& c, QRgb colour)
{
    const QImage f = c.GrabFrame();
    if (f.isNull()) return false;
    for (QPoint p : {QPoint(20, 20), QPoint(400, 300), QPoint(780, 580)})
        if (!Near(f.pixel(p), colour)) return false;
    return true;
}

// What the cover shows when an attempt starts, seen from the attempt's own event.
struct CoverSeen {
    int attempts = 0;
    int lastAttempt = 0;
    int32_t reason = 0;
    bool visible = false;
    QString attemptText;
    QString title;
    short connectedState = -1;
};

void WatchCover(TMsRdpClient* c, CoverSeen* seen)
{
    QObject::connect(c, &TMsRdpClient::OnAutoReconnecting, c, [c, seen](int32_t reason, int attempt) {
        auto* cover = c->findChild<QWidget*>(QStringLiteral("ReconnectCover"));
        ++seen->attempts;
        seen->lastAttempt = attempt;
        seen->reason = reason;
        seen->visible = cover && cover->isVisible() && cover->geometry() == c->rect();
        if (auto* l = c->findChild<QLabel*>(QStringLiteral("ReconnectAttempt")))
            seen->attemptText = l->text();
        if (auto* l = c->findChild<QLabel*>(QStringLiteral("ReconnectTitle"))) seen->title = l->text();
        seen->connectedState = c->Connected();
    });
}

bool CoverShown(const TMsRdpClient& c)
{
    auto* cover = c.findChild<QWidget*>(QStringLiteral("ReconnectCover"));
    return cover && cover->isVisible();
}

// Everything written to the process's stdout and stderr while this lives goes to a file too.
class OutputCapture {
public:
    explicit OutputCapture(const QString& path)
    {
        fflush(stdout);
        fflush(stderr);
        fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(fd_, 1);
        ::dup2(fd_, 2);
    }
    ~OutputCapture()
    {
        fflush(stdout);
        fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        ::close(fd_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

private:
    int fd_ = -1;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// Whether the secret, as UTF-8 or UTF-16, is in any file under dir.
QString FileHolding(const QString& dir, const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray data = f.readAll();
        if (data.contains(utf8) || data.contains(utf16)) return f.fileName();
    }
    return {};
}

class RdpReconnect : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite()
    {
        // A system bus of the suite's own, where a test plays NetworkManager; set before the
        // first control connects to it.
        bus_ = new QProcess;
        bus_->start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                     QStringLiteral("--print-address=1")});
        ASSERT_TRUE(bus_->waitForReadyRead(10000));
        const QByteArray address = bus_->readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        StartSuiteServer(qmtest::ShadowServerArgs(QStringLiteral("127.0.27.10")));
    }
    static void TearDownTestSuite()
    {
        RdpServerSuite::TearDownTestSuite();
        if (bus_) {
            bus_->kill();
            bus_->waitForFinished(5000);
            delete bus_;
            bus_ = nullptr;
        }
    }
    static inline QProcess* bus_ = nullptr;

    static std::unique_ptr<TMsRdpClient> Control(qmtest::RdpTestServer& server)
    {
        auto c = qmtest::ShadowServerControl(server.host(), quint16(server.port()));
        c->AdvancedSettings.EnableCredSspSupport = true;
        return c;
    }

    // Connects and waits for the connection; false when it did not come in time.
    [[nodiscard]] static bool ConnectAndWait(TMsRdpClient& c)
    {
        QSignalSpy connected(&c, &TMsRdpClient::OnConnected);
        c.Connect();
        return qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000);
    }

    std::unique_ptr<TMsRdpClient> ConnectedControl(qmtest::RdpTestServer& server)
    {
        auto c = Control(server);
        c->AdvancedSettings.AuthenticationLevel = 2;
        c->SetCertificatePrompt([this](const qm::rdp::CertificateInfo&) {
            ++prompts_;
            return qm::rdp::CertificateAnswer::ConnectOnce;
        });
        c->show();
        EXPECT_TRUE(ConnectAndWait(*c));
        return c;
    }

    // The server goes for good, and with it the client's connection.
    static void StopAndCut(qmtest::RdpTestServer& server)
    {
        const QString host = server.host();
        const int port = server.port();
        server.Stop();
        qmtest::CutConnections(host, port);
    }

    int prompts_ = 0;
};

TEST_F(RdpReconnect, CutConnectionComesBackInTheSameControlAndStays)
{
    QTemporaryDir scratch;
    const QString outputFile = scratch.filePath(QStringLiteral("output.txt"));
    {
        // Every category on, FreeRDP's own log with it (it follows qm.rdp at the first session).
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        OutputCapture capture(outputFile);
        ASSERT_EQ(qmtest::RunOnDisplay(server_->display(), QStringLiteral("xsetroot -solid '#C03020'")), 0);
        auto c = ConnectedControl(*server_);
        ASSERT_EQ(c->Connected(), 1);
        ASSERT_TRUE(qm::WaitUntil([&] { return ShowsColour(*c, qRgb(0xC0, 0x30, 0x20)); }, 15000));
        const QStringList before = qmtest::EstablishedClientPorts(server_->host(), server_->port());
        ASSERT_EQ(before.size(), 1);

        CoverSeen seen;
        WatchCover(c.get(), &seen);
        QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
        QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
        ASSERT_EQ(qmtest::CutConnections(server_->host(), server_->port()), 0);
        // A change on the remote screen after the cut.
        ASSERT_EQ(qmtest::RunOnDisplay(server_->display(), QStringLiteral("xsetroot -solid '#20A040'")), 0);
        ASSERT_TRUE(qmtest::SignalBeforeTheEnd(back, ended, 30000));
        EXPECT_EQ(seen.attempts, 1);
        EXPECT_EQ(seen.reason, qm::rdp::reason::SocketClosed);
        EXPECT_TRUE(seen.visible);
        EXPECT_EQ(seen.title, QStringLiteral("Reconnecting\u2026"));
        EXPECT_EQ(seen.attemptText, QStringLiteral("attempt 1 of 20"));
        EXPECT_EQ(seen.connectedState, 2);  // input is held back meanwhile
        EXPECT_FALSE(CoverShown(*c));
        EXPECT_EQ(c->Connected(), 1);
        EXPECT_EQ(prompts_, 1);  // the certificate accepted in this session is not asked again
        EXPECT_TRUE(qm::WaitUntil([&] { return ShowsColour(*c, qRgb(0x20, 0xA0, 0x40)); }, 15000));
        const QStringList after = qmtest::EstablishedClientPorts(server_->host(), server_->port());
        ASSERT_EQ(after.size(), 1);
        EXPECT_NE(after, before);

        // It stays: the same one connection half a minute later, and a change then shows.
        qm::WaitUntil([] { return false; }, 30000);
        EXPECT_EQ(qmtest::EstablishedClientPorts(server_->host(), server_->port()), after);
        EXPECT_EQ(seen.attempts, 1);
        EXPECT_TRUE(ended.isEmpty());
        ASSERT_EQ(qmtest::RunOnDisplay(server_->display(), QStringLiteral("xsetroot -solid '#3050D0'")), 0);
        EXPECT_TRUE(qm::WaitUntil([&] { return ShowsColour(*c, qRgb(0x30, 0x50, 0xD0)); }, 15000));
        c.reset();
        QLoggingCategory::setFilterRules(QString());
    }
    QFile output(outputFile);
    ASSERT_TRUE(output.open(QIODevice::ReadOnly));
    const QByteArray logged = output.readAll();
    EXPECT_GT(logged.size(), 0);  // the categories did speak
    EXPECT_TRUE(logged.contains("reconnected at attempt 1"));
    EXPECT_FALSE(logged.contains(kPassword.toUtf8()));
    EXPECT_EQ(FileHolding(qEnvironmentVariable("XDG_CONFIG_HOME"), kPassword), QString());
    EXPECT_EQ(FileHolding(scratch.path(), kPassword), QString());
}

// A server of the test's own that is stopped after the cut: every attempt, then the loss.
TEST_F(RdpReconnect, ServerThatStaysAwayGetsEveryAttemptThenTheLossIsReported)
{
    qmtest::ShadowServer away;
    ASSERT_TRUE(away.Start(QStringLiteral("127.0.27.11"))) << away.error.toStdString();
    auto c = Control(away.server);
    c->AdvancedSettings.ReconnectLongestPauseMs = 100;  // short pauses, the same count
    c->show();
    ASSERT_TRUE(ConnectAndWait(*c));
    CoverSeen seen;
    WatchCover(c.get(), &seen);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
    StopAndCut(away.server);
    ASSERT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 90000));
    EXPECT_EQ(ended.first().first().toInt(), qm::rdp::reason::SocketClosed);
    EXPECT_EQ(seen.attempts, 20);
    EXPECT_EQ(seen.lastAttempt, 20);
    EXPECT_EQ(seen.attemptText, QStringLiteral("attempt 20 of 20"));
    EXPECT_TRUE(back.isEmpty());
    EXPECT_FALSE(CoverShown(*c));
    EXPECT_EQ(c->Connected(), 0);
}

TEST_F(RdpReconnect, CancelEndsTheReconnectionWithTheLossesReason)
{
    qmtest::ShadowServer away;
    ASSERT_TRUE(away.Start(QStringLiteral("127.0.27.12"))) << away.error.toStdString();
    // In a window, as the session window has it.
    QWidget window;
    window.resize(800, 600);
    auto c = Control(away.server);
    c->setParent(&window);
    c->setGeometry(0, 0, 800, 600);
    window.show();
    ASSERT_TRUE(ConnectAndWait(*c));
    ASSERT_TRUE(qm::WaitUntil([&] { return ShowsColour(*c, qRgb(0x46, 0x82, 0xB4)); }, 15000));
    CoverSeen seen;
    WatchCover(c.get(), &seen);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    StopAndCut(away.server);
    // The second attempt waits a second: time to press Cancel on the cover.
    ASSERT_TRUE(qm::WaitUntil([&] { return seen.attempts >= 2 || !ended.isEmpty(); }, 30000));
    ASSERT_TRUE(ended.isEmpty());
    auto* cancel = c->findChild<QPushButton*>(QStringLiteral("ReconnectCancel"));
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(cancel->isVisible());
    // On the screen: the last picture, dimmed, under the cover.
    QTest::qWait(200);
    const QImage screen = c->screen()->grabWindow(window.winId()).toImage();
    screen.save(qmtest::outputDir() + QStringLiteral("/rdp-reconnect-cover.png"));
    const QRgb last = qRgb(0x46, 0x82, 0xB4);  // the test server's desktop
    const QRgb dimmed = qRgb(qRed(last) * 105 / 255, qGreen(last) * 105 / 255, qBlue(last) * 105 / 255);
    EXPECT_TRUE(Near(screen.pixel(20, 20), dimmed, 12)) << std::hex << screen.pixel(20, 20);
    cancel->click();
    ASSERT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 10000));
    EXPECT_EQ(ended.first().first().toInt(), qm::rdp::reason::SocketClosed);
    EXPECT_LE(seen.attempts, 3);
    EXPECT_FALSE(CoverShown(*c));
    EXPECT_EQ(c->Connected(), 0);
    c.reset();
}

// NetworkManager announcing the network back ends the pause before the next attempt (here a pause
// of 100 s, on a system bus of the test's own).
TEST_F(RdpReconnect, NetworkBackEndsThePauseBeforeTheNextAttempt)
{
    QDBusConnection system = QDBusConnection::systemBus();
    ASSERT_TRUE(system.isConnected());
    ASSERT_TRUE(system.registerService(QStringLiteral("org.freedesktop.NetworkManager")));

    qmtest::ShadowServer away;
    ASSERT_TRUE(away.Start(QStringLiteral("127.0.27.13"))) << away.error.toStdString();
    QWidget window;
    window.resize(800, 600);
    auto c = Control(away.server);
    c->AdvancedSettings.ReconnectLongestPauseMs = 1000000;
    c->setParent(&window);
    c->setGeometry(0, 0, 800, 600);
    window.show();
    ASSERT_TRUE(ConnectAndWait(*c));
    CoverSeen seen;
    WatchCover(c.get(), &seen);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    StopAndCut(away.server);
    ASSERT_TRUE(qm::WaitUntil([&] { return seen.attempts >= 1; }, 30000));
    // The first attempt meets the closed port; the second is announced and waits its pause.
    QTest::qWait(1000);
    EXPECT_EQ(seen.attempts, 2);
    QDBusMessage state = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
                                                    QStringLiteral("org.freedesktop.NetworkManager"),
                                                    QStringLiteral("StateChanged"));
    state << uint(70);  // connected, global
    ASSERT_TRUE(system.send(state));
    // The second attempt goes at once (and meets the closed port): the third is announced.
    EXPECT_TRUE(qm::WaitUntil([&] { return seen.attempts >= 3; }, 10000));
    EXPECT_TRUE(ended.isEmpty());
    c->findChild<QPushButton*>(QStringLiteral("ReconnectCancel"))->click();
    EXPECT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 10000));
    c.reset();
    system.unregisterService(QStringLiteral("org.freedesktop.NetworkManager"));
}

// The desktop refuses the log-on when the connection is taken up again (its password changed
// meanwhile): the reconnection ends at once, after one attempt, as a refused log-on.
TEST_F(RdpReconnect, RefusedLogOnEndsTheReconnectionAtOnce)
{
    qmtest::ShadowServer host;
    ASSERT_TRUE(host.Start(QStringLiteral("127.0.27.14"))) << host.error.toStdString();
    auto c = Control(host.server);
    c->AdvancedSettings.ReconnectLongestPauseMs = 100;
    c->show();
    ASSERT_TRUE(ConnectAndWait(*c));
    CoverSeen seen;
    WatchCover(c.get(), &seen);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    // The account's password on the server is another one from now on.
    ASSERT_EQ(
        qmtest::runCommand(QStringLiteral("for f in $(find %1 -name sam); do "
                                          "winpr-hash -u RDPTEST -p 'An0ther-one!' -f sam >\"$f\"; done")
                               .arg(host.server.dir())),
        0);
    ASSERT_EQ(qmtest::CutConnections(host.server.host(), host.server.port()), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 30000));
    EXPECT_EQ(ended.first().first().toInt(), qm::rdp::reason::LogonFailed);
    EXPECT_EQ(seen.attempts, 1);
    EXPECT_FALSE(CoverShown(*c));
}

// Switched off, a lost connection ends the session as before.
TEST_F(RdpReconnect, SwitchedOffTheLossEndsTheSession)
{
    auto c = Control(*server_);
    c->AdvancedSettings.EnableAutoReconnect = false;
    c->show();
    ASSERT_TRUE(ConnectAndWait(*c));
    QSignalSpy reconnecting(c.get(), &TMsRdpClient::OnAutoReconnecting);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    ASSERT_EQ(qmtest::CutConnections(server_->host(), server_->port()), 0);
    ASSERT_TRUE(qm::WaitUntil([&] { return !ended.isEmpty(); }, 30000));
    EXPECT_EQ(ended.first().first().toInt(), qm::rdp::reason::SocketClosed);
    EXPECT_TRUE(reconnecting.isEmpty());
}

}  // namespace

namespace {

// A network namespace for the server, joined to ours by a veth pair: 10.251.0.1 here, 10.251.0.2
// there. Gone, with everything in it, when this goes.
struct FarSide {
    QString ns = QStringLiteral("qm-drop-%1").arg(QCoreApplication::applicationPid());
    bool Make()
    {
        return qmtest::runCommand(
                   QStringLiteral("ip netns add %1 && ip link add qmrc0 type veth peer name qmrc1 && "
                                  "ip link set qmrc1 netns %1 && ip addr add 10.251.0.1/30 dev qmrc0 && "
                                  "ip link set qmrc0 up && ip netns exec %1 sh -c 'ip link set lo up && "
                                  "ip addr add 10.251.0.2/30 dev qmrc1 && ip link set qmrc1 up'")
                       .arg(ns)) == 0;
    }
    // Every packet in or out of the far side is dropped, both ways, until Heal.
    bool Drop()
    {
        return qmtest::runCommand(
                   QStringLiteral("ip netns exec %1 nft -f - <<'EOF'\n"
                                  "table inet qmdrop {\n"
                                  "  chain in { type filter hook input priority 0; policy drop; }\n"
                                  "  chain out { type filter hook output priority 0; policy drop; }\n"
                                  "}\nEOF")
                       .arg(ns)) == 0;
    }
    bool Heal()
    {
        return qmtest::runCommand(QStringLiteral("ip netns exec %1 nft delete table inet qmdrop").arg(ns)) ==
               0;
    }
    ~FarSide()
    {
        server.Stop();
        qmtest::runCommand(
            QStringLiteral("ip link del qmrc0 2>/dev/null; ip netns del %1 2>/dev/null").arg(ns));
    }
    qmtest::RdpTestServer server;
};

}  // namespace

// Packets lost both ways for 30 s (client and server on either side of a veth pair, the rules in
// the server's namespace): afterwards the session is there, in the same control, without a second
// certificate question or an end, whether TCP held or the connection was taken up again.
TEST(RdpReconnectNetwork, PacketsDroppedBothWaysForHalfAMinute)
{
    if (!qmtest::InPrivateNetwork()) {
        // Our X display is not reachable from another network namespace: the rerun paints
        // offscreen (the frames are read from the control).
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        const auto again = qmtest::RerunInPrivateNetwork(QStringLiteral("true"));
        qputenv("QT_QPA_PLATFORM", platform);
        ASSERT_TRUE(again.has_value()) << "no private network namespace on this machine";
        EXPECT_TRUE(again->passed) << again->output.toStdString();
        return;
    }
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    FarSide far;
    ASSERT_TRUE(far.Make());
    QString error;
    ASSERT_TRUE(far.server.Start(qmtest::ShadowServerArgs(QStringLiteral("10.251.0.2")), &error,
                                 QStringLiteral("ip netns exec ") + far.ns))
        << error.toStdString();
    QWidget window;
    window.resize(800, 600);
    auto c = qmtest::ShadowServerControl(far.server.host(), quint16(far.server.port()));
    c->AdvancedSettings.EnableCredSspSupport = true;
    c->AdvancedSettings.AuthenticationLevel = 2;
    int prompts = 0;
    c->SetCertificatePrompt([&](const qm::rdp::CertificateInfo&) {
        ++prompts;
        return qm::rdp::CertificateAnswer::ConnectOnce;
    });
    c->setParent(&window);
    c->setGeometry(0, 0, 800, 600);
    window.show();
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    QSignalSpy reconnecting(c.get(), &TMsRdpClient::OnAutoReconnecting);
    QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
    c->Connect();
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, ended, 30000));
    const auto paint = [&](const char* colour, QRgb rgb, int timeoutMs) {
        return qm::WaitUntil(
            [&] {
                if (ShowsColour(*c, rgb) || !ended.isEmpty()) return true;
                // In the server's namespace: its display's number may be ours too, there.
                qmtest::runCommand(QStringLiteral("ip netns exec %1 env DISPLAY=%2 xsetroot -solid '#%3'")
                                       .arg(far.ns, far.server.display(), QString::fromLatin1(colour)));
                return false;
            },
            timeoutMs, 1000);
    };
    ASSERT_TRUE(paint("C03020", qRgb(0xC0, 0x30, 0x20), 15000));

    ASSERT_TRUE(far.Drop());
    qm::WaitUntil([] { return false; }, 30000);
    ASSERT_TRUE(far.Heal());
    // A change on the remote screen after the loss reaches the same control.
    EXPECT_TRUE(paint("20A040", qRgb(0x20, 0xA0, 0x40), 60000));
    EXPECT_TRUE(ended.isEmpty()) << "reason " << ended.first().first().toInt();
    EXPECT_EQ(c->Connected(), 1);
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(CoverShown(*c));
    // Either TCP held (no attempt) or the connection came back.
    EXPECT_EQ(reconnecting.isEmpty(), back.isEmpty());
    std::printf("attempts during the loss: %d, reconnected: %d\n", int(reconnecting.count()),
                int(back.count()));
    c.reset();
}
