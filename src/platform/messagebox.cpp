#include "messagebox.h"

#include <QApplication>
#include <QMessageBox>

namespace qm {

namespace {
MessageBoxHook& hook()
{
    static MessageBoxHook h;
    return h;
}
}  // namespace

void SetMessageBoxHook(MessageBoxHook h)
{
    hook() = std::move(h);
}

void ShowMessageBox(BoxKind kind, const QString& text, QWidget* parent)
{
    if (hook()) {
        hook()(kind, text);
        return;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (kind == BoxKind::Error) icon = QMessageBox::Critical;
    if (kind == BoxKind::Information) icon = QMessageBox::Information;
    QString caption = QApplication::applicationDisplayName();
    if (caption.isEmpty()) caption = QApplication::applicationName();
    // The texts break lines with a lone CR (and answers bring CR LF); Qt's labels break only at LF.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    QMessageBox box(icon, caption, shown, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace qm
