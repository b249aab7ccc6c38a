// The start-up baseline: the least a Qt Widgets program does to put a window on screen. Leaves
// as soon as that window has been exposed, exactly as the client does under QM_BENCH_EXIT_ON_SHOWN.
#include <QApplication>
#include <QWidget>

#include "platform/exitonfirstexpose.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.installEventFilter(new qm::ExitOnFirstExpose(&app));
    QWidget window;
    window.resize(520, 352);
    window.show();
    return QApplication::exec();
}
