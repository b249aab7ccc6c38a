// The program's start, run as a user would: the deployment check before any window, the sign-in
// window on the display, Esc ending the program, and nothing printed on the way.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include "platform/processguard.h"
#include "support/testenv.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* kDeployment =
    "[deployment]\n"
    "admin_host=admin.example.invalid\n"
    "sso_login_marker=test-marker-000000\n"
    "sso_client_id=00000000-0000-0000-0000-000000000000\n"
    "desktop_config_token=000000000000\n"
    "ms_login_host=login.example.invalid\n"
    "ms_graph_host=graph.example.invalid\n"
    "rdp_password=testpass1\n"
    "data_server_secure_key=testkey1\n";

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        QFile f(home.filePath(QStringLiteral("deployment.conf")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kDeployment);
    }
    QProcessEnvironment environment(const QString& deployment) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUILLMERE_DEPLOYMENT"), deployment);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        return env;
    }
    void start(QProcess& p, const QProcessEnvironment& env)
    {
        p.setProcessEnvironment(env);
        // The program refuses root without the switch (the tests run as root on CI).
        QStringList args;
        if (::geteuid() == 0) args << QStringLiteral("--allow-root");
        p.start(QStringLiteral(QM_DESKTOP_EXE), args);
        ASSERT_TRUE(p.waitForStarted(10000));
    }
    // Starts the program with the test's deployment and waits for its sign-in window on the
    // display: the window's id, empty when it did not show.
    QString StartToSignIn(QProcess& p)
    {
        start(p, environment(home.filePath(QStringLiteral("deployment.conf"))));
        QString window;
        if (HasFatalFailure() ||
            qmtest::runCommand(QStringLiteral("xdotool search --sync --onlyvisible --pid %1 --name '^Login$'")
                                   .arg(p.processId()),
                               &window, 30000) != 0)
            return {};
        return window.trimmed().section(u'\n', 0, 0);
    }
    QTemporaryDir home;
};

// Without its deployment values the program stops with status 2 and says why: on stderr, and in
// an error box when a display is there to show one (started from a menu, nobody reads stderr).
// No other window opens first.
TEST_F(ProgramStart, WithoutDeploymentItStopsWithAnErrorBox)
{
    for (const bool display : {true, false}) {
        SCOPED_TRACE(display ? "with a display" : "without a display");
        QProcess p;
        QProcessEnvironment env = environment(home.filePath(QStringLiteral("missing.conf")));
        if (!display) {
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        }
        start(p, env);
        if (display) {
            QString window;
            ASSERT_EQ(
                qmtest::runCommand(
                    QStringLiteral(
                        "xdotool search --all --sync --onlyvisible --pid %1 --name '^Quillmere Desktop$'")
                        .arg(p.processId()),
                    &window, 30000),
                0);
            window = window.trimmed().section(u'\n', 0, 0);
            // No sign-in window came first.
            QString login;
            EXPECT_NE(qmtest::runCommand(
                          QStringLiteral("xdotool search --all --onlyvisible --pid %1 --name '^Login$'")
                              .arg(p.processId()),
                          &login, 5000),
                      0);
            EXPECT_TRUE(login.trimmed().isEmpty());
            ASSERT_EQ(
                qmtest::runCommand(QStringLiteral("xdotool windowfocus --sync %1 key Return").arg(window)),
                0);
        }
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(
            QString::fromLocal8Bit(p.readAllStandardError()).contains(QStringLiteral("missing.conf")));
    }
}

