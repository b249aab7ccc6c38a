// The control's fixed tables: disconnect reasons from FreeRDP's outcomes, and key scancodes.
#include <freerdp/client/disp.h>
#include <freerdp/error.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpcert.h"
#include "platform/rdp/rdpdisp.h"
#include "platform/rdp/rdpkeys.h"
#include "platform/rdp/rdpquality.h"
#include "platform/rdp/rdpreasons.h"
#include "platform/rdp/rdpreconnect.h"
#include "platform/rdp/rdpsession.h"

using qm::rdp::DisconnectReasonFor;
using qm::rdp::SessionOutcome;

namespace {

// One expected mapping from an ended session to its disconnect code. The name goes into the
// failure text only, so a failing row can be told from its neighbours in the shared loop.
struct ReasonCase {
    const char* name;
    SessionOutcome outcome;
    int32_t reason;
};

// Outcome of a session that had come up and then ended. With both codes at 0 it stands for a
// connection that dropped without anyone recording why.
SessionOutcome Up(uint32_t errorInfo, uint32_t lastError = 0)
{
    SessionOutcome o;
    o.wasConnected = true;
    o.tlsHandshakes = 1;
    o.errorInfo = errorInfo;
    o.lastError = lastError;
    return o;
}

// Outcome of an attempt that never became a session: wasConnected keeps its default, and that is
// what sets these rows apart from the ones built by Up.
SessionOutcome Connecting(uint32_t lastError, int handshakes)
{
    SessionOutcome o;
    o.lastError = lastError;
    o.tlsHandshakes = handshakes;
    return o;
}

TEST(RdpTables, DisconnectReasons)
{
    // Without the flag this equals the "dropped without any error" row and would give 2308, so the
    // row shows that localRequest alone turns it into 1.
    SessionOutcome local = Up(0);
    local.localRequest = true;
    // This outcome, secondLogon and refusedHost share one error code and one handshake. Only their
    // flags differ, so 2311, 2055 and 2310 can't be told apart from the library's error alone.
    SessionOutcome refusedCert = Connecting(FREERDP_ERROR_TLS_CONNECT_FAILED, 1);
    refusedCert.certificateRefused = true;
    SessionOutcome secondLogon = Connecting(FREERDP_ERROR_TLS_CONNECT_FAILED, 1);
    secondLogon.secondLogonRefused = true;
    // Same error and handshake count as the "nla required" row. Having offered NLA changes the
    // meaning of the failed negotiation, from 2825 to 2310.
    SessionOutcome standardSecurityOnly = Connecting(FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, 0);
    standardSecurityOnly.nlaOffered = true;
    // Differs from "refused at connect" by the flag only: 264 instead of 516.
    SessionOutcome timedOut = Connecting(FREERDP_ERROR_CONNECT_FAILED, 0);
    timedOut.timedOut = true;
    SessionOutcome refusedHost = Connecting(FREERDP_ERROR_TLS_CONNECT_FAILED, 1);
    refusedHost.securityRefused = true;
    // For a session that was up, the server's errorInfo picks 2 (the user's own act) or 3 (ended
    // from the server's side). With no errorInfo the end counts as a lost connection, 2308,
    // whether or not lastError was set.
    const ReasonCase cases[] = {
        {"local disconnect", local, 1},
        {"user disconnected on the server", Up(ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER), 2},
        {"user signed out inside the desktop", Up(ERRINFO_LOGOFF_BY_USER), 2},
        {"administrator logoff", Up(ERRINFO_RPC_INITIATED_LOGOFF), 3},
        {"administrator disconnect", Up(ERRINFO_RPC_INITIATED_DISCONNECT), 3},
        {"idle timeout", Up(ERRINFO_IDLE_TIMEOUT), 3},
        {"dropped connection", Up(0, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED), 2308},
        {"dropped without any error", Up(0), 2308},
        {"certificate refused", refusedCert, 2311},
        {"second log-on stopped", secondLogon, 2055},
        {"logon failure", Connecting(FREERDP_ERROR_CONNECT_LOGON_FAILURE, 1), 2055},
        {"wrong password", Connecting(FREERDP_ERROR_CONNECT_WRONG_PASSWORD, 1), 2055},
        {"dns", Connecting(FREERDP_ERROR_DNS_NAME_NOT_FOUND, 0), 260},
        {"nla required", Connecting(FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, 0), 2825},
        {"neither tls nor nla on the server", standardSecurityOnly, 2310},
        {"redirected elsewhere, or NLA host without NLA", refusedHost, 2310},
        {"timed out", timedOut, 264},
        {"nothing listening", Connecting(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0), 516},
        {"refused at connect", Connecting(FREERDP_ERROR_CONNECT_FAILED, 0), 516},
        {"unclassified", Connecting(FREERDP_ERROR_POST_CONNECT_FAILED, 1), 1032},
    };
    for (const ReasonCase& c : cases) EXPECT_EQ(DisconnectReasonFor(c.outcome), c.reason) << c.name;
}

// Which ends of a session are taken up again: only a lost connection of a session that was up.
TEST(RdpTables, ReconnectOnlyAfterALostConnection)
{
    // Carries the same transport failure as the first row below, which does reconnect, so
    // localRequest has to win over the error code.
    SessionOutcome local = Up(0, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED);
    local.localRequest = true;
    // The numbers in brackets are the disconnect reasons the rows belong to. The first-connect
    // rows use the transport error with 0 and with 1 handshake: a finished TLS handshake does not
    // yet make a session that was up.
    const struct {
        const char* name;
        SessionOutcome outcome;
        bool reconnect;
    } cases[] = {
        {"socket destroyed under the session", Up(0, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED), true},
        {"read failed without an error recorded", Up(0), true},
        {"we ended it", local, false},
        {"user signed out inside the desktop (2)", Up(ERRINFO_LOGOFF_BY_USER), false},
        {"user disconnected inside the desktop (2)", Up(ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER), false},
        {"administrator logoff (3)", Up(ERRINFO_RPC_INITIATED_LOGOFF), false},
        {"administrator disconnect (3)", Up(ERRINFO_RPC_INITIATED_DISCONNECT), false},
        {"idle limit (3)", Up(ERRINFO_IDLE_TIMEOUT), false},
        {"logon time limit (3)", Up(ERRINFO_LOGON_TIMEOUT), false},
        {"taken over by another connection (3)", Up(ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION), false},
        {"server denied (3)", Up(ERRINFO_SERVER_DENIED_CONNECTION), false},
        {"first connect: nothing listening", Connecting(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0), false},
        {"first connect: dropped after the handshake", Connecting(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 1),
         false},
        {"first connect: log-on refused", Connecting(FREERDP_ERROR_CONNECT_LOGON_FAILURE, 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::rdp::LossCallsForReconnect(c.outcome), c.reconnect) << c.name;
}

TEST(RdpTables, ReconnectPausesAndWhatEndsIt)
{
    // Attempts count from 1. The first goes out at once, the second waits 1000 ms, and each
    // further pause doubles up to the cap: the sixth would be 16000 ms and is cut to 10000.
    const qm::rdp::ReconnectPolicy policy;
    EXPECT_EQ(policy.maxAttempts, 20);
    const int pauses[] = {0, 1000, 2000, 4000, 8000, 10000, 10000};
    for (int attempt = 1; attempt <= 7; ++attempt)
        EXPECT_EQ(qm::rdp::ReconnectPauseMs(policy, attempt), pauses[attempt - 1]) << "attempt " << attempt;
    // The last allowed attempt still waits only the cap. Doubling without a cap would have reached
    // 1000 * 2^18 ms by then, about three days.
    EXPECT_EQ(qm::rdp::ReconnectPauseMs(policy, 20), 10000);
    // Lowering the cap shrinks the early pauses too: attempt 2 waits a tenth of the longest pause
    // under either policy, 1000 of 10000 ms or 10 of 100 ms.
    qm::rdp::ReconnectPolicy shortened;
    shortened.longestPauseMs = 100;
    EXPECT_EQ(qm::rdp::ReconnectPauseMs(shortened, 2), 10);
    EXPECT_EQ(qm::rdp::ReconnectPauseMs(shortened, 20), 100);

    // A refused log-on or certificate ends the whole run of attempts, however many are left; the
    // network failures in the loop below let it go on.
    EXPECT_TRUE(qm::rdp::AttemptEndsReconnect(qm::rdp::reason::LogonFailed));
    EXPECT_TRUE(qm::rdp::AttemptEndsReconnect(qm::rdp::reason::CertificateRefused));
    for (int32_t goOn :
         {qm::rdp::reason::SocketConnectFailed, qm::rdp::reason::ConnectionTimedOut,
          qm::rdp::reason::SocketClosed, qm::rdp::reason::DnsLookupFailed, qm::rdp::reason::InternalError})
        EXPECT_FALSE(qm::rdp::AttemptEndsReconnect(goOn)) << goOn;
}

TEST(RdpTables, Scancodes)
{
    using namespace qm::rdp;
    // In the plain rows the evdev number equals the scancode (30 is 0x1E), but the extended keys
    // need a real mapping. Keypad Enter shares 0x1C with Return and differs by kExtendedKey only,
    // so losing the flag would send the wrong key. An unknown code gives 0.
    struct {
        uint32_t evdev;
        uint16_t scancode;
    } keys[] = {
        {1, 0x01},                   // Escape
        {30, 0x1E},                  // A
        {28, 0x1C},                  // Return
        {74, 0x4A},                  // keypad minus
        {87, 0x57},                  // F11
        {96, 0x1C | kExtendedKey},   // keypad Enter
        {100, 0x38 | kExtendedKey},  // AltGr
        {111, 0x53 | kExtendedKey},  // Delete
        {103, 0x48 | kExtendedKey},  // Up
        {125, 0x5B | kExtendedKey},  // left Windows key
        {240, 0},                    // unknown
    };
    for (const auto& k : keys) EXPECT_EQ(ScancodeFromEvdev(k.evdev), k.scancode) << k.evdev;
    // X11 keycodes on an evdev server lie 8 above the evdev code: 38 - 8 = 30, the "A" row above.
    EXPECT_EQ(ScancodeFromX11Keycode(38), 0x1E);   // X11 "a" on an evdev server
    // Virtual key 109 is the keypad minus and 122 is F11, so these two must agree with evdev 74
    // and 87 above.
    EXPECT_EQ(ScancodeFromVirtualKey(109), 0x4A);  // the Ctrl+Alt+Del hot key
    EXPECT_EQ(ScancodeFromVirtualKey(122), 0x57);  // the full-screen hot key
}

}  // namespace

// Names in a presented certificate are the certificate maker's text: shown plain, without
// control or format characters, and cut to a sane length.
TEST(RdpTables, DesktopSizes)
{
    using qm::rdp::DesktopSizeAcceptable;
    // Each side must lie in 1 to 8192, both ends included. The last two rows have an area of
    // exactly 2^32, which wraps to 0 in 32 bits, so a check of the product alone would let them
    // through. 0xFFFFFFFF would pass an upper limit if it were read as a signed -1.
    const struct {
        uint32_t w, h;
        bool ok;
    } cases[] = {{1024, 768, true},     {1, 1, true},          {8192, 8192, true}, {8193, 600, false},
                 {800, 8193, false},    {0, 768, false},       {1024, 0, false},   {0xFFFFFFFF, 1, false},
                 {65536, 65536, false}, {0x80000000, 2, false}};
    for (const auto& c : cases) EXPECT_EQ(DesktopSizeAcceptable(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(RdpTables, CertificateFieldsAsShown)
{
    using qm::rdp::ShownCertificateField;
    // Only the offending characters go, not what follows them: the escape sequence loses its ESC
    // but keeps "[2J". Markup passes unchanged, so whoever shows the field must use plain text. A
    // long value keeps 128 characters and gains an ellipsis, 129 in all.
    const struct {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"plain", QStringLiteral("host.example"), QStringLiteral("host.example")},
        {"markup stays literal", QStringLiteral("<b>x</b>"), QStringLiteral("<b>x</b>")},
        {"controls", QStringLiteral("a\nb\rc\td\x1b[2Je"), QStringLiteral("abcd[2Je")},
        {"reordering marks", QString::fromUtf8("evil\u202Eexe.pdf\u200Bz\u2028y"),
         QStringLiteral("evilexe.pdfzy")},
        {"long", QString(300, u'x'), QString(128, u'x') + QChar(0x2026)},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownCertificateField(c.in), c.out) << c.name;
}

TEST(RdpTables, CertificateQuestionIsPlainText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opening tags only: a slash in the value would start a new field in openssl's -subj syntax.
    const QString markup = QStringLiteral("<h1><u>Bank<br><br><br><br><br>");
    QProcess openssl;
    // -nodes keeps openssl from asking for a passphrase, which would stall the run, and -utf8
    // makes it read the U+202E in the organisation name as one character.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("1"), QStringLiteral("-utf8"), QStringLiteral("-subj"),
                   QStringLiteral("/O=Corp\u202Egpj.exe/CN=") + markup, QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"),
                   dir.filePath(QStringLiteral("c.pem"))});
    // Also false when openssl could not be started at all, so the exit code below is read only
    // after a real run.
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QFile pem(dir.filePath(QStringLiteral("c.pem")));
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const qm::rdp::CertificateCheck check =
        qm::rdp::CheckServerCertificate(pem.readAll(), QStringLiteral("desk.example"), 3389);
    // The certificate is self-signed, so nothing vouches for it, and its issuer equals its
    // subject. That is why the reordering mark put into the subject can be looked for in the
    // issuer.
    EXPECT_FALSE(check.verified);
    EXPECT_TRUE(check.info.subject.contains(markup)) << check.info.subject.toStdString();
    EXPECT_FALSE(check.info.issuer.contains(QChar(0x202E)));

    bool looked = false;
    // AskAboutCertificate blocks in the box's own event loop, so the inspection has to be queued
    // before the call and runs inside it. A failed ASSERT leaves only this lambda; looked tells
    // the test body whether the box was found.
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        looked = true;
        bool fingerprintShown = false;
        // The box spreads its text over several labels: any that carries the markup must be plain
        // text, and the fingerprint may stand in whichever one.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().contains(QStringLiteral("<h1"))) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
            fingerprintShown |= label->text().contains(check.info.fingerprint);
        }
        EXPECT_TRUE(fingerprintShown);
        // Closes the box so that the blocked call returns; dismissing it must count as Cancel.
        box->reject();
    });
    EXPECT_EQ(qm::TMsRdpClient::AskAboutCertificate(nullptr, check.info), qm::rdp::CertificateAnswer::Cancel);
    EXPECT_TRUE(looked);
}

