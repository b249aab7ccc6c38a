// Local devices in a real xrdp session (a real X session behind TLS): a user folder as a drive of
// its own both ways, byte-exact, and nothing else of the home folder (no keys, no configuration);
// the exchange folder reached by the host through its own share and found by "XPORT"; the local
// CUPS printers (a private CUPS server with a file-backed test printer) and the shares in the
// device announce; the local keyboard layout in the session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <mutex>

#include "platform/desktopservices.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpdrives.h"
#include "platform/rdp/rdpdrorder.h"
#include "platform/rdp/rdpkeyboard.h"
#include "rdp_testserver.h"
#include "rdp_xrdp_connect.h"
#include "session/exchange_folder.h"
#include "session/main_u.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using qm::TMsRdpClient;

namespace {

// Serves both as the CUPS queue name and as the name expected in the device announce. It goes into
// shell commands unquoted, so it must not contain spaces or shell characters.
const QString kPrinter = QStringLiteral("qm-test-printer");

// A private CUPS server on a socket of its own, with one file-backed printer as the default.
class PrivateCups {
public:
    // Writes the configuration, starts cupsd, waits for its socket and creates the default
    // printer. The environment is pointed at the server last, after lpstat has confirmed the
    // printer, so a failed start leaves CUPS_SERVER as it was.
    bool Start(QString* error)
    {
        const QString d = dir_.path();
        for (const char* sub : {"spool", "cache", "state", "log", "ppd"})
            QDir(d).mkpath(QString::fromLatin1(sub));
        QFile files(d + QStringLiteral("/cups-files.conf"));
        QFile conf(d + QStringLiteral("/cupsd.conf"));
        if (!files.open(QIODevice::WriteOnly) || !conf.open(QIODevice::WriteOnly)) return false;
        // FileDevice must be on for cupsd to accept the file: device that lpadmin sets below.
        files.write(
            QStringLiteral("FileDevice Yes\nServerRoot %1\nRequestRoot %1/spool\nCacheDir %1/cache\n"
                           "StateDir %1/state\nAccessLog %1/log/access_log\nErrorLog %1/log/error_log\n"
                           "PageLog %1/log/page_log\nUser lp\nGroup lp\n")
                .arg(d)
                .toUtf8());
        // Closing both files flushes them, so that cupsd reads complete configurations.
        files.close();
        conf.write(QStringLiteral("Listen %1/cups.sock\nLogLevel warn\nWebInterface No\n"
                                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                  "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n")
                       .arg(d)
                       .toUtf8());
        conf.close();
        QString out;
        // QTemporaryDir creates its folder for the owner alone. Once it belongs to lp, mode 755
        // lets other users still reach the socket inside. Changing the owner needs root.
        if (qmtest::runCommand(QStringLiteral("chown -R lp:lp '%1' && chmod 755 '%1'").arg(d), &out) != 0) {
            *error = out;
            return false;
        }
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // With -f cupsd stays in the foreground, so process_ remains the server itself: its state
        // tells whether cupsd still runs, and terminate() reaches it.
        process_.start(QStringLiteral("cupsd"), {QStringLiteral("-f"), QStringLiteral("-c"), conf.fileName(),
                                                 QStringLiteral("-s"), files.fileName()});
        socket_ = d + QStringLiteral("/cups.sock");
        // The wait also ends when cupsd exits, so a bad start is reported at once and not after 15
        // seconds. The second check tells the two endings apart.
        if (!qm::WaitUntil([&] { return QFile::exists(socket_) || process_.state() == QProcess::NotRunning; },
                           15000) ||
            !QFile::exists(socket_)) {
            *error = QString::fromUtf8(process_.readAll());
            return false;
        }
        // A variable assignment in front of a shell command applies to that command alone, so each
        // of the three below gets the prefix again.
        const QString env = QStringLiteral("CUPS_SERVER='%1' ").arg(socket_);
        if (qmtest::runCommand(
                env + QStringLiteral("lpadmin -p %1 -E -v file:///dev/null -m raw 2>&1 && ").arg(kPrinter) +
                    env + QStringLiteral("lpadmin -d %1 && ").arg(kPrinter) + env +
                    QStringLiteral("lpstat -d"),
                &out) != 0 ||
            !out.contains(kPrinter)) {
            *error = out;
            return false;
        }
        qputenv("CUPS_SERVER", socket_.toUtf8());
        // A second copy of the address, from which a test that points CUPS_SERVER elsewhere can
        // restore it.
        qputenv("QM_TEST_CUPS_SERVER", socket_.toUtf8());
        return true;
    }
    ~PrivateCups()
    {
        qunsetenv("CUPS_SERVER");
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(10000);
        }
    }

private:
    // Declared before process_ and so destroyed after it: the folder is removed once the server
    // using it has gone.
    QTemporaryDir dir_;
    QProcess process_;
    QString socket_;
};

