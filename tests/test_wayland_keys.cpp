// The keyboard in full screen on a native Wayland session: under sway (headless), whose bindings
// leave a trace (tests/support/with-sway.sh), keys typed through its virtual-keyboard protocol
// (so they pass its bindings as a keyboard's do), against a shadow server whose display records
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
#include <QWindow>

#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "session/main_u.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;
using namespace tmaintest;

namespace {

const QString kPassword = QStringLiteral("Nine-Ch4r");

class WaylandKeys : public qmtest::RdpServerSuite {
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
    void TearDown() override
    {
        if (sink_.state() != QProcess::NotRunning) {
            sink_.kill();
            sink_.waitForFinished();
        }
        RdpServerSuite::TearDown();
    }

    // The remote display's key recorder, in front there.
    void StartKeySink()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), server_->display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        sink_.setProcessEnvironment(env);
        sink_.start(qEnvironmentVariable("QM_RDP_KEYSINK"),
                    {scratch_.filePath(QStringLiteral("typed.txt")), KeyLogPath()});
        ASSERT_TRUE(sink_.waitForStarted());
        ASSERT_EQ(qmtest::RunOnDisplay(
                      server_->display(),
                      QStringLiteral("xdotool search --sync --name '^keysink$' windowfocus --sync")),
                  0);
    }
    QString KeyLogPath() const { return scratch_.filePath(QStringLiteral("keys.log")); }
    QByteArray KeyLog() const
    {
        QFile f(KeyLogPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Whether the compositor ran its binding that leaves the trace `name`; forgets it.
    static bool Fired(const char* name)
    {
        return QFile::remove(QDir(qEnvironmentVariable("QM_SWAY_TRACE")).filePath(QLatin1String(name)));
    }

    // wtype's arguments, typed on the compositor's seat.
    static int Type(const QString& args) { return qmtest::runCommand(QStringLiteral("wtype %1").arg(args)); }

    PrivateHome home;
    QTemporaryDir scratch_;
    QProcess sink_;
};

TEST_F(WaylandKeys, FullScreenTakesTheCompositorsShortcutsForTheRemoteDesktop)
{
    StartKeySink();
    QPointer<Tmain> w = new Tmain;
    w->ServerIp = server_->host();
    w->sUserName = QStringLiteral("JSMITH");
    w->StartupTimer->setInterval(20);
    w->MsRdpClient->SetCertificatePrompt(
        [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
    QSignalSpy connected(w->MsRdpClient, &TMsRdpClient::OnConnected);
    w->StartRemoteDesktop();
    w->show();
    ASSERT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000)) << "the session did not connect";
    ASSERT_TRUE(qm::WaitUntil([&] { return QGuiApplication::focusWindow() == w->windowHandle(); }, 5000));
    ASSERT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->hasFocus(); }, 5000))
        << "focus at "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "none");
    EXPECT_FALSE(w->MsRdpClient->KeyboardGrabbed());

    ASSERT_EQ(Type(QStringLiteral("-M alt -k Tab -m alt")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Fired("alt-tab"); }, 5000));

    w->MsRdpClient->SetFullScreen(true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->isFullScreen() && w->MsRdpClient->KeyboardGrabbed(); }, 5000))
        << "full screen " << w->isFullScreen();
    ASSERT_EQ(Type(QStringLiteral("-M alt -k Tab -m alt")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return !KeyLog().isEmpty(); }, 5000));
    qDebug() << KeyLog();
    EXPECT_FALSE(Fired("alt-tab"));

    w->MsRdpClient->SetFullScreen(false);
    ASSERT_TRUE(
        qm::WaitUntil([&] { return !w->isFullScreen() && !w->MsRdpClient->KeyboardGrabbed(); }, 5000));
    ASSERT_EQ(Type(QStringLiteral("-M alt -k Tab -m alt")), 0);
    EXPECT_TRUE(qm::WaitUntil([&] { return Fired("alt-tab"); }, 5000));
    delete w.data();
}

}  // namespace
