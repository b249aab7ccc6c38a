// The remote desktop control against a real RDP server (FreeRDP's shadow server with NLA, on a
// private X display): connect, first frame, pixels, certificate prompt, log-on failures, typing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpcert.h"
#include "platform/rdp/rdpsession.h"
#include "rdp_session_steps.h"
#include "rdp_testserver.h"
#include "support/testenv.h"

using qm::TMsRdpClient;
using qm::rdp::CertificateAnswer;
using qm::rdp::CertificateInfo;

namespace {

const QString kPassword = QStringLiteral("Qu1ll-m3re!");

class RdpControl : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite()
    {
        StartSuiteServer({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.4.10"), QStringLiteral("--user"), QStringLiteral("RDPTEST"),
                          QStringLiteral("--password"), kPassword, QStringLiteral("--size"),
                          QStringLiteral("1024x768")});
    }
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        QFile::remove(qm::rdp::TrustedHosts::FilePath());
    }

    // A control set up the way the session window sets it up.
    std::unique_ptr<TMsRdpClient> MakeControl(const QString& password = kPassword)
    {
        auto c = std::make_unique<TMsRdpClient>();
        c->setWindowTitle(QStringLiteral("rdp-under-test"));
        c->resize(1024, 768);
        c->Server = server_->host();
        c->UserName = QStringLiteral("RDPTEST");
        c->AdvancedSettings.RDPPort = server_->port();
        c->AdvancedSettings.ClearTextPassword = password;
        c->AdvancedSettings.AuthenticationLevel = 2;
        c->AdvancedSettings.EnableCredSspSupport = true;
        c->AdvancedSettings.HotKeyCtrlAltDel = 109;
        c->AdvancedSettings.HotKeyFullScreen = 122;
        c->DesktopWidth = 1024;
        c->DesktopHeight = 768;
        c->SetCertificatePrompt([this](const CertificateInfo& info) {
            prompts_.push_back(info);
            return answer_;
        });
        return c;
    }

    static bool Near(QRgb a, QRgb b, int tolerance = 40)
    {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
               std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    }

    // Waits until the control's framebuffer shows `colour` at a few points.
    static bool WaitForColour(TMsRdpClient& c, QRgb colour, int timeoutMs = 15000)
    {
        return qm::WaitUntil(
            [&] {
                const QImage f = c.GrabFrame();
                if (f.isNull()) return false;
                for (QPoint p : {QPoint(20, 20), QPoint(512, 384), QPoint(1000, 740)})
                    if (!Near(f.pixel(p), colour)) return false;
                return true;
            },
            timeoutMs, 20);
    }

    static int32_t WaitForDisconnect(QSignalSpy& spy, int timeoutMs = 30000)
    {
        if (!qm::WaitUntil([&] { return !spy.isEmpty(); }, timeoutMs)) return -1;
        return spy.first().first().toInt();
    }

    std::vector<CertificateInfo> prompts_;
    CertificateAnswer answer_ = CertificateAnswer::ConnectOnce;
};

TEST_F(RdpControl, ConnectsWithNlaAndShowsTheServersPixels)
{
    ASSERT_EQ(qmtest::RunOnDisplay(server_->display(), QStringLiteral("xsetroot -solid '#C03020'")), 0);
    auto c = MakeControl();
    c->show();
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    EXPECT_EQ(c->Connected(), 0);
    c->Connect();
    EXPECT_EQ(c->Connected(), 2);  // Connect returns at once, the connection goes on behind it
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, disconnected, 20000));
    EXPECT_EQ(c->Connected(), 1);

    // The shadow server's certificate is self-signed: level 2 asked, with what the user needs.
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0].host, server_->host());
    EXPECT_EQ(prompts_[0].fingerprint.count(QLatin1Char(':')), 31);
    EXPECT_FALSE(prompts_[0].issuer.isEmpty());

    ASSERT_TRUE(WaitForColour(*c, qRgb(0xC0, 0x30, 0x20)));
    // Later changes on the server reach the framebuffer and the widget.
    ASSERT_EQ(qmtest::RunOnDisplay(server_->display(), QStringLiteral("xsetroot -solid '#2050D0'")), 0);
    ASSERT_TRUE(WaitForColour(*c, qRgb(0x20, 0x50, 0xD0)));
    const QImage shown = c->grab().toImage();
    shown.save(qmtest::outputDir() + QStringLiteral("/rdp-control-connected.png"));
    EXPECT_TRUE(Near(shown.pixel(512, 384), qRgb(0x20, 0x50, 0xD0)));
    // What the X server shows in the control's window, corners included.
    const auto onScreen = [&] {
        const QImage s = c->screen()->grabWindow(c->winId()).toImage();
        if (s.size() != QSize(1024, 768)) return false;
        for (QPoint p : {QPoint(0, 0), QPoint(512, 384), QPoint(1023, 767)})
            if (!Near(s.pixel(p), qRgb(0x20, 0x50, 0xD0))) return false;
        return true;
    };
    EXPECT_TRUE(qm::WaitUntil(onScreen, 5000));
    // Hidden and shown again: the window is painted anew from the framebuffer.
    c->hide();
    c->show();
    EXPECT_TRUE(qm::WaitUntil(onScreen, 5000));

    c->Disconnect();
    EXPECT_EQ(WaitForDisconnect(disconnected), 1);
    EXPECT_EQ(c->Connected(), 0);
}