// What the client announced on the device channel (seen on the session's thread).
std::mutex gAnnounceLock;
QByteArray gAnnounce;
void Observe(const uint8_t* data, size_t length)
{
    // Client device list announce: component "rD", packet "DA".
    if (length >= 8 && data[0] == 0x72 && data[1] == 0x44 && data[2] == 0x41 && data[3] == 0x44) {
        std::lock_guard<std::mutex> guard(gAnnounceLock);
        gAnnounce = QByteArray(reinterpret_cast<const char*>(data), qsizetype(length));
    }
}
QByteArray LastAnnounce()
{
    std::lock_guard<std::mutex> guard(gAnnounceLock);
    return gAnnounce;
}
// Before a connect of the test's own, so that an earlier one's announce is not taken for it.
void ForgetAnnounce()
{
    std::lock_guard<std::mutex> guard(gAnnounceLock);
    gAnnounce.clear();
}

struct AnnouncedDevice {
    uint32_t type = 0;
    QString dosName;
    QString fullName;  // a drive's name as the host shows it
    QString printerName;
    uint32_t printerFlags = 0;
};

// Reads a little-endian 32-bit value: bytes 04 00 00 00 give 4. The step through uint8_t stops a
// signed char from spreading its sign bit. The caller must make sure that four bytes are there.
uint32_t U32(const QByteArray& b, qsizetype at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

std::vector<AnnouncedDevice> ParseAnnounce(const QByteArray& b)
{
    std::vector<AnnouncedDevice> devices;
    if (b.size() < 8) return devices;
    const uint32_t count = U32(b, 4);
    qsizetype at = 8;
    for (uint32_t i = 0; i < count && at + 20 <= b.size(); ++i) {
        AnnouncedDevice d;
        d.type = U32(b, at);
        d.dosName = QString::fromLatin1(b.mid(at + 8, 8).constData());
        const uint32_t dataLength = U32(b, at + 16);
        const QByteArray data = b.mid(at + 20, dataLength);
        if (d.type == 8) d.fullName = QString::fromLatin1(data.constData());
        if (d.type == 4 && data.size() >= 24) {  // a printer: flags, code page, four lengths, names
            d.printerFlags = U32(data, 0);
            const uint32_t pnp = U32(data, 8), driver = U32(data, 12), print = U32(data, 16);
            const QByteArray name = data.mid(24 + pnp + driver, print);
            d.printerName =
                QString::fromUtf16(reinterpret_cast<const char16_t*>(name.constData()), name.size() / 2);
            d.printerName.truncate(d.printerName.indexOf(QChar(0)) < 0 ? d.printerName.size()
                                                                       : d.printerName.indexOf(QChar(0)));
        }
        devices.push_back(d);
        at += 20 + dataLength;
    }
    return devices;
}

// Lower-case hex, the form sha256sum prints, so that the two can be compared directly.
QByteArray Sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

class XrdpDevices : public qmtest::RdpServerSuite {
protected:
    static void SetUpTestSuite()
    {
        cups_ = new PrivateCups;
        QString error;
        ASSERT_TRUE(cups_->Start(&error)) << error.toStdString();
        qm::rdp::SetRdpdrOutgoingObserverForTests(Observe);
        StartSuiteServer(qmtest::XrdpServerArgs(QStringLiteral("127.0.4.30")));
    }
    static void TearDownTestSuite()
    {
        RdpServerSuite::TearDownTestSuite();
        qm::rdp::SetRdpdrOutgoingObserverForTests(nullptr);
        delete cups_;
        cups_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr); }

    // Connected as the session window connects: every device offered, the exchange folder (made
    // in the home folder of the moment) among them.
    std::unique_ptr<TMsRdpClient> Connect()
    {
        QString error;
        EXPECT_TRUE(qm::EnsureExchangeFolder(qm::ExchangeFolderPath(), &error)) << error.toStdString();
        auto c = qmtest::XrdpControl(*server_);
        c->AdvancedSettings.RedirectDrives = true;
        c->AdvancedSettings.ExchangeFolder = qm::ExchangeFolderPath();
        c->AdvancedSettings.RedirectPrinters = true;
        c->AdvancedSettings.RedirectPorts = true;
        c->show();
        // The session window in use, as after a click on it: the local clipboard is shared now.
        c->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(c.get(), 10000));
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
        c->Connect();
        qm::WaitUntil([&] { return !connected.isEmpty() || !ended.isEmpty(); }, 30000);
        if (connected.isEmpty() && !ended.isEmpty()) {
            // xrdp sometimes drops a connection made right after the previous one ended (seen
            // once in several runs, under load): one more try, and the reason is kept in the log.
            qWarning("xrdp ended the connection before it was up (reason %d); trying once more",
                     ended.first().first().toInt());
            QTest::qWait(1000);
            c->AdvancedSettings.ClearTextPassword = server_->password();  // Connect handed it on
            c->Connect();
        }
        EXPECT_TRUE(qm::WaitUntil([&] { return !connected.isEmpty(); }, 30000));
        return c;
    }

    // Runs a shell script as the remote session's user (in its home), as a program of the
    // remote desktop would; returns its exit status. The event loop runs meanwhile: the session
    // may need the main thread to answer (the clipboard).
    static int Remote(const QString& script, QString* output = nullptr, int timeoutMs = 30000)
    {
        const QByteArray b64 = script.toUtf8().toBase64();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("echo %1 | base64 -d | runuser -u '%2' -- sh -c 'cd && sh'")
                                       .arg(QString::fromLatin1(b64), server_->user())});
        const bool done = qm::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, timeoutMs, 20);
        if (!done) {
            p.kill();
            p.waitForFinished(5000);
        }
        if (output) *output = QString::fromUtf8(p.readAll());
        return done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    // The session's X display (":10"), from its X server's command line.
    static QString RemoteDisplay()
    {
        QString out;
        qm::WaitUntil(
            [&] {
                Remote(QStringLiteral("ps -o args= -u \"$(id -u)\" | sed -n 's/^[^ ]*Xorg "
                                      "\\(:[0-9]*\\).*/\\1/p' | head -n1"),
                       &out);
                return !out.trimmed().isEmpty();
            },
            20000, 250);
        return out.trimmed();
    }
    // A share's folder in the session: xrdp names it by the first 8 letters of the share's name.
    static QString XrdpFolder(const QString& share)
    {
        return QStringLiteral("thinclient_drives/") + share.left(8);
    }
    // Waits until the session sees the drive `name` (the exchange folder's share by default).
    static bool WaitForDrive(QString* listing,
                             const QString& name = QString::fromLatin1(qm::rdp::kExchangeShare))
    {
        return qm::WaitUntil(
            [&] {
                return Remote(
                           QStringLiteral("ls '%1/' 2>&1 || { ls -la thinclient_drives; mount | grep "
                                          "thinclient; tail -n 30 .local/share/xrdp/*chansrv*.log; exit 1; }")
                               .arg(XrdpFolder(name)),
                           listing) == 0;
            },
            30000, 250);
    }

    static inline PrivateCups* cups_ = nullptr;
};

