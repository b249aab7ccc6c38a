#include "MsRdpClient.h"

#include <utility>

#include <freerdp/input.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/deployment.h"
#include "platform/networkwatch.h"
#include "rdpkeyboard.h"
#include "rdpkeys.h"
#include "rdpreconnectcover.h"
#include "rdpsessionface.h"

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

xcb_connection_t* X11Connection()
{
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Whether the X server takes our framebuffer's rows as they are: 24-bit colour in 32-bit pixels,
// least significant byte first (B,G,R,X, as QImage::Format_RGB32 keeps them in memory).
bool ServerTakesFramebufferRows(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (!setup || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == 24) return it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
    return false;
}

// Bytes of pixel data one image request may carry: the server's limit, and at most 4 MB so that
// one request never holds the connection long.
size_t MaxImageBytes(xcb_connection_t* c)
{
    const size_t serverLimit = size_t(xcb_get_maximum_request_length(c)) * 4;
    constexpr size_t kHeader = 24;
    constexpr size_t kCap = size_t(4) << 20;
    return serverLimit > kHeader ? std::min(serverLimit - kHeader, kCap) : 0;
}

}  // namespace

TMsRdpClient::TMsRdpClient(QWidget* parent) : QWidget(parent)
{
    // The remote screen covers every pixel it paints: no background, no erase.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // On X11 the control is a window of its own that the framebuffer is copied into directly: the
    // frame then exists once in this process, not twice (framebuffer and backing store).
    if (QGuiApplication::platformName() == QLatin1String("xcb") && X11Connection() &&
        ServerTakesFramebufferRows(X11Connection())) {
        onScreen_ = true;
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
    }
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    scaleSettle_ = new QTimer(this);
    scaleSettle_->setSingleShot(true);
    scaleSettle_->setInterval(500);
    connect(scaleSettle_, &QTimer::timeout, this, &TMsRdpClient::FollowScale);
    cover_ = new rdp::ReconnectCover(this, onScreen_);
    connect(cover_, &rdp::ReconnectCover::CancelClicked, this, [this] {
        if (session_) session_->CancelReconnect();
    });
    QPointer<TMsRdpClient> self(this);
    prompt_ = [self](const rdp::CertificateInfo& info) {
        return self ? AskAboutCertificate(self, info) : rdp::CertificateAnswer::Cancel;
    };
}

TMsRdpClient::~TMsRdpClient()
{
    // The session first: its threads draw into the framebuffer the server may still hold.
    session_.reset();
    DetachSharedFrame();
    if (gc_)
        if (xcb_connection_t* c = X11Connection()) xcb_free_gc(c, gc_);
}

// The X server attaches the framebuffer's segment (read only) and takes pixels from it directly.
bool TMsRdpClient::AttachSharedFrame(int shmId)
{
    if (shmId == shmAttached_) return shmAttached_ >= 0;
    DetachSharedFrame();
    xcb_connection_t* c = X11Connection();
    if (shmId < 0 || !shmUsable_ || !c) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) {
        shmUsable_ = false;
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    if (xcb_generic_error_t* error =
            xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(shmId), 1))) {
        // A server on another machine, or one that may not read our segments.
        free(error);
        shmUsable_ = false;
        return false;
    }
    shmSeg_ = seg;
    shmAttached_ = shmId;
    return true;
}

void TMsRdpClient::DetachSharedFrame()
{
    if (shmAttached_ < 0) return;
    if (xcb_connection_t* c = X11Connection()) {
        xcb_shm_detach(c, shmSeg_);
        xcb_flush(c);
    }
    shmSeg_ = 0;
    shmAttached_ = -1;
}

