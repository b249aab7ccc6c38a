/*
 * Tells the tests where their folders are, runs shell commands for them, and can run the current
 * test a second time, alone, in a private network namespace. The rerun starts this same executable
 * through unshare with a filter for one test and sets QM_TEST_PRIVATE_NET in its environment.
 * InPrivateNetwork() looks for that variable, which is how a test tells the second run from the
 * first and does not start a third.
 */
#include "testenv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

namespace qmtest {

QString sourceDir()
{
    return QStringLiteral(QM_SOURCE_DIR);
}
QString sharedDir()
{
    return QStringLiteral(QM_SHARED_DIR);
}

QString outputDir()
{
    QString dir = qEnvironmentVariable("QM_TEST_OUT", QStringLiteral(QM_TEST_OUT));
    QDir().mkpath(dir);
    return dir;
}

int runCommand(const QString& command, QString* output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), command});
    // Also false when bash could not be started, so -1 stands for that, a timeout and a crash
    // alike.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        if (output) *output = QString::fromLocal8Bit(p.readAll());
        return -1;
    }
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool InPrivateNetwork()
{
    return qEnvironmentVariableIsSet("QM_TEST_PRIVATE_NET");
}

std::optional<PrivateNetworkRun> RerunInPrivateNetwork(const QString& setup)
{
    // As root a network namespace of its own; otherwise inside a user namespace of its own.
    const QStringList ns = geteuid() == 0
                               ? QStringList{QStringLiteral("--net")}
                               : QStringList{QStringLiteral("--net"), QStringLiteral("--map-root-user")};
    if (QProcess::execute(QStringLiteral("unshare"), ns + QStringList{QStringLiteral("true")}) != 0)
        return std::nullopt;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()));
    QProcess again;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_TEST_PRIVATE_NET"), QStringLiteral("1"));
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::MergedChannels);
    // The words after the script become $0 and $1, so the executable's path and the filter need no
    // quoting; exec makes the test's exit status that of the whole command.
    again.start(QStringLiteral("unshare"),
                ns + QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                 QStringLiteral("ip link set lo up && ") + setup +
                                     QStringLiteral(" && exec \"$0\" \"$1\""),
                                 QCoreApplication::applicationFilePath(), filter});
    PrivateNetworkRun run;
    if (!again.waitForFinished(120000)) {
        again.kill();
        again.waitForFinished();
    }
    run.output = again.readAll();
    // A skipped test or a filter that matches nothing also exits with 0, hence the look at the
    // printed result.
    run.passed = again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0 &&
                 run.output.contains("[  PASSED  ] 1 test.") && !run.output.contains("[  SKIPPED ]");
    return run;
}

}  // namespace qmtest
