// The start-up baseline: the least a Qt Widgets program does to put a window on screen. Leaves
// as soon as that window has been exposed, exactly as the client does under QM_BENCH_EXIT_ON_SHOWN.
#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

namespace {

class ExitOnFirstExpose : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed())
            QMetaObject::invokeMethod(
                this, [] { std::_Exit(0); }, Qt::QueuedConnection);
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.installEventFilter(new ExitOnFirstExpose(&app));
    QWidget window;
    window.resize(520, 352);
    window.show();
    return QApplication::exec();
}
