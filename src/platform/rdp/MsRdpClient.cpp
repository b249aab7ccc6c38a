#include "MsRdpClient.h"

#include <utility>

#include <freerdp/input.h>

#include <QCursor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "rdpkeyboard.h"
#include "rdpkeys.h"
#include "rdpsession.h"

namespace qm {

namespace {

// The remote screen is kept in the screen's own pixels (all of them at 200 %), while widget
// coordinates are logical: these convert between the two.
QPoint toRemote(const QWidget* w, const QPointF& logical)
{
    return (logical * w->devicePixelRatioF()).toPoint();
}
QRegion toLogical(const QRegion& remote, qreal dpr)
{
    if (dpr == 1.0) return remote;
    QRegion logical;
    for (const QRect& r : remote)
        logical += QRectF(QPointF(r.topLeft()) / dpr, QSizeF(r.size()) / dpr).toAlignedRect();
    return logical;
}

}  // namespace

TMsRdpClient::TMsRdpClient(QWidget* parent) : QWidget(parent)
{
    // The remote screen covers every pixel it paints: no background, no erase.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    QPointer<TMsRdpClient> self(this);
    prompt_ = [self](const rdp::CertificateInfo& info) {
        return self ? AskAboutCertificate(self, info) : rdp::CertificateAnswer::Cancel;
    };
}

TMsRdpClient::~TMsRdpClient() = default;

void TMsRdpClient::SetCertificatePrompt(rdp::CertificatePrompt prompt)
{
    prompt_ = std::move(prompt);
}

void TMsRdpClient::Connect()
{
    if (Connected() != 0) throw std::runtime_error("The control is already connected.");
    StartSession();
}

void TMsRdpClient::StartSession()
{
    rdp::SessionSettings s;
    s.host = Server;
    s.port = quint16(AdvancedSettings.RDPPort);
    s.userName = UserName;
    // Handed on to the session, which gives it to FreeRDP: the settings keep no copy (a reconnect
    // is given the password again).
    s.password = std::exchange(AdvancedSettings.ClearTextPassword, QString());
    s.width = uint32_t(DesktopWidth > 0 ? DesktopWidth : width());
    s.height = uint32_t(DesktopHeight > 0 ? DesktopHeight : height());
    s.authenticationLevel = AdvancedSettings.AuthenticationLevel;
    s.nla = AdvancedSettings.EnableCredSspSupport;
    s.redirectDrives = AdvancedSettings.RedirectDrives;
    s.redirectPrinters = AdvancedSettings.RedirectPrinters;
    s.redirectPorts = AdvancedSettings.RedirectPorts;
    if (s.host.isEmpty()) throw std::runtime_error("No server to connect to.");

    session_ = std::make_unique<rdp::RdpSession>();
    session_->SetCertificatePrompt(prompt_);
    connect(session_.get(), &rdp::RdpSession::FrameUpdated, this, [this](const QRegion& region) {
        update(toLogical(region, devicePixelRatioF()));
        emit FrameChanged();
    });
    connect(session_.get(), &rdp::RdpSession::DesktopResized, this, [this](int w, int h) {
        update();
        emit RemoteDesktopResized(w, h);
    });
    connect(session_.get(), &rdp::RdpSession::PointerChanged, this,
            [this](const QImage& image, const QPoint& hot) {
                if (!image.isNull())
                    setCursor(QCursor(QPixmap::fromImage(image), hot.x(), hot.y()));
                else if (hot.x() < 0)
                    setCursor(Qt::BlankCursor);
                else
                    unsetCursor();
            });
    connect(session_.get(), &rdp::RdpSession::Connected, this, [this] {
        if (hasFocus()) session_->SendFocusIn(rdp::LocalKeyboard::LockFlags());
        emit OnConnected();
    });
    connect(session_.get(), &rdp::RdpSession::FatalError, this, &TMsRdpClient::OnFatalError);
    connect(session_.get(), &rdp::RdpSession::Disconnected, this, [this](int32_t reason) {
        heldKeys_.clear();
        swallowedKeys_.clear();
        emit OnDisconnected(reason);
    });
    if (!session_->Start(s)) {
        session_.reset();
        throw std::runtime_error("The connection could not be set up.");
    }
}

short TMsRdpClient::Connected() const
{
    if (!session_) return 0;
    return short(session_->State());
}

void TMsRdpClient::UpdateSessionDisplaySettings(uint32_t ulDesktopWidth, uint32_t ulDesktopHeight,
                                                uint32_t ulPhysicalWidth, uint32_t ulPhysicalHeight,
                                                uint32_t ulOrientation, uint32_t ulDesktopScaleFactor,
                                                uint32_t ulDeviceScaleFactor)
{
    emit DisplaySettingsRequested(ulDesktopWidth, ulDesktopHeight, ulPhysicalWidth, ulPhysicalHeight,
                                  ulOrientation, ulDesktopScaleFactor, ulDeviceScaleFactor);
    rdp::MonitorLayout layout;
    layout.width = ulDesktopWidth;
    layout.height = ulDesktopHeight;
    layout.physicalWidth = ulPhysicalWidth;
    layout.physicalHeight = ulPhysicalHeight;
    layout.orientation = ulOrientation;
    layout.desktopScaleFactor = ulDesktopScaleFactor;
    layout.deviceScaleFactor = ulDeviceScaleFactor;
    if (!session_ || !session_->UpdateLayout(layout))
        throw std::runtime_error("The remote session cannot change its display settings now.");
}

void TMsRdpClient::Reconnect(uint32_t ulWidth, uint32_t ulHeight)
{
    if (session_) session_->Stop();
    session_.reset();
    DesktopWidth = int(ulWidth);
    DesktopHeight = int(ulHeight);
    StartSession();
}

void TMsRdpClient::Disconnect()
{
    if (session_) session_->Disconnect();
}

QImage TMsRdpClient::GrabFrame() const
{
    if (!session_) return {};
    std::lock_guard<std::timed_mutex> guard(session_->FrameLock());
    return session_->Frame().copy();
}

bool TMsRdpClient::event(QEvent* e)
{
    // Tab and Backtab belong to the remote desktop, not to focus traversal.
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            if (e->type() == QEvent::KeyPress)
                keyPressEvent(k);
            else
                keyReleaseEvent(k);
            return true;
        }
    }
    return QWidget::event(e);
}