TEST_F(XrdpDevices, AUserFolderBothWaysAndExportsThroughTheExchangeShare)
{
    tmaintest::PrivateHome home;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    QDir h(home.path());
    for (const char* d : {"Dokumente", ".ssh", ".config", ".local/share/applications"})
        ASSERT_TRUE(h.mkpath(d));
    const auto put = [&](const QString& name, const QByteArray& data) {
        QFile f(home.path() + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    put(QStringLiteral(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    put(QStringLiteral(".ssh/id_test"), "private key of the test\n");
    put(QStringLiteral("at-home.txt"), "the home folder itself\n");
    QByteArray local(200 * 1024 + 17, '\0');
    for (int i = 0; i < local.size(); ++i) local[i] = char((i * 7919) >> 3);
    put(QStringLiteral("Dokumente/from-local.bin"), local);
    const QString exchange = qm::ExchangeFolderPath();

    auto c = Connect();
    qputenv("XDG_CONFIG_HOME", oldConfig);
    if (oldConfig.isNull()) qunsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(c->Connected(), 1);
    QString out;
    ASSERT_TRUE(WaitForDrive(&out, QStringLiteral("Dokumente"))) << out.toStdString();

    // A local file read by the remote session, byte-exact.
    ASSERT_EQ(Remote(QStringLiteral("sha256sum < thinclient_drives/Dokument/from-local.bin"), &out), 0)
        << out.toStdString();
    EXPECT_EQ(out.section(QLatin1Char(' '), 0, 0).trimmed().toLatin1(), Sha256(local));

    // A file the remote session writes appears locally, byte-exact.
    ASSERT_EQ(Remote(QStringLiteral("head -c 300007 /dev/urandom > /tmp/qm-remote.$$ && "
                                    "cp /tmp/qm-remote.$$ thinclient_drives/Dokument/from-remote.bin && "
                                    "sha256sum < /tmp/qm-remote.$$; rm -f /tmp/qm-remote.$$"),
                     &out),
              0)
        << out.toStdString();
    const QByteArray remoteHash = out.section(QLatin1Char(' '), 0, 0).trimmed().toLatin1();
    QFile written(home.path() + QStringLiteral("/Dokumente/from-remote.bin"));
    ASSERT_TRUE(qm::WaitUntil([&] { return written.exists() && written.size() == 300007; }, 10000));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(Sha256(written.readAll()), remoteHash);

    // The session sees the user folder and the exchange share, nothing else of the home folder:
    // no key, no configuration, no file of the home folder itself, wherever it looks.
    ASSERT_EQ(Remote(QStringLiteral("ls thinclient_drives"), &out), 0) << out.toStdString();
    EXPECT_EQ(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              QStringList({QStringLiteral("Dokument"), QStringLiteral("Quillmer")}));
    // Not one of the shares holds the key, at its top or one folder down.
    EXPECT_NE(
        Remote(QStringLiteral("for f in thinclient_drives/*/.ssh/id_test thinclient_drives/*/*/.ssh/id_test; "
                              "do cat \"$f\" && exit 0; done; exit 1"),
               &out),
        0)
        << out.toStdString();
    EXPECT_NE(Remote(QStringLiteral("ls thinclient_drives/*/.config"), &out), 0) << out.toStdString();
    ASSERT_EQ(Remote(QStringLiteral("find thinclient_drives/ -maxdepth 6 2>/dev/null; "
                                    "grep -rs 'private key\\|home folder itself' thinclient_drives/; true"),
                     &out),
              0);
    EXPECT_FALSE(out.contains(QStringLiteral("id_test"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral(".config"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("at-home"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("private key"))) << out.toStdString();

    // The exchange folder as the data server is told it, and a document the host puts there.
    const QString hostPath = qm::rdp::LocalDrives::ExchangeHostPath();
    ASSERT_TRUE(hostPath.startsWith(QStringLiteral("\\\\tsclient\\"))) << hostPath.toStdString();
    const QStringList below = hostPath.mid(QStringLiteral("\\\\tsclient\\").size()).split(QLatin1Char('\\'));
    ASSERT_EQ(below.size(), 2);  // the share's name, and nothing after its final backslash
    ASSERT_EQ(Remote(QStringLiteral("printf 'exported by the desktop' > '%1/Report 7.txt'")
                         .arg(XrdpFolder(below.first())),
                     &out),
              0)
        << out.toStdString();
    ASSERT_TRUE(
        qm::WaitUntil([&] { return QFile::exists(exchange + QStringLiteral("Report 7.txt")); }, 10000));

    struct Saver : qm::DesktopServices {
        QString answer;
        bool OpenUrl(const QUrl&) override { return true; }
        bool OpenFile(const QString&) override { return true; }
        bool ExecuteSaveDialog(const qm::SaveDialogRequest&, QString* chosen, QWidget*) override
        {
            *chosen = answer;
            return true;
        }
    } saver;
    QTemporaryDir target;
    saver.answer = target.filePath(QStringLiteral("Report 7.txt"));
    qm::SetDesktopServicesForTests(&saver);
    Tmain::HandleTetherCommand(exchange, QStringLiteral("XPORT"), {QStringLiteral("Report 7.txt")}, nullptr);
    qm::SetDesktopServicesForTests(nullptr);
    QFile saved(saver.answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("exported by the desktop"));
    EXPECT_FALSE(QFile::exists(exchange + QStringLiteral("Report 7.txt")));
}

TEST_F(XrdpDevices, TheAnnounceCarriesTheSharesAndTheDefaultPrinter)
{
    ForgetAnnounce();
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    QString out;
    ASSERT_TRUE(WaitForDrive(&out)) << out.toStdString();
    const QByteArray announce = LastAnnounce();
    const auto devices = ParseAnnounce(announce);
    bool drive = false, printer = false;
    for (const AnnouncedDevice& d : devices) {
        // The exchange share: its whole name beside the short one the channel's header holds.
        if (d.type == 8 && d.fullName == QStringLiteral("Quillmere")) drive = true;
        if (d.type == 8) {
            EXPECT_NE(d.dosName, QStringLiteral("H")) << "no home drive";
        }
        if (d.type == 4 && d.printerName == kPrinter) {
            printer = true;
            EXPECT_TRUE(d.printerFlags & 0x02) << "marked as the default printer";
        }
    }
    EXPECT_TRUE(drive) << announce.toHex().toStdString();
    EXPECT_TRUE(printer) << announce.toHex().toStdString();
}

TEST_F(XrdpDevices, TheSessionGetsTheLocalKeyboardLayout)
{
    const QString display = qEnvironmentVariable("DISPLAY");
    ASSERT_FALSE(display.isEmpty());
    // The local layout has to be set before Connect, because the client passes its layout id to
    // the server while connecting.
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("setxkbmap -display '%1' de").arg(display)), 0);
    // 0x0407 is the Windows layout id for German.
    EXPECT_EQ(qm::rdp::LocalKeyboard::Layout(), 0x0407u);
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    // The session's X server takes the layout xrdp maps from the client's layout id.
    QString out;
    const bool german = qm::WaitUntil(
        [&] {
            Remote(QStringLiteral(
                       "d=$(ps -o args= -u \"$(id -u)\" | sed -n 's/^[^ ]*Xorg \\(:[0-9]*\\).*/\\1/p' | "
                       "head -n1); DISPLAY=$d setxkbmap -query"),
                   &out);
            return out.contains(QRegularExpression(QStringLiteral("layout:\\s+de\\b")));
        },
        15000, 250);
    // Puts the local display back to "us" before the result is judged; the later tests use the
    // same display.
    qmtest::runCommand(QStringLiteral("setxkbmap -display '%1' us").arg(display));
    EXPECT_TRUE(german) << out.toStdString();
}

TEST_F(XrdpDevices, ClipboardTextAndImagesBothWays)
{
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    const QString d = RemoteDisplay();
    ASSERT_FALSE(d.isEmpty());
    QClipboard* clipboard = QGuiApplication::clipboard();
    QString out;

    // Local text, non-ASCII included, pasted in the remote session.
    const QString local = QStringLiteral("Grüße aus Köln — 3 € ✓ 日本");
    clipboard->setText(local);
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            // The clipboard arrives with a delay, so each round asks again. The timeout of 5
            // seconds ends an xclip that gets no answer, before the 8 seconds for the whole
            // command run out.
            Remote(QStringLiteral("DISPLAY=%1 timeout 5 xclip -o -selection clipboard").arg(d), &out, 8000);
            return out == local;
        },
        20000, 200))
        << out.toStdString();

    // Remote text on the local clipboard.
    const QString remote = QStringLiteral("Ça marche: ñandú, Ελληνικά, Zeile ✓");
    // xclip has to stay alive in the background, since an X selection exists as long as its owner
    // does; "-l 0" lets it answer any number of requests. Passing both values to one arg() call
    // keeps a percent sign in the text from being taken as a place marker.
    ASSERT_EQ(Remote(QStringLiteral(
                         "printf '%s' '%2' | DISPLAY=%1 xclip -selection clipboard -i -l 0 >/dev/null 2>&1 &")
                         .arg(d, remote)),
              0);
    EXPECT_TRUE(qm::WaitUntil([&] { return clipboard->text() == remote; }, 20000))
        << clipboard->text().toStdString();

    // A local image in the remote session, as a bitmap: its header and first pixels. (xrdp 0.9.21
    // builds the file's header itself and cuts the last 14 bytes of the pixels off.)
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(qRgb(0x20, 0x80, 0xC0));
    clipboard->setImage(image);
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            // Two hex digits per byte: 62 bytes give 124 digits, and byte offset n is found at
            // digit 2n. The header at byte 14 starts at digit 28, the bit depth at byte 28 is
            // digit 56, and the pixels at byte 54 start at digit 108. Numbers are little-endian,
            // so 48 reads "30000000", and pixels are stored blue first, so 20 80 C0 reads
            // "c08020".
            Remote(QStringLiteral(
                       "DISPLAY=%1 timeout 5 xclip -o -selection clipboard -t image/bmp | head -c 62 | "
                       "od -An -v -t x1 | tr -d ' \\n'")
                       .arg(d),
                   &out, 8000);
            // "BM", then (from offset 14) a 40-byte header of 48 x 32 pixels at 32 bits, then pixels.
            return out.size() == 124 && out.startsWith(QStringLiteral("424d")) &&
                   out.mid(28, 24) == QStringLiteral("280000003000000020000000") &&
                   out.mid(56, 4) == QStringLiteral("2000") && out.mid(108, 6) == QStringLiteral("c08020");
        },
        20000, 200))
        << out.toStdString();

    // A remote image on the local clipboard.
    ASSERT_EQ(
        Remote(QStringLiteral("convert -size 31x17 xc:'#FF8000' bmp3:/tmp/qm-img.$$ && "
                              "(DISPLAY=%1 xclip -selection clipboard -t image/bmp -i -l 0 /tmp/qm-img.$$ "
                              ">/dev/null 2>&1 &) ; sleep 1; rm -f /tmp/qm-img.$$")
                   .arg(d),
               &out),
        0)
        << out.toStdString();
    QImage got;
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            got = clipboard->image();
            return got.size() == QSize(31, 17);
        },
        20000));
    if (!got.isNull()) {
        // The mask removes the alpha byte, which need not be the same for each image format.
        EXPECT_EQ(got.pixel(3, 3) & 0xFFFFFF, 0xFF8000u);
    }
}