TEST_F(RdpControl, CertificateAnswers)
{
    struct Case {
        CertificateAnswer answer;
        int32_t reason;  // -1: connects
        bool remembered;
    } cases[] = {
        {CertificateAnswer::Cancel, 2311, false},
        {CertificateAnswer::ConnectOnce, -1, false},
        {CertificateAnswer::AlwaysTrust, -1, true},
    };
    for (const Case& k : cases) {
        QFile::remove(qm::rdp::TrustedHosts::FilePath());
        prompts_.clear();
        answer_ = k.answer;
        auto c = MakeControl();
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
        c->Connect();
        ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty() || !disconnected.isEmpty(); }, 20000));
        EXPECT_EQ(prompts_.size(), 1u);
        if (k.reason >= 0) {
            EXPECT_TRUE(connected.isEmpty());
            EXPECT_EQ(WaitForDisconnect(disconnected), k.reason);
        } else {
            EXPECT_FALSE(connected.isEmpty());
        }
        const QString host = server_->host();
        const auto port = quint16(server_->port());
        EXPECT_EQ(!qm::rdp::TrustedHosts::PinnedFingerprint(host, port).isEmpty(), k.remembered);
        // The log-on went through NLA: the host is held to it from now on.
        EXPECT_EQ(qm::rdp::TrustedHosts::UsedNla(host, port), k.reason < 0);
        c.reset();  // ends the session quietly
    }
    // Trusted always: the next connection asks nobody.
    prompts_.clear();
    answer_ = CertificateAnswer::Cancel;
    auto c = MakeControl();
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    c->Connect();
    EXPECT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000));
    EXPECT_TRUE(prompts_.empty());
}

TEST_F(RdpControl, AlwaysTrustThatCannotBeWrittenSaysSoAndConnectsOnce)
{
    // The trusted hosts' file cannot be written where a folder stands in its place.
    const QString path = qm::rdp::TrustedHosts::FilePath();
    ASSERT_TRUE(QDir().mkpath(path));
    answer_ = CertificateAnswer::AlwaysTrust;
    auto c = MakeControl();
    c->show();
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty() || !disconnected.isEmpty(); }, 20000));
    EXPECT_TRUE(disconnected.isEmpty());
    QMessageBox* told = nullptr;
    EXPECT_TRUE(qm::WaitUntil(
        [&] { return (told = c->findChild<QMessageBox*>(QStringLiteral("TrustNotRemembered"))) != nullptr; },
        5000));
    if (told) {
        EXPECT_TRUE(told->isVisible());
        EXPECT_TRUE(told->text().contains(QStringLiteral("could not be remembered")))
            << told->text().toStdString();
        EXPECT_TRUE(told->text().contains(path));
    }
    c.reset();
    EXPECT_TRUE(QDir(path).removeRecursively());
    EXPECT_EQ(prompts_.size(), 1u);
}

