// A small drag source, as a file manager is one: a window that starts a drag of the files named
// on its command line when the mouse is pressed on it, offering copy and move. It prints how the
// drag ended ("ended copy", "ended move", "ended none"), and quits a few seconds later: the target
// fetches the dropped data from the source after the drop, so the source stays a while, as a file
// manager does.
//   drag_source FILE...
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

class Source : public QLabel {
public:
    explicit Source(QList<QUrl> urls) : QLabel(QStringLiteral("Drag me")), urls_(std::move(urls))
    {
        setWindowTitle(QStringLiteral("Drag source"));
        setAlignment(Qt::AlignCenter);
        resize(160, 120);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton) return;
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls(urls_);
        drag->setMimeData(mime);
        const Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        const char* how = result == Qt::CopyAction ? "copy" : result == Qt::MoveAction ? "move" : "none";
        std::printf("ended %s\n", how);
        std::fflush(stdout);
        QTimer::singleShot(5000, qApp, &QApplication::quit);
    }

private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (const QString& a : app.arguments().mid(1))
        urls.append(QUrl::fromLocalFile(QFileInfo(a).absoluteFilePath()));
    if (urls.isEmpty()) {
        std::fprintf(stderr, "usage: drag_source FILE...\n");
        return 2;
    }
    Source s(urls);
    s.move(0, 0);
    s.show();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