// The local clipboard is the session's to read only while its window is active, and never a
// password manager's secret; what a local program copies meanwhile is pasted there once the
// user switches to the session.
TEST_F(XrdpDevices, TheClipboardIsSharedOnlyWhileTheSessionWindowIsActiveAndNeverASecret)
{
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    const QString d = RemoteDisplay();
    ASSERT_FALSE(d.isEmpty());
    QClipboard* clipboard = QGuiApplication::clipboard();
    QString out;
    const auto remoteText = [&] {
        Remote(QStringLiteral("DISPLAY=%1 timeout 2 xclip -o -selection clipboard 2>/dev/null").arg(d), &out,
               8000);
        return out;
    };
    // Read by the session until it sees something other than `was`; then a few more reads never
    // give `never`.
    const auto awayFromThenNever = [&](const QString& was, const QString& never) {
        const bool moved = qm::WaitUntil([&] { return remoteText() != was; }, 20000, 200);
        bool seen = remoteText() == never;
        for (int i = 0; i < 3 && !seen; ++i) seen = remoteText() == never;
        return moved && !seen;
    };

    clipboard->setText(QStringLiteral("while active"));
    ASSERT_TRUE(qm::WaitUntil([&] { return remoteText() == QStringLiteral("while active"); }, 20000, 200))
        << out.toStdString();

    // Another local window in use: the session gets nothing, neither what it was offered before
    // nor what a local program copies now.
    QWidget editor;
    editor.setWindowTitle(QStringLiteral("Local editor"));
    editor.resize(200, 100);
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor, 10000));
    ASSERT_FALSE(c->isActiveWindow());
    QProcess copier;  // a local program that copies (and keeps the clipboard until replaced)
    copier.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                           QStringLiteral("clipboard"), QStringLiteral("-i")});
    ASSERT_TRUE(copier.waitForStarted(5000));
    copier.write("copied in a local program");
    copier.closeWriteChannel();
    ASSERT_TRUE(qm::WaitUntil(
        [&] { return clipboard->text() == QStringLiteral("copied in a local program"); }, 10000));
    EXPECT_TRUE(
        awayFromThenNever(QStringLiteral("while active"), QStringLiteral("copied in a local program")))
        << out.toStdString();

    // Back in the session window: pasted there.
    c->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(c.get(), 10000));
    EXPECT_TRUE(qm::WaitUntil([&] { return remoteText() == QStringLiteral("copied in a local program"); },
                              30000, 200))
        << out.toStdString();

    // A password manager's secret is never offered, though the window is active.
    auto* secret = new QMimeData;
    secret->setText(QStringLiteral("hunter2-secret"));
    secret->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
    clipboard->setMimeData(secret);
    EXPECT_TRUE(
        awayFromThenNever(QStringLiteral("copied in a local program"), QStringLiteral("hunter2-secret")))
        << out.toStdString();
    copier.kill();
    copier.waitForFinished(5000);
}

