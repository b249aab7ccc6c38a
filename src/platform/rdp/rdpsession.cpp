#include "rdpsession.h"

#include "rdpgraphics.h"

#include "platform/localuser.h"

#include <freerdp/channels/channels.h>
#include <freerdp/client.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/codec/color.h>
#include <freerdp/codecs.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/graphics.h>
#include <freerdp/primitives.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/winsock.h>
#include <winpr/wlog.h>

#include <openssl/tls1.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <type_traits>
#include <utility>

#include <QDir>

#include "rdpaddins.h"
#include "rdpcolourbands.h"
#include "rdpdrives.h"
#include "rdpdrorder.h"
#include "rdpkeyboard.h"
#include "rdpkeys.h"
#include "rdpports.h"
#include "rdpprinters.h"
#include "rdpreconnect.h"
#include "rdpsound.h"

// Off unless switched on (QT_LOGGING_RULES="qm.rdp.debug=true"); FreeRDP's own log follows it.
Q_LOGGING_CATEGORY(lcRdp, "qm.rdp", QtCriticalMsg)

namespace qm::rdp {

bool DesktopSizeAcceptable(uint32_t width, uint32_t height)
{
    return width > 0 && height > 0 && width <= kMaxDesktopSide && height <= kMaxDesktopSide;
}

namespace {

// Early wake-ups allowed per connection before the connect loop gets its plain sleeps back.
constexpr int kMaxEarlyWakeups = 60;

// How long Stop lets a session end by itself (the graceful disconnect of a connected session)
// before it cuts the socket under the library.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// The negotiated security protocol's bit for CredSSP (not in FreeRDP's public headers).
constexpr UINT32 kProtocolHybrid = 0x00000002;

void QuietFreeRdpLogs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // FreeRDP logs to the console by default; ours stays silent unless asked for.
        DWORD level = WLOG_OFF;
        if (lcRdp().isDebugEnabled())
            level = WLOG_DEBUG;
        else if (lcRdp().isWarningEnabled())
            level = WLOG_WARN;
        WLog_SetLogLevel(WLog_GetRoot(), level);
        // Even when switched on, the log-on exchange stays out: its dumps carry the NTLM
        // response, which is derived from the password. Only then: a filter also sets the level
        // of the names above it ("com.freerdp.core" would log its errors while we are silent).
        if (level != WLOG_OFF)
            WLog_AddStringLogFilters(
                "com.freerdp.core.nla:WARN,com.winpr.sspi:WARN,com.winpr.sspi.NTLM:WARN,"
                "com.winpr.negotiate:WARN,com.winpr.sspi.Kerberos:WARN");
        // The start-up benchmark of the pixel primitives costs ~0.3 s per process and picks the
        // same optimised routines as the CPU-only set.
        primitives_set_hints(PRIMITIVES_ONLY_CPU);
        SpreadColourConversion(primitives_get());
    });
}

QByteArray Utf8(const QString& s)
{
    return s.toUtf8();
}

}  // namespace

// FreeRDP's callbacks, all static; they reach the session through the context.
struct SessionCallbacks {
    static BOOL ClientNew(freerdp* instance, rdpContext*)
    {
        instance->PreConnect = PreConnect;
        instance->PostConnect = PostConnect;
        instance->PostDisconnect = PostDisconnect;
        instance->VerifyX509Certificate = VerifyX509Certificate;
        return TRUE;
    }
    static void ClientFree(freerdp*, rdpContext*) {}

    static BOOL PreConnect(freerdp* instance)
    {
        rdpContext* context = instance->context;
        PubSub_SubscribeChannelConnected(context->pubSub, OnChannelConnected);
        PubSub_SubscribeChannelDisconnected(context->pubSub, OnChannelDisconnected);
        if (context->autodetect) context->autodetect->NetworkCharacteristicsResult = OnNetworkCharacteristics;
        // Only the channels the settings ask for: every static channel costs a round trip.
        return freerdp_client_load_addins(context->channels, context->settings);
    }

