#include "InfoDlg_u.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/login_u.h"

namespace {
constexpr int kClientWidth = 358, kClientHeight = 164;
constexpr int kFontPixels = 11;

// Tahoma where it is installed, else the narrow face the sign-in window falls back to.
// TODO: take this from the shared design font once the sign-in window's moves to a common place.
QFont DialogFont()
{
    QFont font;
    for (const char* name : {"Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow", "DejaVu Sans"})
        if (QFontDatabase::hasFamily(QString::fromLatin1(name))) {
            font.setFamily(QString::fromLatin1(name));
            break;
        }
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(kFontPixels);
    return font;
}
}  // namespace

TInfoDlg::TInfoDlg(QWidget* AOwner)
    : QDialog(AOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("InfoDlg"));
    setWindowTitle(QStringLiteral("Quillmere"));
    setFixedSize(kClientWidth, kClientHeight);
    setSizeGripEnabled(false);
    setFont(DialogFont());
    // The button face colour as background.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    SVGIconImage1 = new TSvgImage(QStringLiteral(":/images/info.svg"), this);
    SVGIconImage1->setGeometry(13, 12, 48, 48);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(79, 16, 260, 73);
    Label1->setWordWrap(true);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    CheckBox1 = new QCheckBox(QStringLiteral("Dont show again"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    // 97 pixels hold the caption in Tahoma; a wider stand-in face gets the room it needs, so the
    // caption is never cut.
    CheckBox1->setGeometry(79, 101, qMax(97, CheckBox1->sizeHint().width()), 17);
    CheckBox1->setChecked(false);

    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(150, 128, 75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

bool ShowInfoDialog(const QString& Text, QWidget* AOwner)
{
    QPointer<TInfoDlg> dialog = new TInfoDlg(AOwner);
    bool dontShowAgain = false;
    try {
        // "\r" in the program's texts stands for a line break.
        QString text = Text;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"))
            .replace(QLatin1Char('\r'), QLatin1Char('\n'));
        dialog->Label1->setText(text);
        if (AOwner) {
            // Centred over the owner's window, on the owner's screen.
            const QRect owner = AOwner->window()->frameGeometry();
            dialog->move(owner.center() - QPoint(dialog->width() / 2, dialog->height() / 2) + QPoint(1, 1));
        }
        dialog->exec();
        if (dialog) dontShowAgain = dialog->CheckBox1->isChecked();
    } catch (...) {
        delete dialog;
        throw;
    }
    delete dialog;
    return dontShowAgain;
}