TEST_F(XrdpDevices, LockKeysFollowTheLocalKeyboardWhenTheWindowGainsTheFocus)
{
    const QString display = qEnvironmentVariable("DISPLAY");
    auto capsOnLocally = [] {
        return (qm::rdp::LocalKeyboard::LockFlags() & 0x04) != 0;
    };  // KBD_SYNC_CAPS_LOCK
    auto toggleLocalCaps = [&] {
        qmtest::runCommand(QStringLiteral("DISPLAY='%1' xdotool key Caps_Lock").arg(display));
    };
    // Starts with Caps Lock off, so that the first toggle in the loop turns it on and the second
    // turns it off again, as the loop's values expect.
    if (capsOnLocally()) toggleLocalCaps();
    ASSERT_FALSE(capsOnLocally());
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    const QString d = RemoteDisplay();
    ASSERT_FALSE(d.isEmpty());
    QString out;
    // grep keeps the part from "Caps Lock:" to the state, and simplified() folds the padding
    // between them, giving "Caps Lock: on" or "Caps Lock: off".
    auto remoteCaps = [&] {
        Remote(QStringLiteral("DISPLAY=%1 xset q | grep -o 'Caps Lock: *[a-z]*'").arg(d), &out, 8000);
        return out.simplified();
    };
    QWidget other;
    other.resize(200, 100);
    other.show();
    // Real X focus changes (no window manager here): the windows get it from the X server.
    auto focus = [&](QWidget* w) {
        qmtest::runCommand(
            QStringLiteral("DISPLAY='%1' xdotool windowfocus --sync %2").arg(display).arg(w->winId()));
        // The X server has moved the focus by now, but Qt learns of it through an event, so the
        // event loop must run until the active window changes.
        return qm::WaitUntil([&] { return QApplication::activeWindow() == w; }, 5000);
    };
    for (const bool on : {true, false}) {
        // Changed while another window has the focus; then the session window gains it.
        ASSERT_TRUE(focus(&other));
        // The key is pressed while the other window has the focus, so the session does not receive
        // it as a key press. The remote state can then change through the synchronisation alone.
        toggleLocalCaps();
        ASSERT_EQ(capsOnLocally(), on);
        ASSERT_TRUE(focus(c.get()));
        const QString expected = on ? QStringLiteral("Caps Lock: on") : QStringLiteral("Caps Lock: off");
        // A session that has only just started may miss the first synchronisation: each
        // further focus change brings the state again.
        bool synced = false;
        for (int attempt = 0; attempt < 4 && !synced; ++attempt) {
            if (attempt > 0) {
                ASSERT_TRUE(focus(&other));
                ASSERT_TRUE(focus(c.get()));
            }
            synced = qm::WaitUntil([&] { return remoteCaps() == expected; }, 4000, 200);
        }
        EXPECT_TRUE(synced) << out.toStdString();
    }
}