    static BOOL PostConnect(freerdp* instance)
    {
        if (!SessionGraphics::Attach(instance)) return FALSE;
        // A host that logged us on with NLA is held to it from now on (see DecideServerContact).
        rdpSettings* settings = instance->context->settings;
        if ((freerdp_settings_get_uint32(settings, FreeRDP_SelectedProtocol) & kProtocolHybrid) != 0) {
            const char* host = freerdp_settings_get_string(settings, FreeRDP_ServerHostname);
            const auto port = quint16(freerdp_settings_get_uint32(settings, FreeRDP_ServerPort));
            if (host && !TrustedHosts::RememberNla(QString::fromUtf8(host), port))
                qCWarning(lcRdp) << "the host's use of NLA cannot be remembered";
        }
        // The log-on is done: the password need not stay in memory for the whole session.
        WipeSettingsPassword(instance->context->settings);
        return TRUE;
    }

    static void PostDisconnect(freerdp* instance)
    {
        rdpContext* context = instance->context;
        PubSub_UnsubscribeChannelConnected(context->pubSub, OnChannelConnected);
        PubSub_UnsubscribeChannelDisconnected(context->pubSub, OnChannelDisconnected);
        SessionGraphics::Detach(instance);
    }

    static void OnChannelConnected(void* ctx, ChannelConnectedEventArgs* e)
    {
        auto* context = static_cast<rdpContext*>(ctx);
        if (strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
            // Without this the graphics pipeline runs but the picture never changes.
            auto* gfx = static_cast<RdpgfxClientContext*>(e->pInterface);
            if (gdi_graphics_pipeline_init(context->gdi, gfx)) SessionGraphics::HookPipeline(context, gfx);
        } else if (strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
            SessionOf(context)->display_.Attach(static_cast<DispClientContext*>(e->pInterface));
        } else if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0 && SessionOf(context)->clipboard_) {
            SessionOf(context)->clipboard_->Attach(static_cast<CliprdrClientContext*>(e->pInterface));
        }
    }

    static void OnChannelDisconnected(void* ctx, ChannelDisconnectedEventArgs* e)
    {
        auto* context = static_cast<rdpContext*>(ctx);
        if (strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
            SessionGraphics::UnhookPipeline(context, static_cast<RdpgfxClientContext*>(e->pInterface));
            gdi_graphics_pipeline_uninit(context->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
        } else if (strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
            SessionOf(context)->display_.Detach();
        } else if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0 && SessionOf(context)->clipboard_) {
            SessionOf(context)->clipboard_->Detach();
        }
    }

    // Session thread: the server's auto-detection sent what it measured of the connection.
    static BOOL OnNetworkCharacteristics(rdpContext* context, UINT16)
    {
        const rdpAutoDetect* a = context->autodetect;
        NetworkQuality q;
        q.averageRttMs = a->netCharAverageRTT;
        q.baseRttMs = a->netCharBaseRTT;
        q.bandwidthKbps = a->netCharBandwidth;
        SessionOf(context)->Raise(&SessionEvents::networkQualityMeasured, q);
        return TRUE;
    }

    static void WipeSettingsPassword(rdpSettings* settings)
    {
        if (char* pw = const_cast<char*>(freerdp_settings_get_string(settings, FreeRDP_Password)))
            memset(pw, 0, strlen(pw));
        freerdp_settings_set_string(settings, FreeRDP_Password, nullptr);
    }

    // Session thread, whenever FreeRDP records an error. freerdp_connect silently starts over
    // once when the first attempt fails; after a refused log-on that second attempt would cost
    // the account another strike (lockout). The first connect error after the TLS handshake ends
    // the connection instead: the abort is seen before the second attempt gets anywhere.
    static void OnLastError(RdpSession* self, rdpContext* context, UINT32 error)
    {
        SessionOutcome& outcome = self->outcome_;
        if (context != &self->context_->common.context) return;
        if (self->attemptEnded_ || outcome.tlsHandshakes == 0) return;
        if ((error >> 16) != FREERDP_ERROR_CONNECT_CLASS || error == FREERDP_ERROR_CONNECT_CANCELLED) return;
        self->attemptEnded_ = true;
        const UINT32 protocol = freerdp_settings_get_uint32(context->settings, FreeRDP_SelectedProtocol);
        outcome.secondLogonRefused = (protocol & kProtocolHybrid) != 0;
        outcome.firstError = error;
        // The library remembers the certificate it accepted and would skip our check next time;
        // forgetting it brings the second attempt to VerifyX509Certificate, which refuses it
        // before any log-on.
        freerdp_settings_set_string(context->settings, FreeRDP_AcceptedCert, nullptr);
        freerdp_settings_set_uint32(context->settings, FreeRDP_AcceptedCertLength, 0);
        freerdp_abort_connect(context->instance);
    }

    // The library's connect loop sleeps 100 ms between looks at the socket, one step per round
    // trip (NLA, MCS, each channel join, licensing, finalisation): over a second of idle time per
    // connection. On our connecting thread a sleep becomes a wait on the transport's handles, so
    // each step goes on as soon as the answer is there. The loop counts its steps against a time
    // budget, so after too many early wake-ups we fall back to plain sleeping.
    static bool ConnectingSleep(RdpSession* self, DWORD ms)
    {
        rdpContext* context = &self->context_->common.context;
        if (ms == 0 || self->earlyWakeups_ >= kMaxEarlyWakeups) return false;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
        // The last two are the channels' handles, which may stay signalled while connecting.
        if (count <= 2) return false;
        count -= 2;
        if (context->abortEvent) handles[count++] = context->abortEvent;
        if (WaitForMultipleObjects(count, handles, FALSE, ms) != WAIT_TIMEOUT) ++self->earlyWakeups_;
        return true;
    }

    // Called for each TLS handshake with a certificate FreeRDP has not accepted yet in this
    // connection (the settings hand certificate checks to us). `hostname` is the host this
    // handshake is with: after a server redirection, not the one we were asked for.
    static int VerifyX509Certificate(freerdp* instance, const BYTE* data, size_t length, const char* hostname,
                                     UINT16 port, DWORD)
    {
        RdpSession* self = SessionOf(instance->context);
        SessionOutcome& outcome = self->outcome_;
        if (self->attemptEnded_) return 0;  // the library's second attempt (see OnLastError)
        ++outcome.tlsHandshakes;
        ServerContact contact;
        contact.requestedHost = self->settings_.host;
        contact.connectedHost = hostname ? QString::fromUtf8(hostname) : self->settings_.host;
        contact.port = port;
        contact.authenticationLevel = self->settings_.authenticationLevel;
        contact.redirectionAllowed = self->settings_.redirectionAllowed;
        contact.nlaOffered = self->settings_.nla;
        contact.nlaSelected =
            (freerdp_settings_get_uint32(instance->context->settings, FreeRDP_SelectedProtocol) &
             kProtocolHybrid) != 0;
        const QByteArray pem(reinterpret_cast<const char*>(data), qsizetype(length));
        QElapsedTimer checkClock;
        checkClock.start();
        // A certificate the user accepted earlier in this session is not asked about again when a
        // lost connection is taken up (a changed one is).
        contact.acceptedInSession = self->acceptedFingerprint_;
        const ContactVerdict verdict = DecideServerContact(contact, pem, [self](const CertificateInfo& info) {
            const CertificateAnswer answer = self->AskUser(info);
            if (answer != CertificateAnswer::Cancel) self->acceptedFingerprint_ = info.fingerprint;
            return answer;
        });
        qCDebug(lcRdp) << "server checked in" << checkClock.elapsed() << "ms; verdict" << int(verdict);
        switch (verdict) {
            case ContactVerdict::Accept:
                return 2;
            case ContactVerdict::AcceptedNotRemembered:
                self->Raise(&SessionEvents::trustNotRemembered, TrustedHosts::FilePath());
                return 2;
            case ContactVerdict::CertificateRefused:
                outcome.certificateRefused = true;
                break;
            case ContactVerdict::RedirectionRefused:
            case ContactVerdict::DowngradeRefused:
                outcome.securityRefused = true;
                break;
        }
        return 0;
    }
};