bool TMsRdpClient::focusNextPrevChild(bool)
{
    return false;
}

void TMsRdpClient::paintEvent(QPaintEvent* e)
{
    QPainter painter(this);
    const QRegion wanted = e->region();
    QRegion drawn;
    if (session_) {
        // Never wait long on the session's threads: skip this paint and come back.
        std::unique_lock<std::timed_mutex> lock(session_->FrameLock(), std::defer_lock);
        if (lock.try_lock_for(std::chrono::milliseconds(50))) {
            const QImage& frame = session_->Frame();
            if (!frame.isNull()) {
                const qreal dpr = devicePixelRatioF();
                for (const QRect& r : wanted) {
                    // One frame pixel to one screen pixel, at every scale.
                    const QRect part =
                        QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toAlignedRect() &
                        frame.rect();
                    if (part.isEmpty()) continue;
                    const QRectF target(QPointF(part.topLeft()) / dpr, QSizeF(part.size()) / dpr);
                    painter.drawImage(target, frame, part);
                    drawn += target.toAlignedRect();
                }
                if (dpr != 1.0) {
                    // The frame's edge may fall inside a logical pixel: black beyond it.
                    const QSizeF size = QSizeF(frame.size()) / dpr;
                    painter.fillRect(QRectF(size.width(), 0, width() - size.width(), height()), Qt::black);
                    painter.fillRect(QRectF(0, size.height(), size.width(), height() - size.height()),
                                     Qt::black);
                }
            }
        } else {
            QMetaObject::invokeMethod(
                this, [this, wanted] { update(wanted); }, Qt::QueuedConnection);
        }
    }
    for (const QRect& r : wanted - drawn) painter.fillRect(r, Qt::black);
}

void TMsRdpClient::keyPressEvent(QKeyEvent* e)
{
    const uint16_t sc = rdp::ScancodeFromX11Keycode(e->nativeScanCode());
    if (!session_ || sc == 0) return;
    const bool ctrlAlt = (e->modifiers() & Qt::ControlModifier) && (e->modifiers() & Qt::AltModifier);
    if (ctrlAlt && AdvancedSettings.HotKeyCtrlAltDel != 0 &&
        sc == rdp::ScancodeFromVirtualKey(uint32_t(AdvancedSettings.HotKeyCtrlAltDel))) {
        // Ctrl and Alt are down on the remote side already: Delete completes the salute.
        swallowedKeys_.insert(sc);
        session_->SendKey(0x53 | rdp::kExtendedKey, true);
        session_->SendKey(0x53 | rdp::kExtendedKey, false);
        return;
    }
    if (ctrlAlt && AdvancedSettings.HotKeyFullScreen != 0 &&
        sc == rdp::ScancodeFromVirtualKey(uint32_t(AdvancedSettings.HotKeyFullScreen))) {
        swallowedKeys_.insert(sc);
        if (!e->isAutoRepeat()) {
            QWidget* top = window();
            if (top->isFullScreen())
                top->showNormal();
            else
                top->showFullScreen();
        }
        return;
    }
    heldKeys_.insert(sc);
    session_->SendKey(sc, true);  // auto-repeat arrives as repeated presses, as on the wire
}