// A host whose trusted certificate was replaced: a warning of its own, not the first visit's
// question, that names both fingerprints and says no unless the user picks otherwise.
TEST(RdpTables, ChangedCertificateWarningDefaultsToNo)
{
    qm::rdp::CertificateInfo info;
    info.host = QStringLiteral("127.0.4.71");
    info.port = 3389;
    info.subject = QStringLiteral("desk");
    info.issuer = QStringLiteral("desk");
    // 32 pairs joined by colons. The two fingerprints have no pair in common, so finding one in
    // the text can't pass for finding the other.
    info.fingerprint = QStringLiteral("AA:").repeated(31) + QStringLiteral("AA");
    info.pinnedFingerprint = QStringLiteral("BB:").repeated(31) + QStringLiteral("BB");
    info.problem = QStringLiteral("self-signed certificate");
    for (const bool pressEnter : {false, true}) {
        bool looked = false;
        QTimer::singleShot(100, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            looked = true;
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_TRUE(box->text().contains(info.fingerprint));
            EXPECT_TRUE(box->text().contains(info.pinnedFingerprint));
            // That phrase would mean the box used the wording for an unknown host, hiding that a
            // trusted certificate has changed.
            EXPECT_FALSE(box->text().contains(QStringLiteral("cannot be verified")));
            ASSERT_NE(box->defaultButton(), nullptr);
            EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Do not connect"));
            // Enter takes the default, Escape the way out: both are no.
            QTest::keyClick(box, pressEnter ? Qt::Key_Return : Qt::Key_Escape);
        });
        EXPECT_EQ(qm::TMsRdpClient::AskAboutCertificate(nullptr, info), qm::rdp::CertificateAnswer::Cancel);
        EXPECT_TRUE(looked);
    }
}

