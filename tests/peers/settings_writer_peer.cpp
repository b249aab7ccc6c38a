// A second instance of the settings store for the tests: writes values from its own process,
// optionally stopping (to be killed) at a chosen step of a write.
//   settings_writer_peer stop-at <step 0..4> <n>   write state n, stop at the step, print "stopped"
//   settings_writer_peer loop <n>                   write state n, n+1, ... printing each n
//   settings_writer_peer count <name> <n>           write integers 1..n to <name>, <name> to "shared"
//   settings_writer_peer get <name>                 print the string value
//   settings_writer_peer put <name> <text>          write a string, print "written" or "refused"
//   settings_writer_peer protect <name> <text>      write a protected string
//   settings_writer_peer get-protected <name>       print the protected string
#include <QString>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/settingsfile.h"
#include "settings/general.h"

namespace {

// The state value: "<n>:" followed by a long run of one letter that depends on n, so a reader
// can tell a complete value from a damaged one.
QString state(int n)
{
    return QString::number(n) + QLatin1Char(':') + QString(32 * 1024, QChar('a' + n % 26));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    if (mode == QLatin1String("stop-at") && argc == 4) {
        const int step = std::atoi(argv[2]);
        qm::SetSettingsWriteHookForTests([step](qm::SettingsWriteStep s) {
            if (int(s) != step) return;
            std::fputs("stopped\n", stdout);
            std::fflush(stdout);
            for (;;) pause();
        });
        return WriteSettingString(QStringLiteral("state"), state(std::atoi(argv[3]))) ? 0 : 1;
    }
    if (mode == QLatin1String("loop")) {
        for (int n = std::atoi(argv[2]);; ++n) {
            if (!WriteSettingString(QStringLiteral("state"), state(n))) return 1;
            std::printf("%d\n", n);
            std::fflush(stdout);
        }
    }
    if (mode == QLatin1String("count") && argc == 4) {
        const QString name = QString::fromLocal8Bit(argv[2]);
        const int n = std::atoi(argv[3]);
        for (int i = 1; i <= n; ++i) {
            if (!WriteSettingInteger(name, i) || !WriteSettingString(QStringLiteral("shared"), name))
                return 1;
        }
        return 0;
    }
    if (mode == QLatin1String("put") && argc == 4) {
        const bool ok = WriteSettingString(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        std::puts(ok ? "written" : "refused");
        return ok ? 0 : 1;
    }
    if (mode == QLatin1String("get")) {
        QString value;
        const bool ok = ReadSettingString(QString::fromLocal8Bit(argv[2]), value);
        std::printf("%s\n", value.toUtf8().constData());
        return ok ? 0 : 1;
    }
    if (mode == QLatin1String("protect") && argc == 4) {
        return WriteProtectedSetting(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0
                                                                                                       : 1;
    }
    if (mode == QLatin1String("get-protected")) {
        QString value;
        const bool ok = ReadProtectedSetting(QString::fromLocal8Bit(argv[2]), value);
        std::printf("%s\n", value.toUtf8().constData());
        return ok ? 0 : 1;
    }
    return 2;
}