// The host's certificate is not the one the user chose to trust: the question is the changed
// certificate's warning, naming the trusted fingerprint, and declining keeps the old pin.
TEST_F(RdpControl, ChangedCertificateIsAskedAsAChange)
{
    const QString host = server_->host();
    const auto port = quint16(server_->port());
    const QString trusted = QStringLiteral("AB:").repeated(31) + QStringLiteral("AB");
    ASSERT_TRUE(qm::rdp::TrustedHosts::Remember(host, port, trusted));
    prompts_.clear();
    answer_ = CertificateAnswer::Cancel;
    auto c = MakeControl();
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->Connect();
    EXPECT_EQ(WaitForDisconnect(disconnected), 2311);
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0].host, host);
    EXPECT_EQ(prompts_[0].pinnedFingerprint, trusted);
    EXPECT_NE(prompts_[0].fingerprint, trusted);
    EXPECT_EQ(qm::rdp::TrustedHosts::PinnedFingerprint(host, port), trusted);
}

TEST_F(RdpControl, ShutdownWhileThePromptIsOpenCancelsIt)
{
    bool promptOpen = false;
    bool destroyed = false;
    auto c = MakeControl();
    TMsRdpClient* raw = c.get();
    c->SetCertificatePrompt([&](const CertificateInfo&) {
        promptOpen = true;
        // The control goes away while its question is still open.
        QMetaObject::invokeMethod(
            raw,
            [&] {
                c.reset();
                destroyed = true;
            },
            Qt::QueuedConnection);
        qm::WaitUntil([&] { return destroyed; }, 10000);
        return CertificateAnswer::ConnectOnce;
    });
    // Log-on begins on the server with the first NTLM exchange: it must never come, although the
    // question's late answer says "connect".
    const QString exchange = QStringLiteral("AcceptSecurityContext status SEC_I_CONTINUE_NEEDED");
    const int before = server_->CountInLog(exchange);
    c->Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return destroyed; }, 20000));
    EXPECT_TRUE(promptOpen);
    EXPECT_FALSE(qm::WaitUntil([&] { return server_->CountInLog(exchange) > before; }, 3000))
        << "the connection went on after its question was cancelled";
}

TEST_F(RdpControl, WrongPasswordCostsOneLogonAttempt)
{
    // One NTLM exchange begun on the server per log-on attempt.
    const QString exchange = QStringLiteral("AcceptSecurityContext status SEC_I_CONTINUE_NEEDED");
    const int before = server_->CountInLog(exchange);
    auto c = MakeControl(QStringLiteral("not-the-password"));
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->Connect();
    EXPECT_EQ(WaitForDisconnect(disconnected), 2055);
    EXPECT_TRUE(connected.isEmpty());
    // Any second attempt would have been made inside the connect call, before the reason came.
    EXPECT_TRUE(qm::WaitUntil([&] { return server_->CountInLog(exchange) > before; }, 5000));
    EXPECT_EQ(server_->CountInLog(exchange) - before, 1);
}

TEST_F(RdpControl, NothingListening)
{
    auto c = MakeControl();
    c->Server = QStringLiteral("127.0.4.11");
    c->AdvancedSettings.RDPPort = 9;
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->Connect();
    EXPECT_EQ(WaitForDisconnect(disconnected), 516);
    EXPECT_TRUE(prompts_.empty());
}

