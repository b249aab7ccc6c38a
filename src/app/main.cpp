// Program start: deployment values first (no window opens without them), then the sign-in window.
#include <QApplication>

#include <cstdio>

#include "platform/deployment.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillmere-desktop"));
    QString error;
    if (!qm::LoadDeployment(&error)) {
        std::fprintf(stderr, "quillmere-desktop: %s\n", qPrintable(error));
        return 2;
    }
    return 0;
}