void RdpSession::Watcher::AbortAgain()
{
    freerdp_abort_connect(session->context_->common.context.instance);
}

void RdpSession::Watcher::LastErrorSet(rdpContext* context, uint32_t error)
{
    if (error != 0) SessionCallbacks::OnLastError(session, context, error);
}

bool RdpSession::Watcher::SleepInstead(uint32_t ms)
{
    return SessionCallbacks::ConnectingSleep(session, ms);
}

namespace {

// Adds the local drives, printers and ports the settings ask for.
bool OfferDevices(rdpSettings* st, const SessionSettings& s)
{
    bool ok = true;
    if (s.redirectDrives)
        ok = ok &&
             LocalDrives::Offer(st, LocalDrives::Find(DriveSources::Here(LocalUserName(), s.exchangeFolder)));
    if (s.redirectPrinters) ok = ok && LocalPrinters::Offer(st);
    if (s.redirectPorts) ok = ok && LocalPorts::Offer(st, LocalPorts::Find());
    if (ok && (s.redirectDrives || s.redirectPrinters || s.redirectPorts))
        ok = freerdp_settings_set_bool(st, FreeRDP_DeviceRedirection, TRUE);
    return ok;
}

}  // namespace

RdpSession::RdpSession(SessionEvents events, QObject* parent)
    : QObject(parent), events_(std::move(events)), gfxOutput_(std::make_unique<GfxOutput>())
{
    // The clipboard is the desktop's: shared only where there is one.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        clipboard_ = std::make_unique<RdpClipboard>();
    display_.SetReadyCallback([this] { Raise(&SessionEvents::displayControlReady); });
}

