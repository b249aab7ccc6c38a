// Runs on the RDP test server's display: one full-screen line edit that writes what it holds to
// the file named by argv[1] on every change, so a test can read back what was typed remotely.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QScreen>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("keysink"));
    edit.setGeometry(app.primaryScreen()->geometry());
    QFont f = edit.font();
    f.setPointSize(28);
    edit.setFont(f);
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(text.toUtf8());
            out.commit();
        }
    });
    edit.show();
    edit.setFocus();
    return app.exec();
}
