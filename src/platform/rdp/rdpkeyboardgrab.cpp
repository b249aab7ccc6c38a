#include "rdpkeyboardgrab.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include "rdpsessionface.h"

namespace qm::rdp {

namespace {
// A refused grab is tried again for a few seconds (the window manager's own grab, while it cycles
// windows or the window is being mapped, ends within that); a change of state starts anew.
constexpr int kRetryMs = 100;
constexpr int kMaxRetries = 30;

bool NativeWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}
}  // namespace

KeyboardGrab::KeyboardGrab(QObject* parent) : QObject(parent)
{
    soon_.setSingleShot(true);
    soon_.setInterval(0);
    connect(&soon_, &QTimer::timeout, this, &KeyboardGrab::Update);
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, &KeyboardGrab::Update);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::focusWindowChanged, this, &KeyboardGrab::UpdateSoon);
        // Any window of ours shown or hidden may come in front of the session or leave it.
        app->installEventFilter(this);
    }
}

KeyboardGrab::~KeyboardGrab()
{
    Release();
}

void KeyboardGrab::Watch(QWidget* window)
{
    if (window_ == window) return;
    Release();
    window_ = window;
    UpdateSoon();
}

void KeyboardGrab::SetSessionUp(bool up)
{
    sessionUp_ = up;
    if (!up)
        Release();
    else
        UpdateSoon();
}

bool KeyboardGrab::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
                // Another window of ours coming up gives the keys back before it shows.
                if (event->type() == QEvent::Show && watched != window_.data()) Release();
                UpdateSoon();
            }
            break;
        default:
            break;
    }
    return false;
}

bool KeyboardGrab::Wanted() const
{
    if (!sessionUp_ || !window_ || !window_->isVisible() || !window_->isFullScreen() ||
        window_->isMinimized())
        return false;
    const QWindow* handle = window_->windowHandle();
    if (!handle || QGuiApplication::focusWindow() != handle) return false;
    // A box or dialog of ours, or a menu, is in front.
    return !QApplication::activeModalWidget() && !QApplication::activePopupWidget() &&
           QApplication::activeWindow() == window_.data();
}

void KeyboardGrab::UpdateSoon()
{
    // After the event at hand has been dealt with: the states it changes are read then.
    retries_ = 0;
    soon_.start();
}

void KeyboardGrab::Update()
{
    if (!Wanted()) {
        retry_.stop();
        Release();
        return;
    }
    if (held_ || inhibitor_) return;
    QWindow* handle = window_->windowHandle();
    if (NativeWayland()) {
        // Held once the compositor says so; it may also take it back (and give it again) itself.
        inhibitor_ = InhibitShortcuts(handle, [this](bool active) { SetHeld(active); });
        return;
    }
    if (handle->setKeyboardGrabEnabled(true)) {
        SetHeld(true);
        return;
    }
    if (retries_++ < kMaxRetries) retry_.start();
}

void KeyboardGrab::Release()
{
    if (inhibitor_) {
        inhibitor_.reset();
    } else if (held_ && window_) {
        if (QWindow* handle = window_->windowHandle()) handle->setKeyboardGrabEnabled(false);
    }
    SetHeld(false);
}

void KeyboardGrab::SetHeld(bool held)
{
    if (held_ == held) return;
    held_ = held;
    emit HeldChanged(held);
}

}  // namespace qm::rdp