QPaintEngine* TMsRdpClient::paintEngine() const
{
    return onScreen_ ? nullptr : QWidget::paintEngine();
}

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
    s.redirectionAllowed = Deployment().rdpAllowRedirection;
    s.redirectDrives = AdvancedSettings.RedirectDrives;
    s.exchangeFolder = AdvancedSettings.ExchangeFolder;
    s.redirectPrinters = AdvancedSettings.RedirectPrinters;
    s.redirectPorts = AdvancedSettings.RedirectPorts;
    s.reconnect.enabled = AdvancedSettings.EnableAutoReconnect;
    s.reconnect.maxAttempts = std::max(AdvancedSettings.MaxReconnectAttempts, 0);
    s.reconnect.longestPauseMs = std::max(AdvancedSettings.ReconnectLongestPauseMs, 0);
    if (s.host.isEmpty()) throw std::runtime_error("No server to connect to.");

    rdp::SessionEvents events;
    events.frameUpdated = [this](const QRegion& region) {
        update(toLogical(region, devicePixelRatioF()));
        emit FrameChanged();
    };
    events.desktopResized = [this](int w, int h) {
        remoteSize_ = QSize(w, h);
        update();
        emit RemoteDesktopResized(w, h);
    };
    events.pointerChanged = [this](const QImage& image, const QPoint& hot) {
        if (!image.isNull())
            setCursor(QCursor(QPixmap::fromImage(image), hot.x(), hot.y()));
        else if (hot.x() < 0)
            setCursor(Qt::BlankCursor);
        else
            unsetCursor();
    };
    events.connected = [this] {
        if (hasFocus()) session_->SendFocusIn(rdp::LocalKeyboard::LockFlags());
        keyboardGrab_.SetSessionUp(true);
        emit OnConnected();
        FitRemoteDesktopOnce();
    };
    events.networkQualityMeasured = [this](const rdp::NetworkQuality& q) {
        quality_ = q;
        if (connectionBar_) connectionBar_->SetQuality(q);
    };
    events.displayControlReady = [this] {
        displayControlUp_ = true;
        FitRemoteDesktopOnce();
    };
    events.fatalError = [this](int32_t code) { emit OnFatalError(code); };
    events.trustNotRemembered = [this](const QString& file) { TellTrustNotRemembered(this, file); };
    events.disconnected = [this](int32_t reason) {
        keyboardGrab_.SetSessionUp(false);
        heldKeys_.clear();
        swallowedKeys_.clear();
        cover_->Lift();
        emit OnDisconnected(reason);
    };
    events.reconnecting = [this](int32_t reason, int attempt, int maxAttempts) {
        // The new connection brings its own display channel; keys are not grabbed meanwhile.
        keyboardGrab_.SetSessionUp(false);
        displayControlUp_ = false;
        ShowReconnecting(attempt, maxAttempts);
        emit OnAutoReconnecting(reason, attempt);
    };
    events.reconnected = [this] {
        cover_->Lift();
        if (hasFocus()) session_->SendFocusIn(rdp::LocalKeyboard::LockFlags());
        keyboardGrab_.SetSessionUp(true);
        update();
        emit OnAutoReconnected();
    };
    remoteSize_ = QSize(int(s.width), int(s.height));
    lastRequested_ = QSize();
    paintedScale_ = devicePixelRatioF();
    displayControlUp_ = false;
    fitted_ = false;
    keyboardGrab_.Watch(window());
    quality_ = {};
    if (connectionBar_) {
        connectionBar_->SetHostName(Server);
        connectionBar_->SetQuality(quality_);
    }
    if (watchedWindow_ != window()) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        if (watchedWindow_ != this) watchedWindow_->installEventFilter(this);
    }
    QString error;
    session_ = rdp::CreateSession(std::move(events), &error);
    if (!session_) throw std::runtime_error("The remote desktop could not be loaded: " + error.toStdString());
    session_->SetCertificatePrompt(prompt_);
    session_->SetClipboardShared(isActiveWindow());
    TellSessionOurSize();
    if (!session_->Start(s)) {
        session_.reset();
        throw std::runtime_error("The connection could not be set up.");
    }
}

void TMsRdpClient::ShowReconnecting(int attempt, int maxAttempts)
{
    // The keys held down went with the lost connection; the remote pointer with them.
    heldKeys_.clear();
    swallowedKeys_.clear();
    unsetCursor();
    TellSessionOurSize();
    if (!network_) {
        // The network coming back ends the pause before the next attempt.
        network_ = new NetworkWatch(this);
        connect(network_, &NetworkWatch::NetworkBack, this, [this] {
            if (session_ && !cover_->isHidden()) session_->ReconnectNow();
        });
    }
    cover_->ShowAttempt(attempt, maxAttempts, cover_->isHidden() ? GrabFrame() : QImage());
    if (connectionBar_) connectionBar_->raise();  // full screen can still be left, the window closed
}

