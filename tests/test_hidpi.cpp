// The sign-in window and the session window at the scale this run gives (100 % or 200 %, set by
// the test's QT_SCALE_FACTOR): the layout stays in logical pixels as designed, the artwork drawn
// from SVG is as sharp as the screen's pixels allow (compared with the same picture drawn
// directly at the screen's pixel density), and a photograph of each window is left in the
// output folder for a look. Real windows on a private X display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "app/login_u.h"
#include "platform/messagebox.h"
#include "session/main_u.h"
#include "support/testenv.h"

namespace {

// The scale this run expects (the environment the test was registered with).
qreal expectedScale()
{
    bool ok = false;
    const qreal f = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok ? f : 1.0;
}

QString percent(qreal dpr)
{
    return QString::number(qRound(dpr * 100));
}

QImage photograph(QWidget& w)
{
    QApplication::processEvents();
    return w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The picture drawn straight from its SVG at `deviceSize` pixels, over `background`.
QImage reference(const QString& resource, QSize deviceSize, const QColor& background)
{
    QImage img(deviceSize, QImage::Format_ARGB32);
    img.fill(background);
    QSvgRenderer svg(resource);
    QPainter p(&img);
    svg.render(&p, QRectF(QPointF(0, 0), QSizeF(deviceSize)));
    return img;
}

// The mean difference per channel, 0..255, between two pictures of the same size.
double meanDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// The same picture first drawn at the nominal size and then stretched to the screen's pixels:
// what a blurry rendering looks like. A sharp one is much closer to the direct drawing than this.
QImage stretched(const QString& resource, QSize logicalSize, QSize deviceSize, const QColor& background)
{
    return reference(resource, logicalSize, background)
        .scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

class HiDpi : public ::testing::Test {
protected:
    void SetUp() override
    {
        qm::SetMessageBoxHook([this](qm::BoxKind, const QString& text) { boxes << text; });
    }
    void TearDown() override
    {
        qm::SetMessageBoxHook(nullptr);
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join(u'|').toStdString();
    }
    QStringList boxes;
};

TEST_F(HiDpi, SignInWindow)
{
    // -SSO: every way of signing in, so every piece of artwork is on the window.
    TLogin login(nullptr, {QStringLiteral("quillmere-desktop"), QStringLiteral("-SSO")});
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    const qreal dpr = login.devicePixelRatioF();
    ASSERT_DOUBLE_EQ(dpr, expectedScale());

    // Layout in logical pixels, as designed, at every scale.
    EXPECT_EQ(login.width(), 520);
    EXPECT_EQ(login.SplashImg->geometry(), QRect(4, 1, 512, 113));
    EXPECT_EQ(login.bLogin->geometry(), QRect(329, 249, 82, 32));

    QImage shot;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shot = photograph(login);
            return shot.size() == login.size() * dpr;
        },
        3000))
        << "the photograph is " << shot.width() << "x" << shot.height();
    EXPECT_TRUE(shot.save(qmtest::outputDir() + "/hidpi_login_" + percent(dpr) + ".png"));

    // The banner's badge on screen (left of the labels that lie over the banner) against the
    // banner drawn directly at the screen's pixels.
    const QRect banner(login.SplashImg->pos() * dpr, login.SplashImg->size() * dpr);
    const QRect badge(QPoint(0, 0), QSize(130, 112) * dpr);
    const QImage onScreen = shot.copy(banner).copy(badge);
    const QImage sharp =
        reference(QStringLiteral(":/images/banner.svg"), banner.size(), Qt::white).copy(badge);
    const double sharpDiff = meanDifference(onScreen, sharp);
    EXPECT_LT(sharpDiff, 0.5) << "the banner differs from its SVG drawn at " << dpr << "x";
    if (dpr > 1) {
        const double blurDiff =
            meanDifference(onScreen, stretched(QStringLiteral(":/images/banner.svg"), login.SplashImg->size(),
                                               banner.size(), Qt::white)
                                         .copy(badge));
        EXPECT_LT(sharpDiff * 4, blurDiff) << "the banner looks stretched, not drawn at " << dpr << "x";
    }

    // The button icons give a picture with the screen's pixels, drawn from the SVG at that size:
    // at this window's density and at others (a window moved to a screen of another scale).
    struct Icon {
        QAbstractButton* button;
        const char* resource;
    };
    for (const Icon& icon :
         {Icon{login.bSSO, ":/images/mslogo.svg"}, Icon{login.bSettings, ":/images/gear.svg"}}) {
        const QSize logical = icon.button->iconSize();
        EXPECT_EQ(logical, QSize(18, 18));
        for (const qreal density : {dpr, 1.0, 1.5, 2.0, 3.0}) {
            SCOPED_TRACE(std::string(icon.resource) + " at " + std::to_string(density));
            const QPixmap pm = icon.button->icon().pixmap(logical, density);
            const QSize device = logical * density;
            EXPECT_EQ(pm.size(), device);
            EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), density);
            QImage drawn = pm.toImage().convertToFormat(QImage::Format_ARGB32);
            drawn.setDevicePixelRatio(1);  // compared pixel for pixel
            QImage over(drawn.size(), QImage::Format_ARGB32);
            over.fill(Qt::white);
            QPainter(&over).drawImage(0, 0, drawn);
            EXPECT_LT(meanDifference(over, reference(QString::fromLatin1(icon.resource), device, Qt::white)),
                      0.5);
        }
    }
}

TEST_F(HiDpi, SessionWindow)
{
    Tmain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const qreal dpr = w.devicePixelRatioF();
    ASSERT_DOUBLE_EQ(dpr, expectedScale());

    // The cover fills the window in logical pixels; its text is drawn at the screen's pixels.
    EXPECT_TRUE(w.CoverPanel->isVisible());
    EXPECT_EQ(w.CoverPanel->geometry(), w.rect());
    QImage shot;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shot = photograph(w);
            return shot.size() == w.size() * dpr &&
                   QColor(shot.pixel(5, shot.height() - 5)) == QColor(0, 164, 225);
        },
        3000));
    EXPECT_TRUE(shot.save(qmtest::outputDir() + "/hidpi_session_" + percent(dpr) + ".png"));

    // Text edges at the screen's own pixels: a stretched 100 % picture has no pixel-wide
    // steps inside a pair of columns; the lettering drawn at 2x has them.
    const QRect text = w.CoverPanel->fontMetrics()
                           .boundingRect(w.CoverPanel->rect(), Qt::AlignCenter, w.CoverPanel->text())
                           .translated(w.CoverPanel->pos());
    const QImage letters = shot.copy(QRect(text.topLeft() * dpr, text.size() * dpr));
    ASSERT_FALSE(letters.isNull());
    int oddSteps = 0;
    for (int y = 0; y < letters.height(); ++y)
        for (int x = 0; x + 1 < letters.width(); x += 2)
            if (std::abs(qGray(letters.pixel(x, y)) - qGray(letters.pixel(x + 1, y))) > 64) ++oddSteps;
    EXPECT_GT(oddSteps, 0) << "the cover's text shows no detail finer than two pixels";
}

}  // namespace