TEST_F(XrdpDevices, NoPrinterServerNoClipboardOwnerAndNoMediaBreakNothing)
{
    // No CUPS server where libcups looks, nothing on the clipboard, no removable medium.
    QTemporaryDir nowhere;
    qputenv("CUPS_SERVER", (nowhere.path() + QStringLiteral("/no-cups.sock")).toUtf8());
    QGuiApplication::clipboard()->clear();
    ForgetAnnounce();
    tmaintest::PrivateHome home;
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    QString out;
    EXPECT_TRUE(WaitForDrive(&out)) << out.toStdString();
    const QByteArray announce = LastAnnounce();
    for (const AnnouncedDevice& d : ParseAnnounce(announce))
        EXPECT_NE(d.type, 4u) << "no printer to announce";
    // The session goes on: a local text still reaches it.
    const QString d = RemoteDisplay();
    QGuiApplication::clipboard()->setText(QStringLiteral("still here"));
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            Remote(QStringLiteral("DISPLAY=%1 timeout 5 xclip -o -selection clipboard").arg(d), &out, 8000);
            return out == QStringLiteral("still here");
        },
        20000, 200));
    EXPECT_EQ(c->Connected(), 1);
    qputenv("CUPS_SERVER", qgetenv("QM_TEST_CUPS_SERVER"));
}