RdpSession::~RdpSession()
{
    RdpSession::Stop();
}

bool RdpSession::Start(const SessionSettings& s)
{
    if (context_) return false;
    QuietFreeRdpLogs();
    settings_ = s;
    settings_.password.clear();
    // The only copy of ours, for the log-ons of this session; FreeRDP's own is wiped after each.
    keptPassword_ = WipedBytes(Utf8(s.password));
    keptCookie_ = WipedBytes();
    acceptedFingerprint_.clear();
    localRequest_ = false;
    silent_ = false;
    cancelReconnect_ = false;
    reconnecting_ = false;
    reconnectNow_ = false;
    prompts_.Reopen();
    wakeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!wakeEvent_ || !NewContext()) {
        Stop();
        return false;
    }
    state_ = SessionState::Connecting;
    {
        std::lock_guard<std::mutex> guard(runLock_);
        running_ = true;
    }
    thread_ = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> guard(runLock_);
        running_ = false;
        runEnded_.notify_all();
    });
    return true;
}

bool RdpSession::NewContext()
{
    const SessionSettings& s = settings_;
    outcome_ = SessionOutcome{};
    outcome_.nlaOffered = s.nla;
    attemptEnded_ = false;
    earlyWakeups_ = 0;

    RDP_CLIENT_ENTRY_POINTS entry = {};
    entry.Size = sizeof(entry);
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.ContextSize = sizeof(SessionContext);
    entry.ClientNew = SessionCallbacks::ClientNew;
    entry.ClientFree = SessionCallbacks::ClientFree;
    rdpContext* context = freerdp_client_context_new(&entry);
    if (!context) return false;
    reinterpret_cast<SessionContext*>(context)->session = this;
    {
        std::lock_guard<std::mutex> guard(contextLock_);
        context_ = reinterpret_cast<SessionContext*>(context);
        // A stop or a cancel that came while there was no context to abort.
        if (localRequest_ || cancelReconnect_) freerdp_abort_connect(context->instance);
        hooks::UncutSockets(&watcher_);
        if (localRequest_ || cancelReconnect_) hooks::CutSockets(&watcher_);
    }

    // Our sound output, and xrdp's device redirection messages in the order the library's channel
    // takes them.
    InstallAddinProvider();

    rdpSettings* st = context->settings;
    bool ok = freerdp_settings_set_string(st, FreeRDP_ServerHostname, Utf8(s.host).constData()) &&
              freerdp_settings_set_uint32(st, FreeRDP_ServerPort, s.port) &&
              freerdp_settings_set_string(st, FreeRDP_Username, Utf8(s.userName).constData()) &&
              freerdp_settings_set_uint32(st, FreeRDP_DesktopWidth, s.width) &&
              freerdp_settings_set_uint32(st, FreeRDP_DesktopHeight, s.height) &&
              freerdp_settings_set_uint32(st, FreeRDP_ColorDepth, 32) &&
              freerdp_settings_set_uint32(st, FreeRDP_KeyboardLayout, LocalKeyboard::Layout()) &&
              freerdp_settings_set_bool(st, FreeRDP_NlaSecurity, s.nla) &&
              freerdp_settings_set_bool(st, FreeRDP_TlsSecurity, TRUE) &&
              // Standard RDP security has no server authentication: a machine in the path could
              // answer with it and read the log-on. TLS or NLA only; a server offering nothing
              // else ends the connection.
              freerdp_settings_set_bool(st, FreeRDP_RdpSecurity, FALSE) &&
              freerdp_settings_set_bool(st, FreeRDP_ExtSecurity, FALSE) &&
              // No TLS below 1.2, and OpenSSL's security level 2 (112-bit keys and groups) for
              // the handshake; the library's own default is level 1.
              freerdp_settings_set_uint16(st, FreeRDP_TLSMinVersion, TLS1_2_VERSION) &&
              freerdp_settings_set_uint32(st, FreeRDP_TlsSecLevel, 2) &&
              // Certificates are checked by us (VerifyX509Certificate), on every handshake.
              freerdp_settings_set_bool(st, FreeRDP_ExternalCertificateManagement, TRUE) &&
              // Reconnecting is ours (Reconnect): each attempt is a fresh connect, so no channel
              // carries state over from the lost connection.
              freerdp_settings_set_bool(st, FreeRDP_AutoReconnectionEnabled, FALSE) &&
              freerdp_settings_set_bool(st, FreeRDP_SupportGraphicsPipeline, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_GfxH264, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_GfxAVC444, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_GfxAVC444v2, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_FastPathOutput, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_FrameMarkerCommandEnabled, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_SupportDisplayControl, TRUE) &&
              // The server may measure the connection (round trip, bandwidth): the connection
              // bar shows what it reports.
              freerdp_settings_set_bool(st, FreeRDP_NetworkAutoDetect, TRUE) &&
              freerdp_settings_set_bool(st, FreeRDP_RedirectClipboard, clipboard_ != nullptr) &&
              // The remote desktop's sound plays here; the microphone is not offered.
              AddSoundChannel(st);
    if (ok) ok = OfferDevices(st, s);
    if (ok && !keptPassword_.bytes.isEmpty())
        ok = freerdp_settings_set_string(st, FreeRDP_Password, keptPassword_.bytes.constData());
    if (ok && keptCookie_.bytes.size() == qsizetype(sizeof(ARC_SC_PRIVATE_PACKET)) &&
        st->ServerAutoReconnectCookie)
        std::memcpy(st->ServerAutoReconnectCookie, keptCookie_.bytes.constData(),
                    sizeof(ARC_SC_PRIVATE_PACKET));
    return ok;
}