void TMsRdpClient::keyReleaseEvent(QKeyEvent* e)
{
    const uint16_t sc = rdp::ScancodeFromX11Keycode(e->nativeScanCode());
    if (!session_ || sc == 0 || e->isAutoRepeat()) return;
    if (swallowedKeys_.remove(sc)) return;
    heldKeys_.remove(sc);
    session_->SendKey(sc, false);
}

void TMsRdpClient::focusInEvent(QFocusEvent* e)
{
    // Caps Lock or Num Lock may have changed while another window had the focus.
    if (session_) session_->SendFocusIn(rdp::LocalKeyboard::LockFlags());
    QWidget::focusInEvent(e);
}

void TMsRdpClient::focusOutEvent(QFocusEvent* e)
{
    // A key released while another window has the focus would stay down on the remote side.
    ReleaseHeldKeys();
    QWidget::focusOutEvent(e);
}

void TMsRdpClient::ReleaseHeldKeys()
{
    if (session_)
        for (uint16_t sc : std::as_const(heldKeys_)) session_->SendKey(sc, false);
    heldKeys_.clear();
    swallowedKeys_.clear();
}

void TMsRdpClient::mouseMoveEvent(QMouseEvent* e)
{
    if (!session_) return;
    const QPoint pos = toRemote(this, e->position());
    session_->SendMouse(PTR_FLAGS_MOVE, pos.x(), pos.y());
}

void TMsRdpClient::SendButton(Qt::MouseButton button, const QPoint& pos, bool down)
{
    if (!session_) return;
    uint16_t flags = 0;
    switch (button) {
        case Qt::LeftButton:
            flags = PTR_FLAGS_BUTTON1;
            break;
        case Qt::RightButton:
            flags = PTR_FLAGS_BUTTON2;
            break;
        case Qt::MiddleButton:
            flags = PTR_FLAGS_BUTTON3;
            break;
        case Qt::BackButton:
            session_->SendExtendedMouse(PTR_XFLAGS_BUTTON1 | (down ? PTR_XFLAGS_DOWN : 0), pos.x(), pos.y());
            return;
        case Qt::ForwardButton:
            session_->SendExtendedMouse(PTR_XFLAGS_BUTTON2 | (down ? PTR_XFLAGS_DOWN : 0), pos.x(), pos.y());
            return;
        default:
            return;
    }
    session_->SendMouse(flags | (down ? PTR_FLAGS_DOWN : 0), pos.x(), pos.y());
}

void TMsRdpClient::mousePressEvent(QMouseEvent* e)
{
    SendButton(e->button(), toRemote(this, e->position()), true);
}
void TMsRdpClient::mouseReleaseEvent(QMouseEvent* e)
{
    SendButton(e->button(), toRemote(this, e->position()), false);
}
void TMsRdpClient::mouseDoubleClickEvent(QMouseEvent* e)
{
    SendButton(e->button(), toRemote(this, e->position()), true);
}

void TMsRdpClient::wheelEvent(QWheelEvent* e)
{
    if (!session_) return;
    const QPoint pos = toRemote(this, e->position());
    // The wire carries a 9-bit two's complement rotation, 120 per notch as here.
    const int dy = std::clamp(e->angleDelta().y(), -255, 255);
    const int dx = std::clamp(-e->angleDelta().x(), -255, 255);  // the wire's positive is rightwards
    if (dy != 0) session_->SendMouse(uint16_t(PTR_FLAGS_WHEEL | (dy & 0x1FF)), pos.x(), pos.y());
    if (dx != 0) session_->SendMouse(uint16_t(PTR_FLAGS_HWHEEL | (dx & 0x1FF)), pos.x(), pos.y());
    e->accept();
}

rdp::CertificateAnswer TMsRdpClient::AskAboutCertificate(QWidget* parent, const rdp::CertificateInfo& info)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(tr("Remote computer's certificate"));
    // Plain text only: the names come from the presented certificate and must not be able to
    // format, hide or reorder the rest of the question.
    box.setTextFormat(Qt::PlainText);
    box.setText(tr("The identity of the remote computer %1 cannot be verified.\n\n"
                   "Issuer: %2\nCertificate name: %3\nFingerprint (SHA-256): %4\n%5\n\n"
                   "Do you want to connect anyway?")
                    .arg(rdp::ShownCertificateField(info.host), rdp::ShownCertificateField(info.issuer),
                         rdp::ShownCertificateField(info.subject),
                         rdp::ShownCertificateField(info.fingerprint),
                         rdp::ShownCertificateField(info.problem, 512)));
    QPushButton* once = box.addButton(tr("Connect once"), QMessageBox::AcceptRole);
    QPushButton* always = box.addButton(tr("Always trust this computer"), QMessageBox::YesRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.exec();
    if (box.clickedButton() == once) return rdp::CertificateAnswer::ConnectOnce;
    if (box.clickedButton() == always) return rdp::CertificateAnswer::AlwaysTrust;
    return rdp::CertificateAnswer::Cancel;
}

}  // namespace qm