void TMsRdpClient::TellSessionOurSize()
{
    if (!session_) return;
    const qreal dpr = devicePixelRatioF();
    session_->SetReconnectSize(uint32_t(qRound(width() * dpr)), uint32_t(qRound(height() * dpr)));
}

void TMsRdpClient::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (scaleSettle_->isActive()) scaleSettle_->start();
    if (!cover_->isHidden()) cover_->setGeometry(rect());
    // A reconnect brings the remote desktop back at the control's size.
    TellSessionOurSize();
    if (connectionBar_) connectionBar_->Place();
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
    fitted_ = true;  // sized on purpose: the first fit has nothing left to do
    lastRequested_ = QSize(int(ulDesktopWidth), int(ulDesktopHeight));
}

void TMsRdpClient::FitRemoteDesktopOnce()
{
    if (fitted_ || !displayControlUp_ || Connected() != 1) return;
    fitted_ = true;
    const qreal dpr = devicePixelRatioF();  // the remote desktop has the screen's own pixels
    const auto w = uint32_t(qRound(width() * dpr));
    const auto h = uint32_t(qRound(height() * dpr));
    if (QSize(int(w), int(h)) == remoteSize_) return;
    try {
        UpdateSessionDisplaySettings(w, h, w, h, 0, 1, 1);
    } catch (const std::runtime_error&) {
        // The next resize of the window tries again.
    }
}

void TMsRdpClient::FollowScale()
{
    const qreal dpr = devicePixelRatioF();
    paintedScale_ = dpr;
    if (Connected() != 1 || !displayControlUp_) return;
    const auto w = uint32_t(qRound(width() * dpr));
    const auto h = uint32_t(qRound(height() * dpr));
    // Already asked for (the window's own resize path may have been first).
    if (QSize(int(w), int(h)) == remoteSize_ || QSize(int(w), int(h)) == lastRequested_) return;
    try {
        UpdateSessionDisplaySettings(w, h, w, h, 0, 1, 1);
    } catch (const std::runtime_error&) {
        // The next resize of the window tries again.
    }
}

bool TMsRdpClient::FullScreen() const
{
    return window()->isFullScreen();
}

void TMsRdpClient::SetFullScreen(bool on)
{
    if (on == FullScreen()) return;
    if (on) {
        fullScreen_.Enter(window());
        UpdateConnectionBar();
        emit OnEnterFullScreenMode();
    } else {
        fullScreen_.Leave();
        if (window()->isFullScreen()) window()->showNormal();  // made full screen by someone else
        UpdateConnectionBar();
        emit OnLeaveFullScreenMode();
    }
}

void TMsRdpClient::UpdateConnectionBar()
{
    QWidget* top = window();
    if (!top->isFullScreen()) {
        if (connectionBar_) connectionBar_->hide();
        return;
    }
    if (!connectionBar_) {
        // A control that is its own window carries the bar itself.
        connectionBar_ = new rdp::ConnectionBar(top);
        connectionBar_->SetHostName(Server);
        connectionBar_->SetQuality(quality_);
        connect(connectionBar_, &rdp::ConnectionBar::MinimiseRequested, this,
                [this] { window()->showMinimized(); });
        connect(connectionBar_, &rdp::ConnectionBar::LeaveFullScreenRequested, this,
                [this] { SetFullScreen(false); });
        connect(connectionBar_, &rdp::ConnectionBar::CloseRequested, this, [this] { window()->close(); });
    }
    connectionBar_->Place();
    connectionBar_->show();
    connectionBar_->raise();
}

bool TMsRdpClient::eventFilter(QObject* watched, QEvent* e)
{
    // The window manager, or the window's owner, may change full screen without us.
    if (watched == watchedWindow_.data() && e->type() == QEvent::WindowStateChange) UpdateConnectionBar();
    return QWidget::eventFilter(watched, e);
}

void TMsRdpClient::Reconnect(uint32_t ulWidth, uint32_t ulHeight)
{
    keyboardGrab_.SetSessionUp(false);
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
    if (e->type() == QEvent::ScreenChangeInternal && paintedScale_ != devicePixelRatioF()) {
        update();
        scaleSettle_->start();
    }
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
    // A paint redirected elsewhere (grab, render) goes through Qt.
    if (onScreen_ && !redirected(nullptr)) {
        if (PaintOnScreen(e->region())) return;
        // The window cannot take our rows after all: Qt paints from now on.
        onScreen_ = false;
        setAttribute(Qt::WA_PaintOnScreen, false);
        update();
        return;
    }
    PaintThroughQt(e);
}

