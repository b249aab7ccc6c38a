#pragma once
// Every key to the remote desktop while the session is full screen: the desktop's own shortcuts
// (Alt+Tab, Alt+F4, the Windows key...) included, as the platform's control does by default.
// On X11 (and XWayland) this is a keyboard grab on the full-screen window. It is held only while
// that window is full screen, shown, not minimised and the one in front with the focus: a window
// of ours in front of it (a box, the save dialog, the certificate question), another program's
// window taking the focus, minimising, leaving full screen and the session's end all release it.
// On a native Wayland session, where no client can grab, the same rule holds an inhibitor of the
// compositor's shortcuts for that window (held only while the compositor says it is active); a
// compositor without one leaves the shortcuts to the desktop.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace qm::rdp {

class ShortcutsInhibitor;

class KeyboardGrab : public QObject {
    Q_OBJECT
public:
    explicit KeyboardGrab(QObject* parent = nullptr);
    ~KeyboardGrab() override;
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;

    // The top-level window whose keys are grabbed, and whether the session is up.
    void Watch(QWidget* window);
    void SetSessionUp(bool up);
    bool Held() const { return held_; }

signals:
    void HeldChanged(bool held);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool Wanted() const;
    void Update();
    void UpdateSoon();
    void Release();
    void SetHeld(bool held);

    QPointer<QWidget> window_;
    bool sessionUp_ = false;
    bool held_ = false;
    QTimer soon_;   // once the event at hand has been dealt with
    QTimer retry_;  // a grab refused (the window not yet viewable, another grab active) is tried again
    int retries_ = 0;
    std::unique_ptr<ShortcutsInhibitor> inhibitor_;  // native Wayland: asked for, maybe not yet active
};

}  // namespace qm::rdp