bool RdpSession::ReplaceContext()
{
    rdpContext* old = &context_->common.context;
    SessionGraphics::EndOpenPaint(this);
    freerdp_disconnect(old->instance);
    {
        std::lock_guard<std::mutex> guard(contextLock_);
        context_ = nullptr;
    }
    hooks::ForgetSockets(&watcher_);
    freerdp_client_context_free(old);
    return NewContext();
}

void RdpSession::KeepReconnectCookie()
{
    const rdpSettings* st = context_->common.context.settings;
    const ARC_SC_PRIVATE_PACKET* cookie = st->ServerAutoReconnectCookie;
    if (!cookie || cookie->cbLen != 28) return;
    QByteArray bytes(reinterpret_cast<const char*>(cookie), qsizetype(sizeof(ARC_SC_PRIVATE_PACKET)));
    keptCookie_ = WipedBytes(std::move(bytes));
}

void RdpSession::Run()
{
    int32_t endReason = 0;
    if (ConnectOnce()) {
        for (;;) {
            RunConnected();
            if (localRequest_ || !settings_.reconnect.enabled || !LossCallsForReconnect(outcome_)) break;
            if (!Reconnect(&endReason)) break;
        }
    }
    Finish(true, endReason);
}

bool RdpSession::ConnectOnce()
{
    rdpContext* context = &context_->common.context;
    freerdp* instance = context->instance;
    QElapsedTimer clock;
    clock.start();
    BOOL connected = FALSE;
    {
        hooks::ConnectScope connecting(&watcher_);
        connected = freerdp_connect(instance);
    }
    if (connected) return true;
    // The abort that stopped the library's second attempt is ours: keep the first error.
    outcome_.lastError = outcome_.firstError ? outcome_.firstError : freerdp_get_last_error(context);
    outcome_.errorInfo = freerdp_error_info(instance);
    const UINT32 timeout = freerdp_settings_get_uint32(context->settings, FreeRDP_TcpConnectTimeout);
    outcome_.timedOut = outcome_.tlsHandshakes == 0 && outcome_.lastError == FREERDP_ERROR_CONNECT_FAILED &&
                        clock.elapsed() >= qint64(timeout) * 9 / 10;
    return false;
}

