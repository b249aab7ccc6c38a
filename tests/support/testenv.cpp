#include "testenv.h"

#include <QDir>
#include <QProcess>

namespace qmtest {

QString sourceDir()
{
    return QStringLiteral(QM_SOURCE_DIR);
}
QString dataDir()
{
    return sourceDir() + QStringLiteral("/tests/data");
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
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        if (output) *output = QString::fromLocal8Bit(p.readAll());
        return -1;
    }
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace qmtest
