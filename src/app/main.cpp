// Program start: deployment values first (no window opens without them), then the sign-in window.
#include <QApplication>

#include <cstdio>

#include "app/cmdline.h"
#include "platform/deployment.h"

int main(int argc, char** argv)
{
    if (HandleTerminalSwitches(argc, argv)) return 0;
    // Before QApplication: without its deployment values the program stops with a clear error,
    // even where no display could be opened.
    QString error;
    if (!qm::LoadDeployment(&error)) {
        std::fprintf(stderr, "quillmere-desktop: %s\n", qPrintable(error));
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillmere-desktop"));
    return 0;
}