void RdpSession::RunConnected()
{
    rdpContext* context = &context_->common.context;
    freerdp* instance = context->instance;
    outcome_.wasConnected = true;
    // Nothing to reconnect with: the password goes now.
    if (!settings_.reconnect.enabled) keptPassword_.wipe();
    state_ = SessionState::Connected;
    if (reconnecting_.exchange(false))
        Raise(&SessionEvents::reconnected);
    else
        Raise(&SessionEvents::connected);
    // Data that came with the activation is buffered already and does not signal the socket.
    bool alive = freerdp_check_event_handles(context);
    while (alive) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        handles[count++] = wakeEvent_;
        const DWORD more = freerdp_get_event_handles(context, &handles[count], MAXIMUM_WAIT_OBJECTS - count);
        if (more == 0) break;
        count += more;
        if (WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_FAILED) break;
        ResetEvent(wakeEvent_);
        bool quit = false;
        {
            std::deque<Command> batch;
            {
                std::lock_guard<std::mutex> guard(commandLock_);
                batch.swap(commands_);
            }
            for (const Command& command : batch) {
                std::visit(
                    [&](const auto& c) {
                        using C = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<C, KeyCommand>) {
                            freerdp_input_send_keyboard_event_ex(instance->input, c.down, c.scancode);
                        } else if constexpr (std::is_same_v<C, MouseCommand>) {
                            freerdp_input_send_mouse_event(instance->input, c.flags, c.x, c.y);
                        } else if constexpr (std::is_same_v<C, ExtendedMouseCommand>) {
                            freerdp_input_send_extended_mouse_event(instance->input, c.flags, c.x, c.y);
                        } else if constexpr (std::is_same_v<C, FocusInCommand>) {
                            freerdp_input_send_focus_in_event(instance->input, c.lockFlags);
                        } else if constexpr (std::is_same_v<C, LayoutCommand>) {
                            if (!display_.Send(c.layout)) qCDebug(lcRdp) << "monitor layout not sent";
                        } else {
                            static_assert(std::is_same_v<C, QuitCommand>);
                            quit = true;
                        }
                    },
                    command);
            }
        }
        if (quit || localRequest_) break;
        if (!freerdp_check_event_handles(context)) break;
        if (freerdp_shall_disconnect(instance)) break;
    }
    outcome_.lastError = freerdp_get_last_error(context);
    outcome_.errorInfo = freerdp_error_info(instance);
    outcome_.localRequest = localRequest_;
    KeepReconnectCookie();
}