bool TMsRdpClient::PaintOnScreen(const QRegion& wanted)
{
    xcb_connection_t* c = X11Connection();
    if (!c || xcb_connection_has_error(c)) return false;
    const auto window = xcb_window_t(winId());
    if (!gc_) {
        // Only a window of depth 24 takes 24-bit pixels.
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        const bool depth24 = g && g->depth == 24;
        free(g);
        if (!depth24) return false;
        gc_ = xcb_generate_id(c);
        const uint32_t values[] = {0 /* black */, 0 /* no exposure events */};
        xcb_create_gc(c, gc_, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    }
    const size_t maxBytes = MaxImageBytes(c);
    if (maxBytes == 0) return false;

    // Window coordinates are the screen's own pixels: one frame pixel to one window pixel.
    const qreal dpr = devicePixelRatioF();
    QRegion device;
    for (const QRect& r : wanted)
        device += QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toAlignedRect();
    QRegion drawn;
    if (session_) {
        // Never wait long on the session's threads: skip this paint and come back.
        std::unique_lock<std::timed_mutex> lock(session_->FrameLock(), std::defer_lock);
        if (!lock.try_lock_for(std::chrono::milliseconds(50))) {
            QMetaObject::invokeMethod(
                this, [this, wanted] { update(wanted); }, Qt::QueuedConnection);
            return true;
        }
        const QImage& frame = session_->Frame();
        const int frameWidth = frame.width();
        const size_t stride = size_t(frame.bytesPerLine());
        const bool shared = !frame.isNull() && AttachSharedFrame(session_->FrameSharedMemory());
        for (QRect part : device) {
            part &= frame.rect();
            if (part.isEmpty()) continue;
            drawn += part;
            if (shared) {
                // The segment's rows are the framebuffer's, which may be longer than its width.
                xcb_shm_put_image(c, window, gc_, uint16_t(stride / 4), uint16_t(frame.height()),
                                  uint16_t(part.x()), uint16_t(part.y()), uint16_t(part.width()),
                                  uint16_t(part.height()), int16_t(part.x()), int16_t(part.y()), 24,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shmSeg_, 0);
                continue;
            }
            // Wide rectangles go as whole rows straight from the framebuffer; narrow ones have
            // their rows gathered first (at most one transfer's worth).
            if (part.width() * 4 >= frameWidth * 3) part = QRect(0, part.y(), frameWidth, part.height());
            const bool whole = part.width() == frameWidth && stride == size_t(frameWidth) * 4;
            const size_t rowBytes = size_t(part.width()) * 4;
            const int rowsPer = int(std::max<size_t>(1, maxBytes / rowBytes));
            for (int y = part.top(); y <= part.bottom(); y += rowsPer) {
                const int rows = std::min(rowsPer, part.bottom() + 1 - y);
                const uint8_t* data;
                if (whole) {
                    data = frame.constScanLine(y);
                } else {
                    rows_.resize(rowBytes * size_t(rows));
                    for (int i = 0; i < rows; ++i)
                        std::memcpy(rows_.data() + rowBytes * size_t(i),
                                    frame.constScanLine(y + i) + part.x() * 4, rowBytes);
                    data = rows_.data();
                }
                xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, uint16_t(part.width()),
                              uint16_t(rows), int16_t(part.x()), int16_t(y), 0, 24,
                              uint32_t(rowBytes * size_t(rows)), data);
            }
        }
        if (rows_.capacity() > maxBytes) std::vector<uint8_t>().swap(rows_);
        // The server reads shared pixels when it gets to the request: let it finish before the
        // session may draw over them.
        if (shared) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    // Beyond the remote screen (or without one): black.
    std::vector<xcb_rectangle_t> black;
    for (const QRect& r : device - drawn)
        black.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    if (!black.empty()) xcb_poly_fill_rectangle(c, window, gc_, uint32_t(black.size()), black.data());
    xcb_flush(c);
    return true;
}

void TMsRdpClient::PaintThroughQt(QPaintEvent* e)
{
    QPainter painter(this);
    const QRegion& wanted = e->region();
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
    if (ctrlAlt && HandleHotKey(sc, e)) {
        swallowedKeys_.insert(sc);
        return;
    }
    heldKeys_.insert(sc);
    session_->SendKey(sc, true);  // auto-repeat arrives as repeated presses, as on the wire
}

// The hot keys, all with Ctrl+Alt: the settings' two, and Ctrl+Alt+Enter and Ctrl+Alt+End beside
// them, since an X server's keymap keeps Ctrl+Alt+F1...F12 (console switching) and
// Ctrl+Alt+keypad-minus (previous video mode) for itself and passes on only their releases.
bool TMsRdpClient::HandleHotKey(uint16_t sc, const QKeyEvent* e)
{
    constexpr uint16_t kEnter = 0x1C;
    constexpr uint16_t kEnd = 0x4F | rdp::kExtendedKey;
    constexpr uint16_t kDelete = 0x53 | rdp::kExtendedKey;
    const auto isSetting = [&](int vk) {
        return vk != 0 && sc == session_->ScancodeForVirtualKey(uint32_t(vk));
    };
    if (sc == kEnd || isSetting(AdvancedSettings.HotKeyCtrlAltDel)) {
        // Ctrl and Alt are down on the remote side already: Delete completes the salute.
        session_->SendKey(kDelete, true);
        session_->SendKey(kDelete, false);
        return true;
    }
    if (sc == kEnter || isSetting(AdvancedSettings.HotKeyFullScreen)) {
        if (!e->isAutoRepeat()) SetFullScreen(!FullScreen());
        return true;
    }
    return false;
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

void TMsRdpClient::changeEvent(QEvent* e)
{
    // The remote desktop may read the local clipboard only while the user works in it.
    if (e->type() == QEvent::ActivationChange && session_) session_->SetClipboardShared(isActiveWindow());
    QWidget::changeEvent(e);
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
    // The top edge of a full-screen session brings a connection bar that slid away back.
    if (connectionBar_ && connectionBar_->isVisible() && e->position().y() < 1.0) connectionBar_->Reveal();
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
    if (!info.pinnedFingerprint.isEmpty()) return WarnAboutChangedCertificate(parent, info);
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

void TMsRdpClient::TellTrustNotRemembered(QWidget* parent, const QString& file)
{
    // Not modal: the connection goes on meanwhile.
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Remote computer's certificate"),
                                tr("The remote computer's certificate could not be remembered: %1 cannot be "
                                   "written. It is trusted for this connection only.")
                                    .arg(file),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("TrustNotRemembered"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

rdp::CertificateAnswer TMsRdpClient::WarnAboutChangedCertificate(QWidget* parent,
                                                                 const rdp::CertificateInfo& info)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(tr("Remote computer's certificate has changed"));
    box.setTextFormat(Qt::PlainText);
    box.setText(
        tr("The remote computer %1 shows a different certificate from the one you chose to trust.\n\n"
           "Someone may be pretending to be this computer to read what you send it. Connect only "
           "if your administrator has told you that its certificate was replaced.\n\n"
           "Trusted fingerprint (SHA-256): %2\nNew fingerprint (SHA-256): %3\n"
           "Issuer: %4\nCertificate name: %5\n%6")
            .arg(rdp::ShownCertificateField(info.host), rdp::ShownCertificateField(info.pinnedFingerprint),
                 rdp::ShownCertificateField(info.fingerprint), rdp::ShownCertificateField(info.issuer),
                 rdp::ShownCertificateField(info.subject), rdp::ShownCertificateField(info.problem, 512)));
    QPushButton* deny = box.addButton(tr("Do not connect"), QMessageBox::RejectRole);
    QPushButton* once = box.addButton(tr("Connect once"), QMessageBox::AcceptRole);
    QPushButton* replace = box.addButton(tr("Trust the new certificate"), QMessageBox::YesRole);
    box.setDefaultButton(deny);
    box.setEscapeButton(deny);
    box.exec();
    if (box.clickedButton() == once) return rdp::CertificateAnswer::ConnectOnce;
    if (box.clickedButton() == replace) return rdp::CertificateAnswer::AlwaysTrust;
    return rdp::CertificateAnswer::Cancel;
}

}  // namespace qm
