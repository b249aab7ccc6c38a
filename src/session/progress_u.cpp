#include "progress_u.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

QFont tahoma(int pixelSize)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixelSize);
    return f;
}

}  // namespace

// ---- the picture

TUploadAnimation::TUploadAnimation(QWidget* parent) : QWidget(parent), tick_(new QTimer(this))
{
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_TranslucentBackground);  // transparent: the window's face shows through
    tick_->setInterval(kFrameMs);
    connect(tick_, &QTimer::timeout, this, [this] {
        frame_ = (frame_ + 1) % kFrames;
        update();
    });
}

void TUploadAnimation::Start()
{
    animate_ = true;
    if (isVisible()) tick_->start();
}

void TUploadAnimation::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (animate_) tick_->start();
}

void TUploadAnimation::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    tick_->stop();
}

void TUploadAnimation::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PaintFrame(p, frame_);
}

void TUploadAnimation::PaintFrame(QPainter& p, int frame)
{
    p.setRenderHint(QPainter::Antialiasing);
    const double t = double(frame % kFrames) / kFrames;  // 0 .. 1 over one loop

    // A ring of eight dots, the brightest one going round.
    const QPointF centre(32, 30);
    for (int i = 0; i < 8; ++i) {
        const double a = (i / 8.0 + t) * 2 * M_PI;
        const int age = (i + 8 - int(t * 8) % 8) % 8;
        QColor dot(0, 120, 215);
        dot.setAlphaF(0.25 + 0.75 * (7 - age) / 7.0);
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(QPointF(centre.x() + 26 * std::sin(a), centre.y() - 26 * std::cos(a)), 3.2, 3.2);
    }

    // The tray.
    QPen trayPen(QColor(60, 60, 60), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(trayPen);
    p.setBrush(Qt::NoBrush);
    QPainterPath tray;
    tray.moveTo(18, 38);
    tray.lineTo(18, 46);
    tray.lineTo(46, 46);
    tray.lineTo(46, 38);
    p.drawPath(tray);

    // The page, falling into the tray and fading as it lands.
    const double y = 10 + 24 * t;
    const double fade = t < 0.75 ? 1.0 : (1.0 - t) / 0.25;
    p.save();
    p.setClipRect(QRectF(0, 0, 64, 45));
    QColor paper(255, 255, 255);
    QColor edge(60, 60, 60);
    paper.setAlphaF(fade);
    edge.setAlphaF(fade);
    p.setPen(QPen(edge, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(paper);
    QPainterPath page;
    page.moveTo(25, y);
    page.lineTo(35, y);
    page.lineTo(40, y + 5);
    page.lineTo(40, y + 18);
    page.lineTo(25, y + 18);
    page.closeSubpath();
    p.drawPath(page);
    p.drawLine(QPointF(35, y), QPointF(35, y + 5));
    p.drawLine(QPointF(35, y + 5), QPointF(40, y + 5));
    for (int line = 0; line < 3; ++line) {
        const double ly = y + 8 + line * 3;
        p.drawLine(QPointF(28, ly), QPointF(37, ly));
    }
    p.restore();
}

// ---- the window

TprogressFrm::TprogressFrm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("progressFrm"));
    // A panel in the session window's client area, in front of everything there.
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));  // the face colour of buttons
    setPalette(pal);
    setFont(tahoma(11));
    resize(kClientWidth, kClientHeight);

    Label1 = new QLabel(QStringLiteral("Importing files"), this);
    Label1->setFont(tahoma(16));
    Label1->setGeometry(24, 8, 104, 19);
    // Where Tahoma is missing a wider face must not cut the text: the label may grow up to the picture.
    Label1->resize(std::max(104, std::min(Label1->sizeHint().width(), 158 - 24 - 2)), 19);

    Image1 = new TUploadAnimation(this);
    Image1->move(158, 1);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(8, 38, 145, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    Timer1 = new QTimer(this);
    Timer1->setInterval(kHideDelayMs);
    Timer1->setSingleShot(false);
    Timer1->setTimerType(Qt::PreciseTimer);  // the window never goes early
    connect(Timer1, &QTimer::timeout, this, &TprogressFrm::Timer1Timer);
}

void TprogressFrm::SetPosition(int position)
{
    ProgressBar->setValue(std::clamp(position, ProgressBar->minimum(), ProgressBar->maximum()));
}

void TprogressFrm::HideDelayed()
{
    // Enabling a running timer leaves it running: a batch that ends while the window is already
    // on its way out does not put the hiding off.
    if (!Timer1->isActive()) Timer1->start();
    SetPosition(100);
}

void TprogressFrm::Timer1Timer()
{
    Timer1->stop();
    hide();
}