bool RdpSession::Reconnect(int32_t* endReason)
{
    const int32_t lossReason = DisconnectReasonFor(outcome_);
    const ReconnectPolicy& policy = settings_.reconnect;
    qCDebug(lcRdp) << "connection lost, reason" << lossReason << "; reconnecting";
    reconnecting_ = true;
    state_ = SessionState::Connecting;
    *endReason = lossReason;
    for (int attempt = 1; attempt <= policy.maxAttempts; ++attempt) {
        Raise(&SessionEvents::reconnecting, lossReason, attempt, policy.maxAttempts);
        if (!PauseBeforeAttempt(ReconnectPauseMs(policy, attempt))) return false;
        // The desktop comes back at the control's size, which may have changed meanwhile.
        if (const uint64_t size = reconnectSize_.load()) {
            settings_.width = uint32_t(size >> 32);
            settings_.height = uint32_t(size & 0xFFFFFFFFu);
        }
        if (!ReplaceContext() || localRequest_ || cancelReconnect_) return false;
        if (ConnectOnce()) {
            qCDebug(lcRdp) << "reconnected at attempt" << attempt;
            return true;
        }
        if (localRequest_ || cancelReconnect_) return false;
        const int32_t attemptReason = DisconnectReasonFor(outcome_);
        qCDebug(lcRdp) << "reconnect attempt" << attempt << "failed, reason" << attemptReason;
        if (AttemptEndsReconnect(attemptReason)) {
            *endReason = attemptReason;
            return false;
        }
    }
    return false;
}

bool RdpSession::PauseBeforeAttempt(int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (localRequest_ || cancelReconnect_) return false;
        if (reconnectNow_.exchange(false)) return true;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0) return true;
        WaitForSingleObject(wakeEvent_, DWORD(left));
        ResetEvent(wakeEvent_);
        // Input that came meanwhile is dropped: it was meant for a desktop that was not there.
        std::lock_guard<std::mutex> guard(commandLock_);
        commands_.clear();
    }
}

void RdpSession::Finish(bool raise, int32_t reason)
{
    SessionGraphics::EndOpenPaint(this);
    // No context: a reconnect could not set up its new one.
    if (context_) freerdp_disconnect(context_->common.context.instance);
    outcome_.localRequest = localRequest_;
    reconnecting_ = false;
    keptPassword_.wipe();
    keptCookie_.wipe();
    state_ = SessionState::Idle;
    if (outcome_.localRequest || reason == 0) reason = DisconnectReasonFor(outcome_);
    if (raise && !silent_) Raise(&SessionEvents::disconnected, reason);
}

void RdpSession::Post(Command command)
{
    if (!wakeEvent_) return;
    {
        std::lock_guard<std::mutex> guard(commandLock_);
        commands_.push_back(command);
    }
    SetEvent(wakeEvent_);
}

void RdpSession::AbortConnect(bool cut)
{
    std::lock_guard<std::mutex> guard(contextLock_);
    if (context_) freerdp_abort_connect(context_->common.context.instance);
    if (!cut) return;
    // Reads during the connect sequence block until the peer answers (a host that accepted the
    // connection and then stays silent never does); a shut socket ends them at once.
    hooks::CutSockets(&watcher_);
}