TEST_F(RdpControl, TypedTextReachesTheServerIntact)
{
    QTemporaryDir scratch;
    const QString sink = scratch.filePath(QStringLiteral("typed.txt"));
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server_->display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    peer.setProcessEnvironment(env);
    peer.start(qEnvironmentVariable("QM_RDP_KEYSINK"), {sink});
    ASSERT_TRUE(peer.waitForStarted());
    ASSERT_EQ(
        qmtest::RunOnDisplay(server_->display(),
                             QStringLiteral("xdotool search --sync --name '^keysink$' windowfocus --sync")),
        0);

    auto c = MakeControl();
    c->show();
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    c->Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000));
    ASSERT_TRUE(qm::WaitUntil([&] { return !c->GrabFrame().isNull(); }, 10000));
    // Click into the remote line edit, then type through our window like a user would.
    QTest::mouseMove(c.get(), QPoint(300, 300));
    QTest::mouseClick(c.get(), Qt::LeftButton, {}, QPoint(300, 300));
    ASSERT_EQ(qmtest::runCommand(
                  QStringLiteral("xdotool search --sync --name '^rdp-under-test$' windowfocus --sync")),
              0);
    const QString text = QStringLiteral("Hello, World! 1+2=3 [x]; 'q' \"z\" \\ /path_~");
    QFile textFile(scratch.filePath(QStringLiteral("text")));
    ASSERT_TRUE(textFile.open(QIODevice::WriteOnly));
    textFile.write(text.toUtf8());
    textFile.close();
    ASSERT_EQ(
        qmtest::runCommand(QStringLiteral("xdotool type --delay 15 --file '%1'").arg(textFile.fileName())),
        0);
    const bool arrived = qm::WaitUntil(
        [&] {
            QFile f(sink);
            return f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()) == text;
        },
        15000);
    QFile f(sink);
    f.open(QIODevice::ReadOnly);
    EXPECT_TRUE(arrived) << "server got: " << f.readAll().toStdString();

    // A key held when the focus leaves is released on the remote side: Shift pressed here and
    // let go in another window must not turn the next letter into a capital.
    QWidget other;
    other.setWindowTitle(QStringLiteral("other-window"));
    other.resize(200, 100);
    other.move(1200, 0);
    other.show();
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("xdotool keydown shift")), 0);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return QApplication::queryKeyboardModifiers() & Qt::ShiftModifier; }, 5000));
    ASSERT_EQ(qmtest::runCommand(
                  QStringLiteral("xdotool search --sync --name '^other-window$' windowfocus --sync && "
                                 "xdotool keyup shift")),
              0);
    ASSERT_TRUE(qm::WaitUntil([&] { return !c->hasFocus(); }, 5000));
    ASSERT_EQ(qmtest::runCommand(
                  QStringLiteral("xdotool search --sync --name '^rdp-under-test$' windowfocus --sync && "
                                 "xdotool type --delay 15 a")),
              0);
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            QFile g(sink);
            return g.open(QIODevice::ReadOnly) && QString::fromUtf8(g.readAll()) == text + QLatin1Char('a');
        },
        10000));

    // Ctrl+Alt+F11 is the full-screen hot key. X servers keep Ctrl+Alt+Fn for switching
    // consoles, so the key event is made here (X key code 95 is F11).
    const auto mods = Qt::ControlModifier | Qt::AltModifier;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F11, mods, 95, 0, 0);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_F11, mods, 95, 0, 0);
    QCoreApplication::sendEvent(c.get(), &press);
    QCoreApplication::sendEvent(c.get(), &release);
    EXPECT_TRUE(qm::WaitUntil([&] { return c->isFullScreen(); }, 5000));
    QCoreApplication::sendEvent(c.get(), &press);
    QCoreApplication::sendEvent(c.get(), &release);
    EXPECT_TRUE(qm::WaitUntil([&] { return !c->isFullScreen(); }, 5000));
    peer.kill();
    peer.waitForFinished();
}

// A control for a test server of the test's own (not the suite's), its desktop and window of
// the given size; the server's certificate is made for the run.
void SetUpForOwnServer(TMsRdpClient& c, const qmtest::RdpTestServer& server, int width, int height)
{
    c.resize(width, height);
    c.Server = server.host();
    c.UserName = server.user();
    c.AdvancedSettings.RDPPort = server.port();
    c.AdvancedSettings.ClearTextPassword = server.password();
    c.AdvancedSettings.AuthenticationLevel = 0;
    c.AdvancedSettings.EnableCredSspSupport = true;
    c.DesktopWidth = width;
    c.DesktopHeight = height;
}

}  // namespace

// A server that chooses a desktop wider than the framebuffer takes: the control reports the
// fatal "out of memory" and the session ends, instead of allocating whatever the server asks.
TEST(RdpControlLimits, OversizedServerDesktopIsAFatalErrorNotACrash)
{
    qmtest::RdpTestServer server;
    QString error;
    ASSERT_TRUE(
        server.Start({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                      QStringLiteral("127.0.4.11"), QStringLiteral("--size"), QStringLiteral("8256x64")},
                     &error))
        << error.toStdString();
    TMsRdpClient c;
    SetUpForOwnServer(c, server, 1024, 768);
    QSignalSpy fatal(&c, &TMsRdpClient::OnFatalError);
    QSignalSpy disconnected(&c, &TMsRdpClient::OnDisconnected);
    c.show();
    c.Connect();
    ASSERT_TRUE(qm::WaitUntil([&] { return !disconnected.isEmpty(); }, 30000));
    ASSERT_EQ(fatal.size(), 1);
    EXPECT_EQ(fatal.first().first().toInt(), 2);
    EXPECT_TRUE(c.GrabFrame().isNull() || c.GrabFrame().width() <= int(qm::rdp::kMaxDesktopSide));
}