// A resize while the display-control channel closes: the channel's context goes as soon as
// Detach has returned, so a layout being sent on the session thread must be done by then (run
// under ASan: a layout sent into a freed context shows as a use after free).
TEST(RdpTables, DisplayControlSendWhileTheChannelCloses)
{
    // Shared by both threads for all rounds; only the contexts attached to it come and go.
    qm::rdp::DisplayControl display;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Stands in for the session thread. It keeps sending whether or not a context is attached, and
    // counts only the sends that report success.
    std::thread session([&] {
        qm::rdp::MonitorLayout layout;
        layout.width = 1280;
        layout.height = 720;
        while (!stop) {
            if (display.Send(layout)) ++sent;
            // A session sends a layout now and then, not back to back: a loop that took the lock
            // again at once would keep Detach waiting for as long as the machine is busy.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Each round is one life of the channel. The sender's cycle is about 50 us of pause and 200 us
    // of write, so a Detach after 300 us is likely to meet a write under way, and many rounds make
    // it likelier still.
    for (int round = 0; round < 300; ++round) {
        auto* context = new DispClientContext{};
        // The slow write holds the window open, and reading c->custom after the sleep touches the
        // context at the very end of the send, where a context freed too early shows up. The
        // lambda captures nothing because it has to convert to a C function pointer.
        context->SendMonitorLayout = [](DispClientContext* c, UINT32,
                                        DISPLAY_CONTROL_MONITOR_LAYOUT*) -> UINT {
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the channel's write
            return c->custom ? CHANNEL_RC_OK : ERROR_INVALID_DATA;
        };
        display.Attach(context);
        // Plays the server's announcement of its limits. The callback is null in a fresh context,
        // so this can only follow Attach, which has to install it.
        context->DisplayControlCaps(context, 1, 8192, 8192);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        display.Detach();
        delete context;  // the channel frees its context once it has announced the close
    }
    // Must precede the join, since the session thread leaves its loop on this flag alone.
    stop = true;
    session.join();
    // Without one successful send the rounds would have raced nothing, and the test would pass
    // without proving anything.
    EXPECT_GT(sent.load(), 0);
}

// The connection bar's quality: how many of the four bars light up, and the tooltip's figures.
TEST(RdpTables, ConnectionQualityBarsAndFigures)
{
    // Bandwidth is in kbit/s, and 0 means not measured: that figure is left out of the text and
    // does not lower the bars. The weaker figure decides, so 5 ms with 800 kbit/s gets 1 bar. From
    // the rows, 800 stays in kbit/s while 3000 reads as 3.0 Mbit/s, and the round trip shown is
    // the average (35), not the base (30).
    struct Row {
        const char* name;
        qm::rdp::NetworkQuality q;  // average round trip, base round trip, bandwidth
        int bars;
        const char* text;
    } rows[] = {
        {"nothing measured", {0, 0, 0}, 0, "Connection quality: not measured yet"},
        {"local network", {1, 1, 95000}, 4, "Connection quality: round trip 1 ms, bandwidth 95.0 Mbit/s"},
        {"broadband", {35, 30, 50000}, 3, "Connection quality: round trip 35 ms, bandwidth 50.0 Mbit/s"},
        {"far away", {120, 100, 0}, 2, "Connection quality: round trip 120 ms"},
        {"satellite", {600, 550, 8000}, 1, "Connection quality: round trip 600 ms, bandwidth 8.0 Mbit/s"},
        {"short but narrow", {5, 5, 800}, 1, "Connection quality: round trip 5 ms, bandwidth 800 kbit/s"},
        {"bandwidth alone", {0, 0, 3000}, 2, "Connection quality: bandwidth 3.0 Mbit/s"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qm::rdp::QualityBars(r.q), r.bars) << r.name;
        EXPECT_EQ(qm::rdp::QualityText(r.q).toStdString(), r.text) << r.name;
    }
}