void RdpSession::Disconnect()
{
    if (!context_ || state_ == SessionState::Idle) return;
    localRequest_ = true;
    // A connected session ends through its loop, with a proper goodbye to the server.
    AbortConnect(state_ == SessionState::Connecting);
    Post(QuitCommand{});
}

void RdpSession::CancelReconnect()
{
    if (!reconnecting_) return;
    cancelReconnect_ = true;
    AbortConnect(true);
    if (wakeEvent_) SetEvent(wakeEvent_);
}

void RdpSession::ReconnectNow()
{
    reconnectNow_ = true;
    if (wakeEvent_) SetEvent(wakeEvent_);
}

void RdpSession::SetReconnectSize(uint32_t width, uint32_t height)
{
    if (DesktopSizeAcceptable(width, height)) reconnectSize_ = uint64_t(width) << 32 | height;
}

void RdpSession::Stop()
{
    silent_ = true;
    prompts_.Cancel();  // a question still open is answered Cancel
    if (thread_.joinable()) {
        localRequest_ = true;
        AbortConnect(state_ == SessionState::Connecting);
        Post(QuitCommand{});
        // A connected session says goodbye in its loop; whatever still blocks after the grace
        // time (an abort the library cleared as it started, a server that stopped reading) is
        // cut off, so that closing a window never waits on the network.
        bool ended;
        {
            std::unique_lock<std::mutex> lock(runLock_);
            ended = runEnded_.wait_for(lock, kStopGrace, [this] { return !running_; });
        }
        if (!ended) AbortConnect(true);
        thread_.join();
    }
    hooks::ForgetSockets(&watcher_);
    if (context_) {
        freerdp_client_context_free(&context_->common.context);
        context_ = nullptr;
    }
    keptPassword_.wipe();
    keptCookie_.wipe();
    if (wakeEvent_) {
        CloseHandle(wakeEvent_);
        wakeEvent_ = nullptr;
    }
    std::lock_guard<std::mutex> guard(commandLock_);
    commands_.clear();
}

bool RdpSession::UpdateLayout(const MonitorLayout& layout)
{
    if (state_ != SessionState::Connected || !display_.Ready()) return false;
    Post(LayoutCommand{layout});
    return true;
}

void RdpSession::SendKey(uint16_t scancode, bool down)
{
    if (state_ != SessionState::Connected) return;
    Post(KeyCommand{scancode, down});
}

void RdpSession::SendFocusIn(uint32_t lockFlags)
{
    if (state_ != SessionState::Connected) return;
    Post(FocusInCommand{uint16_t(lockFlags)});
}

void RdpSession::SetClipboardShared(bool shared)
{
    if (clipboard_) clipboard_->SetShared(shared);
}

uint16_t RdpSession::ScancodeForVirtualKey(uint32_t vk) const
{
    return ScancodeFromVirtualKey(vk);
}

void RdpSession::SendMouse(uint16_t flags, int x, int y)
{
    if (state_ != SessionState::Connected) return;
    Post(MouseCommand{flags, uint16_t(std::clamp(x, 0, 0xFFFF)), uint16_t(std::clamp(y, 0, 0xFFFF))});
}

void RdpSession::SendExtendedMouse(uint16_t flags, int x, int y)
{
    if (state_ != SessionState::Connected) return;
    Post(ExtendedMouseCommand{flags, uint16_t(std::clamp(x, 0, 0xFFFF)), uint16_t(std::clamp(y, 0, 0xFFFF))});
}

CertificateAnswer RdpSession::AskUser(const CertificateInfo& info)
{
    // The prompt is copied: the session may be gone by the time the user answers. A stop while
    // the question is open, or a prompt that raises, answers Cancel.
    const std::optional<CertificateAnswer> answer = prompts_.Run<CertificateAnswer>(
        [info, prompt = prompt_] { return prompt ? prompt(info) : CertificateAnswer::Cancel; });
    return answer.value_or(CertificateAnswer::Cancel);
}

}  // namespace qm::rdp