TEST_F(XrdpDevices, LocalFilesCopiedArePastedInTheSession)
{
    tmaintest::PrivateHome home;
    QTemporaryDir folder;
    QByteArray content(300 * 1024 + 5, '\0');
    for (int i = 0; i < content.size(); ++i) content[i] = char((i * 31) ^ (i >> 7));
    const QString path = folder.filePath(QStringLiteral("Bericht-7.bin"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    auto c = Connect();
    ASSERT_EQ(c->Connected(), 1);
    const QString d = RemoteDisplay();
    ASSERT_FALSE(d.isEmpty());
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(path)});
    QGuiApplication::clipboard()->setMimeData(data);
    // The remote session's file manager would paste what the clipboard lists: read it there.
    QString out;
    EXPECT_TRUE(qm::WaitUntil(
        [&] {
            Remote(QStringLiteral(
                       "u=$(DISPLAY=%1 timeout 5 xclip -o -selection clipboard -t text/uri-list | head -n1 | "
                       "tr -d '\\r'); p=${u#file://}; echo \"$p\"; timeout 20 sha256sum < \"$p\"")
                       .arg(d),
                   &out, 30000);
            return out.contains(QString::fromLatin1(Sha256(content)));
        },
        30000, 500))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Bericht-7.bin"))) << out.toStdString();
}

}  // namespace