namespace {

// What the session's graphics log says, from whichever thread it speaks.
QMutex gfxLogLock;
QStringList gfxLog;
QtMessageHandler gfxLogPrevious = nullptr;
void KeepGfxLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (gfxLogPrevious) gfxLogPrevious(type, context, message);
    if (context.category && QLatin1String(context.category) == QLatin1String("qm.rdp.gfx")) {
        const QMutexLocker lock(&gfxLogLock);
        gfxLog << message;
    }
}

bool Near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The share of the pixels of `a` within `tolerance` of those of `b` (of the same size).
double ShareNear(const QImage& a, const QImage& b, int tolerance)
{
    if (a.size() != b.size() || a.isNull()) return 0;
    qint64 near = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (Near(a.pixel(x, y), b.pixel(x, y), tolerance)) ++near;
    return double(near) / (double(a.width()) * a.height());
}

}  // namespace

// Against the shadow server's graphics pipeline, on a desktop whose height is no multiple of 16
// (the surface's rows go past the desktop's; the server's video encoding fails at widths that are
// none): the desktop's surface draws in the framebuffer, which shows what the server's screen shows, and
// the window shows the framebuffer's pixels exactly.
TEST(RdpControlGfx, TheDesktopSurfaceDrawsInTheFramebufferAndTheWindowShowsItsPixels)
{
    qmtest::RdpTestServer server;
    QString error;
    ASSERT_TRUE(
        server.Start({QStringLiteral("--backend"), QStringLiteral("shadow"), QStringLiteral("--bind"),
                      QStringLiteral("127.0.4.12"), QStringLiteral("--size"), QStringLiteral("1008x750")},
                     &error))
        << error.toStdString();
    QLoggingCategory::setFilterRules(QStringLiteral("qm.rdp.gfx.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(KeepGfxLog);
    gfxLogPrevious = previous;
    const auto restore = qScopeGuard([previous] {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    });
    TMsRdpClient c;
    SetUpForOwnServer(c, server, 1008, 750);
    QSignalSpy disconnected(&c, &TMsRdpClient::OnDisconnected);
    c.show();
    c.Connect();

    // A grid of two colours: a pixel out of place shows.
    const QString serverShot = qmtest::outputDir() + QStringLiteral("/rdp-gfx-server.png");
    for (const char* colours : {"-fg '#C03020' -bg '#2050D0'", "-fg '#20B040' -bg '#F0E0A0'"}) {
        SCOPED_TRACE(colours);
        ASSERT_EQ(qmtest::RunOnDisplay(server.display(),
                                       QStringLiteral("xsetroot -mod 16 16 %1").arg(QLatin1String(colours))),
                  0);
        ASSERT_EQ(
            qmtest::RunOnDisplay(server.display(), QStringLiteral("import -window root %1").arg(serverShot)),
            0);
        const QImage expected = QImage(serverShot).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(expected.size(), QSize(1008, 750));
        // The pipeline's video codec blurs the grid's one-pixel lines a little; rows or columns
        // out of place would miss far more.
        EXPECT_TRUE(qm::WaitUntil([&] { return ShareNear(c.GrabFrame(), expected, 48) > 0.95; }, 15000, 50))
            << "near " << ShareNear(c.GrabFrame(), expected, 48) << " of a frame of " << c.GrabFrame().width()
            << "x" << c.GrabFrame().height();
        ASSERT_TRUE(disconnected.isEmpty());
        QImage frame;
        QImage shown;
        EXPECT_TRUE(qm::WaitUntil(
            [&] {
                frame = c.GrabFrame();
                shown = c.screen()->grabWindow(c.winId()).toImage().convertToFormat(QImage::Format_RGB32);
                return !frame.isNull() && shown == frame.convertToFormat(QImage::Format_RGB32);
            },
            5000, 50))
            << "window and framebuffer differ in " << (1 - ShareNear(shown, frame, 0)) * 100
            << " % of the pixels";
    }
    {
        const QMutexLocker lock(&gfxLogLock);
        EXPECT_TRUE(
            gfxLog.contains(QStringLiteral("the output surface draws in the framebuffer, 1008 x 750")))
            << gfxLog.join(QLatin1Char('\n')).toStdString();
    }
    c.Disconnect();
    EXPECT_TRUE(qm::WaitUntil([&] { return !disconnected.isEmpty(); }, 30000));
}
