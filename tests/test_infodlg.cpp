// The info dialog on a real X display: its design, how each way of closing it reports the box,
// a fresh box per call, a long text cut off, and a photograph at the run's scale (100 % or 200 %,
// from QT_SCALE_FACTOR) with the information symbol drawn sharp.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTest>
#include <QTimer>

#include <functional>

#include "app/InfoDlg_u.h"
#include "app/login_u.h"
#include "support/testenv.h"

namespace {

qreal expectedScale()
{
    bool ok = false;
    const qreal f = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok ? f : 1.0;
}

// Runs `act` on the info dialog once it is up and shown (from inside ShowInfoDialog's modal run).
void whenShown(std::function<void(TInfoDlg*)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* dlg = qobject_cast<TInfoDlg*>(QApplication::activeModalWidget());
        if (!dlg || !dlg->isVisible() || !QTest::qWaitForWindowExposed(dlg, 1)) return;
        poll->stop();
        poll->deleteLater();
        act(dlg);
    });
    poll->start();
}

// Closes a window the way a window manager's close button does.
void closeLikeTheTitleBar(QWidget* w)
{
    const QString cmd = QStringLiteral("%1 %2").arg(QStringLiteral(QM_WM_CLOSE)).arg(w->winId());
    ASSERT_EQ(qmtest::runCommand(cmd), 0);
}

class InfoDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        owner.setFixedSize(520, 374);
        owner.move(300, 200);
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    }
    QWidget owner;
};

TEST_F(InfoDialog, DesignAndPlacement)
{
    bool checked = false;
    whenShown([&](TInfoDlg* dlg) {
        checked = true;
        EXPECT_EQ(dlg->windowTitle(), "Quillmere");
        EXPECT_EQ(dlg->size(), QSize(358, 164));
        EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
        EXPECT_EQ(dlg->SVGIconImage1->geometry(), QRect(13, 12, 48, 48));
        EXPECT_EQ(dlg->Label1->geometry(), QRect(79, 16, 260, 73));
        EXPECT_TRUE(dlg->Label1->wordWrap());
        EXPECT_EQ(dlg->CheckBox1->pos(), QPoint(79, 101));
        EXPECT_EQ(dlg->CheckBox1->height(), 17);
        EXPECT_GE(dlg->CheckBox1->width(), 97);
        EXPECT_GE(dlg->CheckBox1->width(), dlg->CheckBox1->sizeHint().width());  // the caption is whole
        EXPECT_EQ(dlg->CheckBox1->text(), "Dont show again");
        EXPECT_FALSE(dlg->CheckBox1->isChecked());
        EXPECT_EQ(dlg->Button1->geometry(), QRect(150, 128, 75, 25));
        EXPECT_EQ(dlg->Button1->text(), "Ok");
        EXPECT_EQ(dlg->font().pixelSize(), 11);
        EXPECT_EQ(dlg->Label1->text(), "First line\n\nThird line");
        // Centred over its owner.
        const QPoint delta = dlg->geometry().center() - owner.geometry().center();
        EXPECT_LE(delta.manhattanLength(), 4) << delta.x() << "," << delta.y();
        EXPECT_TRUE(dlg->isModal());
        dlg->Button1->click();
    });
    EXPECT_FALSE(ShowInfoDialog(QStringLiteral("First line\r\rThird line"), &owner));
    EXPECT_TRUE(checked);
}

TEST_F(InfoDialog, EachWayOfClosingReportsTheBox)
{
    struct Case {
        const char* name;
        bool tick;
        bool byTitleBar;  // else "Ok"
    };
    for (const Case c :
         {Case{"title bar close after ticking", true, true}, Case{"Ok after ticking", true, false},
          Case{"Ok untouched", false, false}, Case{"title bar close untouched", false, true}}) {
        SCOPED_TRACE(c.name);
        bool startedUnticked = false;
        whenShown([&](TInfoDlg* dlg) {
            startedUnticked = !dlg->CheckBox1->isChecked();
            if (c.tick) QTest::mouseClick(dlg->CheckBox1, Qt::LeftButton, {}, QPoint(6, 8));
            EXPECT_EQ(dlg->CheckBox1->isChecked(), c.tick);
            if (c.byTitleBar)
                closeLikeTheTitleBar(dlg);
            else
                QTest::mouseClick(dlg->Button1, Qt::LeftButton);
        });
        EXPECT_EQ(ShowInfoDialog(QStringLiteral("Your default browser will now be opend."), &owner), c.tick);
        // Every call starts with a fresh, unticked box, and the dialog is gone afterwards.
        EXPECT_TRUE(startedUnticked);
        EXPECT_TRUE(owner.findChildren<TInfoDlg*>().isEmpty());
    }
}

TEST_F(InfoDialog, LongTextIsCutOffAndTheDialogDoesNotGrow)
{
    QString text;
    for (int i = 0; i < 40; ++i) text += QStringLiteral("A rather long sentence that wraps. ");
    whenShown([&](TInfoDlg* dlg) {
        EXPECT_EQ(dlg->size(), QSize(358, 164));
        EXPECT_EQ(dlg->Label1->size(), QSize(260, 73));
        EXPECT_GT(dlg->Label1->heightForWidth(260), 73);  // the text is taller than its label
        // Nothing of the text shows below the label: the row under it is background only.
        const QImage img = dlg->grab().toImage();
        const qreal dpr = img.devicePixelRatio();
        const QColor bg = dlg->palette().color(QPalette::Window);
        for (int x = 79; x < 79 + 60; ++x)
            EXPECT_EQ(QColor(img.pixel(qRound(x * dpr), qRound(94 * dpr))), bg) << x;
        dlg->Button1->click();
    });
    ShowInfoDialog(text, &owner);
}

TEST_F(InfoDialog, PhotographAtThisScale)
{
    const QString text = QStringLiteral(
        "Your default browser will now be opend to authenticate your login request.\r\rYou can close your "
        "browser tab once authentication has completed.");
    whenShown([&](TInfoDlg* dlg) {
        const qreal dpr = dlg->devicePixelRatioF();
        EXPECT_DOUBLE_EQ(dpr, expectedScale());
        QImage shot;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                shot =
                    dlg->screen()->grabWindow(dlg->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
                return shot.size() == dlg->size() * dpr;
            },
            3000));
        shot.save(qmtest::outputDir() + QStringLiteral("/infodlg_%1.png").arg(qRound(dpr * 100)));
        // The symbol on screen against the SVG drawn directly at the screen's pixels.
        const QRect icon(QPoint(13, 12) * dpr, QSize(48, 48) * dpr);
        QImage ref(icon.size(), QImage::Format_ARGB32);
        ref.fill(dlg->palette().color(QPalette::Window));
        {
            QPainter p(&ref);
            QSvgRenderer(QStringLiteral(":/images/info.svg")).render(&p, QRectF(ref.rect()));
        }
        const QImage onScreen = shot.copy(icon);
        double sum = 0;
        for (int y = 0; y < ref.height(); ++y)
            for (int x = 0; x < ref.width(); ++x) {
                const QRgb a = onScreen.pixel(x, y), b = ref.pixel(x, y);
                sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                       std::abs(qBlue(a) - qBlue(b));
            }
        EXPECT_LT(sum / (3.0 * ref.width() * ref.height()), 0.5)
            << "the symbol is not drawn at " << dpr << "x";
        dlg->Button1->click();
    });
    ShowInfoDialog(text, &owner);
}

}  // namespace
