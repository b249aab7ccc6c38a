#pragma once
// One RDP session on FreeRDP, without any widget: it owns the FreeRDP context, the thread the
// connection runs on, and the framebuffer FreeRDP draws into. The control (TMsRdpClient) paints
// that framebuffer and feeds input in; everything the session reports reaches the main thread
// as the control's SessionEvents, queued from the session's threads.
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRegion>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/mainthreadcall.h"
#include "platform/wipedbytes.h"
#include "rdpcert.h"
#include "rdpclipboard.h"
#include "rdpdisp.h"
#include "rdphooks.h"
#include "rdpreasons.h"
#include "rdpsessionface.h"

namespace qm::rdp {

// The largest remote desktop the framebuffer takes, per side; the server chooses the size.
constexpr uint32_t kMaxDesktopSide = 8192;
bool DesktopSizeAcceptable(uint32_t width, uint32_t height);

struct SessionContext;  // FreeRDP's client context with a pointer back to us
struct GfxOutput;       // the graphics pipeline's output surface (rdpgraphics.h)

class RdpSession : public QObject, public SessionFace {
    Q_OBJECT
public:
    explicit RdpSession(SessionEvents events, QObject* parent = nullptr);
    ~RdpSession() override;  // ends the session and joins its thread; raises nothing
    RdpSession(const RdpSession&) = delete;
    RdpSession& operator=(const RdpSession&) = delete;

    // The session face (rdpsessionface.h says what each does).
    [[nodiscard]] bool Start(const SessionSettings& settings) override;
    void Disconnect() override;
    void Stop() override;
    SessionState State() const override { return state_.load(); }
    void CancelReconnect() override;
    void ReconnectNow() override;
    void SetReconnectSize(uint32_t width, uint32_t height) override;
    [[nodiscard]] bool UpdateLayout(const MonitorLayout& layout) override;
    void SendKey(uint16_t scancode, bool down) override;
    void SendMouse(uint16_t flags, int x, int y) override;
    void SendExtendedMouse(uint16_t flags, int x, int y) override;
    void SendFocusIn(uint32_t lockFlags) override;
    void SetClipboardShared(bool shared) override;
    uint16_t ScancodeForVirtualKey(uint32_t vk) const override;
    void SetCertificatePrompt(CertificatePrompt prompt) override { prompt_ = std::move(prompt); }
    std::timed_mutex& FrameLock() override { return frameLock_; }
    const QImage& Frame() const override { return frame_; }
    int FrameSharedMemory() const override { return frameShm_; }

    // Calls the event `event` with `values` on the main thread: at once there, else queued behind
    // what is pending (dropped once the session is gone).
    template <class... Args, class... Values>
    void Raise(std::function<void(Args...)> SessionEvents::*event, Values&&... values)
    {
        QMetaObject::invokeMethod(
            this,
            [this, event, ... v = std::decay_t<Values>(std::forward<Values>(values))] {
                if (events_.*event) (events_.*event)(v...);
            },
            Qt::AutoConnection);
    }

private:
    friend struct SessionCallbacks;
    friend struct SessionGraphics;
    // What the main thread asks of the session thread, in order.
    struct KeyCommand {
        uint16_t scancode;  // with KBDEXT for extended keys
        bool down;
    };
    struct MouseCommand {
        uint16_t flags;  // PTR_FLAGS_*
        uint16_t x;
        uint16_t y;
    };
    struct ExtendedMouseCommand {
        uint16_t flags;  // PTR_XFLAGS_*
        uint16_t x;
        uint16_t y;
    };
    struct FocusInCommand {
        uint16_t lockFlags;  // KBD_SYNC_*: the local lock keys' state
    };
    struct LayoutCommand {
        MonitorLayout layout;
    };
    struct QuitCommand {};
    using Command = std::variant<KeyCommand, MouseCommand, ExtendedMouseCommand, FocusInCommand,
                                 LayoutCommand, QuitCommand>;

    void Run();
    // One connect of the current context; false when it failed (outcome_ says why).
    bool ConnectOnce();
    // The connected session's loop, until the connection ends.
    void RunConnected();
    // Takes a lost connection up again; true once it is back, false when it ends (reason in
    // *endReason).
    bool Reconnect(int32_t* endReason);
    // Waits `ms` before an attempt; false when the session is to end instead.
    bool PauseBeforeAttempt(int ms);
    // A fresh FreeRDP context from settings_ (and what is kept for reconnecting) in place of the
    // current one, which is disconnected and freed; false when it cannot be set up.
    bool NewContext();
    bool ReplaceContext();
    // The server's automatic-reconnect cookie of the session that just ended, for the next log-on.
    void KeepReconnectCookie();
    void Post(Command command);
    void Finish(bool raise, int32_t reason);
    // Ends a connect in progress from another thread: the abort event, and, with `cut`, the
    // connection's socket too (the library waits out a silent peer on blocking reads that never
    // look at the abort event).
    void AbortConnect(bool cut);
    CertificateAnswer AskUser(const CertificateInfo& info);

    const SessionEvents events_;
    SessionSettings settings_;
    SessionContext* context_ = nullptr;
    std::mutex contextLock_;  // the main thread's aborts against a reconnect's change of context_
    // Kept only while the session may reconnect, wiped when it ends: the log-on's password, and
    // the server's automatic-reconnect cookie once it sent one.
    WipedBytes keptPassword_;
    WipedBytes keptCookie_;
    QString acceptedFingerprint_;            // a certificate the user accepted in this session
    std::atomic<bool> reconnecting_{false};  // a lost connection is being taken up again
    std::atomic<bool> cancelReconnect_{false};
    std::atomic<bool> reconnectNow_{false};
    std::atomic<uint64_t> reconnectSize_{0};  // width << 32 | height, from the control; 0: none
    std::thread thread_;
    std::atomic<SessionState> state_{SessionState::Idle};
    std::atomic<bool> localRequest_{false};
    std::atomic<bool> silent_{false};
    void* wakeEvent_ = nullptr;  // WinPR event the session loop waits on besides the socket

    // What the library hooks tell this session while it connects.
    struct Watcher final : hooks::ConnectWatcher {
        explicit Watcher(RdpSession* s) : session(s) {}
        void AbortAgain() override;
        void LastErrorSet(rdpContext* context, uint32_t error) override;
        bool SleepInstead(uint32_t ms) override;
        RdpSession* session;
    };
    Watcher watcher_{this};

    std::mutex runLock_;
    std::condition_variable runEnded_;
    bool running_ = false;  // Run has not returned yet (runLock_)

    std::mutex commandLock_;
    std::deque<Command> commands_;

    std::timed_mutex frameLock_;
    QImage frame_;
    int frameShm_ = -1;
    int frameRows_ = 0;  // rows frame_'s buffer has room for: its height rounded up to 16
    const std::unique_ptr<GfxOutput> gfxOutput_;

    DisplayControl display_;
    std::unique_ptr<RdpClipboard> clipboard_;  // null without a GUI application
    SessionOutcome outcome_;
    bool attemptEnded_ = false;  // the first connect attempt failed: no second one
    int earlyWakeups_ = 0;       // connect-loop sleeps that ended early

    CertificatePrompt prompt_;
    MainThreadCall prompts_{this};  // the certificate question's way to the main thread
};

}  // namespace qm::rdp