TEST_F(ProgramStart, SignInWindowShowsAndEscEndsTheProgramQuietly)
{
    QProcess p;
    const QString window = StartToSignIn(p);
    ASSERT_FALSE(window.isEmpty()) << "the sign-in window did not show";
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("xdotool windowfocus --sync %1 key Escape").arg(window)), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(p.readAllStandardError(), QByteArray());
    // Closing wrote the monitor it was on (the display's only one).
    QFile settings(home.filePath(QStringLiteral("config/Tarnwick/Quillmere Desktop/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    EXPECT_TRUE(stored.contains("default_monitor")) << stored.toStdString();
    EXPECT_TRUE(stored.contains("UseDefaultBrowser")) << stored.toStdString();
}

// A sign-in waiting on the administration service (here: a server that takes the connection and
// never answers, where the product waits two minutes), left by each way out: the program ends at
// once by itself, with status 0, nothing printed (no sanitizer report) and nothing remembered.
TEST_F(ProgramStart, LeavingAWaitingSignInEndsTheProgramAtOnce)
{
    const char* kSilentHost = "127.0.6.10";
    QFile f(home.filePath(QStringLiteral("deployment.conf")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(kDeployment).replace("admin.example.invalid", kSilentHost));
    f.close();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QString::fromLatin1(kSilentHost)), 443)) << "needs root";
    const struct {
        const char* name;
        const char* command;  // %1: the sign-in window
    } ways[] = {
        // Cancel at 424,306 (82 x 32) with both ways offered.
        {"Cancel", "xdotool mousemove --window %1 465 322 click 1"},
        {"Esc", "xdotool windowfocus --sync %1 key Escape"},
        {"close", QM_WM_CLOSE " %1"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        QProcess p;
        const QString window = StartToSignIn(p);
        ASSERT_FALSE(window.isEmpty()) << "the sign-in window did not show";
        // The account, the password, Remember me ticked, Enter (LoginPanel at 0,117; the boxes at
        // 182,35 and 182,67 in it, the check box at 184,101). (xdotool's type takes every word after it.)
        for (const QString& step :
             {QStringLiteral("windowfocus --sync %1 mousemove --window %1 290 164 click 1"),
              QStringLiteral("type --delay 12 'corp\\jsmith'"),
              QStringLiteral("mousemove --window %1 290 196 click 1"), QStringLiteral("type --delay 12 pw"),
              QStringLiteral("mousemove --window %1 192 226 click 1 key Return")})
            ASSERT_EQ(qmtest::runCommand(QStringLiteral("xdotool ") +
                                         QString(step).replace(QStringLiteral("%1"), window)),
                      0);
        ASSERT_TRUE(silent.waitForNewConnection(30000)) << "the sign-in never asked the service";
        std::unique_ptr<QTcpSocket> held(silent.nextPendingConnection());
        QElapsedTimer sinceLeave;
        sinceLeave.start();
        ASSERT_EQ(qmtest::runCommand(QString::fromLatin1(way.command).arg(window)), 0);
        const bool ended = p.waitForFinished(30000);
        const qint64 took = sinceLeave.elapsed();
        ASSERT_TRUE(ended) << "the program did not end when the user left the sign-in";
        RecordProperty(std::string("end_ms_") + way.name, int(took));
        EXPECT_LT(took, 1000) << "the program took " << took << " ms to end";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
        EXPECT_EQ(p.readAllStandardError(), QByteArray());
        QFile settings(home.filePath(QStringLiteral("config/Tarnwick/Quillmere Desktop/settings.json")));
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        const QByteArray stored = settings.readAll();
        EXPECT_FALSE(stored.contains("\"username\"")) << stored.toStdString();
        EXPECT_FALSE(stored.contains("\"password\"")) << stored.toStdString();
        EXPECT_FALSE(stored.contains("LoginMode")) << stored.toStdString();
    }
}
}  // namespace

namespace {

// The running program is protected from its first moments: no core file, and not dumpable (which
// also keeps other processes of the user from reading its memory).
TEST_F(ProgramStart, ProcessMemoryIsProtected)
{
    QProcess p;
    ASSERT_FALSE(StartToSignIn(p).isEmpty()) << "the sign-in window did not show";
    QFile limits(QStringLiteral("/proc/%1/limits").arg(p.processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    const QString core = text.section(QStringLiteral("Max core file size"), 1, 1).section(u'\n', 0, 0);
    EXPECT_EQ(core.simplified().section(u' ', 0, 1), QStringLiteral("0 0")) << text.toStdString();
    p.kill();
    p.waitForFinished(10000);

    // In the process itself.
    int status = -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = qm::ProtectProcessMemory();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(ok && ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
