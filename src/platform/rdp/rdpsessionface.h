#pragma once
// What the remote desktop control (TMsRdpClient) knows of an RDP session: settings in, input in,
// the framebuffer out, and the session's events as callbacks on the main thread. Nothing here
// needs FreeRDP: the session itself lives in a module of ours (qm_rdp.so) that the program loads
// when the first session starts, so that the sign-in window never pays for the RDP libraries.
#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rdpcert.h"
#include "rdpdisp.h"
#include "rdpquality.h"
#include "rdpreconnect.h"

#define QM_RDP_MODULE_FILE "qm_rdp.so"

class QWindow;

namespace qm::rdp {

namespace hooks {
struct FiredCounts;
}

struct SessionSettings {
    QString host;
    quint16 port = 3389;
    QString userName;
    QString password;  // never shown or logged
    uint32_t width = 1024;
    uint32_t height = 768;
    int authenticationLevel = 0;  // 0 connect anyway, 1 refuse, 2 ask the user
    bool nla = false;
    bool redirectionAllowed = false;  // the server may send the session on to another host
    bool redirectDrives = false;
    QString exchangeFolder;  // offered as its own share with the drives
    bool redirectPrinters = false;
    bool redirectPorts = false;
    ReconnectPolicy reconnect;
};

enum class SessionState { Idle = 0, Connected = 1, Connecting = 2 };

// The session's events, each called on the main thread.
struct SessionEvents {
    std::function<void(const QRegion& region)> frameUpdated;
    std::function<void(int width, int height)> desktopResized;
    std::function<void()> connected;
    // Display Control is up: the session's resolution can be changed from now on.
    std::function<void()> displayControlReady;
    // The server's network auto-detection reported the connection's characteristics.
    std::function<void(const NetworkQuality& quality)> networkQualityMeasured;
    std::function<void(int32_t reason)> disconnected;
    std::function<void(int32_t code)> fatalError;
    // The connection was lost (`reason`, what `disconnected` would have said) and attempt
    // `attempt` of `maxAttempts` is about to start; input is dropped until `reconnected`.
    std::function<void(int32_t reason, int attempt, int maxAttempts)> reconnecting;
    std::function<void()> reconnected;
    // The remote pointer: an image with its hot spot; a null image means the system's arrow
    // (hot spot 0,0) or no pointer at all (hot spot -1,-1).
    std::function<void(const QImage& image, const QPoint& hotSpot)> pointerChanged;
    // The user chose to trust a certificate always, but the trusted hosts' file `file` could not
    // be written: it is trusted for this connection only.
    std::function<void(const QString& file)> trustNotRemembered;
};

class SessionFace {
public:
    virtual ~SessionFace() = default;

    // Starts connecting on the session thread; false when a session already runs or FreeRDP
    // could not be set up.
    [[nodiscard]] virtual bool Start(const SessionSettings& settings) = 0;
    // Asks the session to end; `disconnected` follows with reason 1.
    virtual void Disconnect() = 0;
    // Ends the session and waits for its thread, without raising `disconnected`.
    virtual void Stop() = 0;
    virtual SessionState State() const = 0;
    // While reconnecting: gives up; `disconnected` follows with the reason of the loss.
    virtual void CancelReconnect() = 0;
    // While reconnecting: the next attempt goes now instead of after its pause (the network is
    // back).
    virtual void ReconnectNow() = 0;
    // The desktop size the next reconnect asks for (the control's size in the screen's pixels).
    virtual void SetReconnectSize(uint32_t width, uint32_t height) = 0;
    // Sends a monitor layout through Display Control; false when the channel is not up.
    [[nodiscard]] virtual bool UpdateLayout(const MonitorLayout& layout) = 0;

    // Input, queued to the session thread. Scancodes carry KBDEXT (0x100) for extended keys.
    virtual void SendKey(uint16_t scancode, bool down) = 0;
    virtual void SendMouse(uint16_t flags, int x, int y) = 0;
    virtual void SendExtendedMouse(uint16_t flags, int x, int y) = 0;
    // The window gained the focus: the lock keys' states (synchronize flags) go to the session.
    virtual void SendFocusIn(uint32_t lockFlags) = 0;
    // The session window became active (true) or not: the local clipboard is offered to the
    // remote desktop only while it is.
    virtual void SetClipboardShared(bool shared) = 0;
    // The scancode (with KBDEXT) of a Windows virtual-key code, as the library's tables give it.
    virtual uint16_t ScancodeForVirtualKey(uint32_t vk) const = 0;

    // Asked (on the main thread) when a certificate does not verify and the level says so.
    virtual void SetCertificatePrompt(CertificatePrompt prompt) = 0;

    // The framebuffer: hold the lock while reading pixels; the image is replaced on resize.
    virtual std::timed_mutex& FrameLock() = 0;
    virtual const QImage& Frame() const = 0;
    // The framebuffer's System V shared memory segment (a display can take the pixels from there
    // without a copy), or -1 when it lives in ordinary memory. Read under the lock too.
    virtual int FrameSharedMemory() const = 0;

protected:
    SessionFace() = default;
    SessionFace(const SessionFace&) = delete;
    SessionFace& operator=(const SessionFace&) = delete;
};

// The compositor's keyboard shortcuts held back while one window of ours has the keyboard (a
// native Wayland session): every key goes to that window. Destroying it gives them back.
class ShortcutsInhibitor {
public:
    virtual ~ShortcutsInhibitor() = default;

protected:
    ShortcutsInhibitor() = default;
    ShortcutsInhibitor(const ShortcutsInhibitor&) = delete;
    ShortcutsInhibitor& operator=(const ShortcutsInhibitor&) = delete;
};

// Called on the main thread as the compositor turns the inhibitor on (true) or off.
using InhibitorActiveChanged = std::function<void(bool active)>;

// The RDP module's face (its entry point qm_rdp_module).
class RdpModule {
public:
    // A new session raising `events`.
    virtual std::unique_ptr<SessionFace> CreateSession(SessionEvents events) = 0;
    // The library hooks in the process that loaded the module: whether they are on, and how often
    // each acted (for tests of the installed program's configuration).
    virtual bool HooksState(hooks::FiredCounts* fired) = 0;
    // An inhibitor of the compositor's shortcuts for `window` on the default seat; null when the
    // session is not native Wayland or the compositor does not offer it.
    virtual std::unique_ptr<ShortcutsInhibitor> InhibitShortcuts(QWindow* window,
                                                                 InhibitorActiveChanged changed) = 0;

protected:
    ~RdpModule() = default;
};

// A new session raising `events`. The first call loads the RDP module (unless the RDP library is
// linked into the program itself, as in tests); null with `error` set when it cannot be loaded.
std::unique_ptr<SessionFace> CreateSession(SessionEvents events, QString* error);
// RdpModule::InhibitShortcuts, from the module as CreateSession finds it; null also when the
// module cannot be loaded.
std::unique_ptr<ShortcutsInhibitor> InhibitShortcuts(QWindow* window, InhibitorActiveChanged changed);

}  // namespace qm::rdp

extern "C" qm::rdp::RdpModule* qm_rdp_module();
