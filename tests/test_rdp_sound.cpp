// Sound from the remote desktop, end to end: our small RDP server plays a tone through the sound
// channel, the control plays it through a private PulseAudio daemon whose only output is a null
// sink, and the sink's monitor, recorded with parec, carries the tone's frequency. Without any
// sound server or sound device the session goes on and shows the desktop.
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdpcert.h"
#include "platform/rdp/rdpconnectionbar.h"
#include "platform/rdp/rdpreasons.h"
#include "platform/rdp/rdpsound.h"
#include "rdp_session_steps.h"
#include "support/testenv.h"

using qm::TMsRdpClient;

namespace {

constexpr double kTone = 880.0;
constexpr QRgb kDesktop = qRgb(0x20, 0x60, 0xA0);
constexpr int kRdpPort = 3389;  // the sound server's

// Format tags of the sound channel.
constexpr int kPcm = 1;
constexpr int kAlaw = 6;
constexpr int kMulaw = 7;
constexpr int kGsm = 49;
constexpr int kAac = 0xA106;

// A PulseAudio daemon of the test's own: private runtime folder, anonymous access on its own
// socket, one null sink "qmtest" as the default output. No system service is involved.
class PulseDaemon {
public:
    bool Start(const QString& dir, QString* error)
    {
        dir_ = dir;
        QDir().mkpath(dir + QStringLiteral("/runtime"));
        QFile::setPermissions(dir + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile script(dir + QStringLiteral("/daemon.pa"));
        if (!script.open(QIODevice::WriteOnly)) return false;
        script.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=qmtest rate=44100 channels=2\n"
                                    "set-default-sink qmtest\n")
                         .arg(Socket())
                         .toUtf8());
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        env.remove(QStringLiteral("DISPLAY"));
        daemon_.setProcessEnvironment(env);
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        daemon_.start(
            QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(), QStringLiteral("--daemonize=no"),
             QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
             QStringLiteral("--log-target=stderr"), QStringLiteral("-v")});
        daemon_.waitForStarted(10000);
        const bool ready = qm::WaitUntil(
            [&] {
                return daemon_.state() == QProcess::NotRunning ||
                       (QFile::exists(Socket()) && Tool(QStringLiteral("pactl info")) == 0);
            },
            15000, 20);
        if (!ready || daemon_.state() != QProcess::Running) {
            if (error) *error = QString::fromUtf8(daemon_.readAll());
            return false;
        }
        return true;
    }
    ~PulseDaemon()
    {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }

    // The whole latency (buffer, sink, transfer) of the last playback stream the daemon set up, in
    // milliseconds, as its log accounts it; -1 when none was.
    double LastStreamLatencyMs()
    {
        log_ += QString::fromUtf8(daemon_.readAll());
        const QRegularExpression final(QStringLiteral("Final latency ([0-9.]+) ms"));
        double ms = -1;
        for (auto it = final.globalMatch(log_); it.hasNext();) ms = it.next().captured(1).toDouble();
        return ms;
    }

    QString Socket() const { return dir_ + QStringLiteral("/runtime/native"); }
    QString Server() const { return QStringLiteral("unix:") + Socket(); }
    // Runs a PulseAudio tool against this daemon.
    int Tool(const QString& command, QString* output = nullptr) const
    {
        return qmtest::runCommand(QStringLiteral("PULSE_SERVER='%1' %2").arg(Server(), command), output,
                                  15000);
    }

private:
    QString dir_;
    QProcess daemon_;
    QString log_;
};

// The sink's monitor, recorded as 16-bit mono at 44.1 kHz.
class Recorder {
public:
    void Start(const PulseDaemon& pulse, const QString& file)
    {
        file_ = file;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.Server());
        parec_.setProcessEnvironment(env);
        parec_.setStandardOutputFile(file);
        parec_.start(
            QStringLiteral("parec"),
            {QStringLiteral("-d"), QStringLiteral("qmtest.monitor"), QStringLiteral("--format=s16le"),
             QStringLiteral("--rate=44100"), QStringLiteral("--channels=1"), QStringLiteral("--raw")});
        parec_.waitForStarted(5000);
        // The monitor of an idle null sink still streams silence: the first bytes mean recording.
        qm::WaitUntil([&] { return QFileInfo(file).size() > 0 || parec_.state() == QProcess::NotRunning; },
                      10000, 10);
    }
    // Until the tone has come and gone again (what the client still holds is played out).
    void WaitForQuiet()
    {
        constexpr qint64 kTail = 44100 * 2 * 3 / 10;  // the last 300 ms
        bool loud = false;
        qm::WaitUntil(
            [&] {
                QFile f(file_);
                if (!f.open(QIODevice::ReadOnly) || f.size() < kTail) return false;
                f.seek(f.size() - kTail);
                const QByteArray tail = f.read(kTail);
                const auto* x = reinterpret_cast<const int16_t*>(tail.constData());
                int peak = 0;
                for (qsizetype i = 0; i < tail.size() / 2; ++i) peak = std::max(peak, std::abs(int(x[i])));
                if (peak > 300) loud = true;
                return loud && peak <= 300;
            },
            5000, 50);
    }

    std::vector<int16_t> Stop()
    {
        parec_.terminate();
        parec_.waitForFinished(5000);
        QFile f(file_);
        std::vector<int16_t> samples;
        if (!f.open(QIODevice::ReadOnly)) return samples;
        const QByteArray raw = f.readAll();
        samples.resize(size_t(raw.size()) / 2);
        memcpy(samples.data(), raw.constData(), samples.size() * 2);
        return samples;
    }

private:
    QString file_;
    QProcess parec_;
};

// Strength of one frequency in a block (Goertzel).
double Power(const int16_t* x, size_t n, double hz, double rate)
{
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

struct Heard {
    int loudBlocks = 0;  // 100 ms blocks with sound in them
    int toneBlocks = 0;  // of those, blocks whose strongest frequency is the tone's
    double peakHz = 0;   // the strongest frequency over the loud blocks (10 Hz steps)
    double loudRms = 0;  // mean level of the loud blocks
    int firstLoud = -1;  // block numbers of the first and last loud block
    int lastLoud = -1;
};

Heard Listen(const std::vector<int16_t>& samples)
{
    constexpr size_t kBlock = 4410;
    Heard h;
    std::vector<double> total(500, 0.0);  // 50..5040 Hz in 10 Hz steps
    for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        const int16_t* x = samples.data() + at;
        double sum = 0;
        for (size_t i = 0; i < kBlock; ++i) sum += double(x[i]) * x[i];
        const double rms = std::sqrt(sum / kBlock);
        if (rms < 100) continue;
        ++h.loudBlocks;
        if (h.firstLoud < 0) h.firstLoud = int(at / kBlock);
        h.lastLoud = int(at / kBlock);
        h.loudRms += rms;
        size_t best = 0;
        double bestPower = -1;
        for (size_t f = 0; f < total.size(); ++f) {
            const double p = Power(x, kBlock, 50.0 + 10.0 * double(f), 44100.0);
            total[f] += p;
            if (p > bestPower) {
                bestPower = p;
                best = f;
            }
        }
        if (std::abs(50.0 + 10.0 * double(best) - kTone) <= 10.0) ++h.toneBlocks;
    }
    if (h.loudBlocks) h.loudRms /= h.loudBlocks;
    size_t peak = 0;
    for (size_t f = 1; f < total.size(); ++f)
        if (total[f] > total[peak]) peak = f;
    h.peakHz = h.loudBlocks ? 50.0 + 10.0 * double(peak) : 0;
    return h;
}

// Our RDP server with the tone, on its own loopback address.
class SoundServer {
public:
    bool Start(const QString& host, const QString& certDir, const QStringList& extra)
    {
        host_ = host;
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&server_, &QProcess::readyReadStandardOutput, [this] {
            while (server_.canReadLine()) lines_ << QString::fromUtf8(server_.readLine()).trimmed();
        });
        server_.start(
            qEnvironmentVariable("QM_RDP_SOUNDSERVER"),
            QStringList{QStringLiteral("--bind"), host, QStringLiteral("--port"), QString::number(kRdpPort),
                        QStringLiteral("--cert"), certDir + QStringLiteral("/cert.pem"),
                        QStringLiteral("--key"), certDir + QStringLiteral("/key.pem"),
                        QStringLiteral("--tone"), QString::number(kTone), QStringLiteral("--colour"),
                        QStringLiteral("2060A0")} +
                extra);
        server_.waitForStarted(10000);
        return WaitFor(QStringLiteral("listening"), 10000);
    }
    ~SoundServer()
    {
        server_.kill();
        server_.waitForFinished(5000);
    }
    bool WaitFor(const QString& prefix, int timeoutMs)
    {
        return qm::WaitUntil(
                   [&] { return !Line(prefix).isNull() || server_.state() == QProcess::NotRunning; },
                   timeoutMs, 10) &&
               !Line(prefix).isNull();
    }
    QString Line(const QString& prefix) const
    {
        for (const QString& l : lines_)
            if (l.startsWith(prefix)) return l;
        return QString();
    }
    // How many report lines start with `prefix` (one per connection for "playing" and "played").
    int Count(const QString& prefix) const
    {
        return int(std::count_if(lines_.begin(), lines_.end(),
                                 [&](const QString& l) { return l.startsWith(prefix); }));
    }
    // The format tags the client offered.
    QList<int> ClientTags() const
    {
        QList<int> tags;
        const QStringList parts =
            Line(QStringLiteral("client-formats")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (int i = 1; i < parts.size(); ++i) tags << parts[i].section(QLatin1Char('/'), 0, 0).toInt();
        return tags;
    }
    QString host() const { return host_; }

private:
    QString host_;
    QProcess server_;
    QStringList lines_;
};

class RdpSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        qputenv("XDG_CONFIG_HOME", (dir_->path() + QStringLiteral("/config")).toUtf8());
        // The server's certificate: RSA, as FreeRDP's server wants it.
        ASSERT_EQ(
            qmtest::runCommand(QStringLiteral("cd '%1' && openssl req -x509 -newkey rsa:2048 -nodes "
                                              "-keyout key.pem -out cert.pem -subj /CN=qm-sound -days 1")
                                   .arg(dir_->path())),
            0);
        pulse_ = new PulseDaemon;
        QString error;
        ASSERT_TRUE(pulse_->Start(dir_->path() + QStringLiteral("/pulse"), &error)) << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete pulse_;
        pulse_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(pulse_, nullptr);
        qputenv("PULSE_SERVER", pulse_->Server().toUtf8());
    }

    std::unique_ptr<TMsRdpClient> MakeControl(const QString& host)
    {
        auto c = std::make_unique<TMsRdpClient>();
        c->resize(640, 480);
        c->Server = host;
        c->UserName = QStringLiteral("SOUND");
        c->AdvancedSettings.RDPPort = kRdpPort;
        c->AdvancedSettings.ClearTextPassword = QStringLiteral("unused");
        c->AdvancedSettings.AuthenticationLevel = 0;  // the test server's certificate is self-signed
        c->AdvancedSettings.EnableCredSspSupport = false;
        c->DesktopWidth = 640;
        c->DesktopHeight = 480;
        return c;
    }

    static bool ShowsDesktop(const TMsRdpClient& c)
    {
        const QImage f = c.GrabFrame();
        if (f.isNull()) return false;
        for (QPoint p : {QPoint(5, 5), QPoint(320, 240), QPoint(630, 470)}) {
            const QRgb v = f.pixel(p);
            if (std::abs(qRed(v) - qRed(kDesktop)) > 8 || std::abs(qGreen(v) - qGreen(kDesktop)) > 8 ||
                std::abs(qBlue(v) - qBlue(kDesktop)) > 8)
                return false;
        }
        return true;
    }

    static inline QTemporaryDir* dir_ = nullptr;
    static inline PulseDaemon* pulse_ = nullptr;
};

TEST_F(RdpSound, PlaysTheRemoteToneInEachFormatItOffers)
{
    struct Case {
        int tag;
        const char* host;
    } cases[] = {
        {kPcm, "127.0.21.1"},
        {kAlaw, "127.0.21.2"},
        {kMulaw, "127.0.21.3"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tag);
        SoundServer server;
        ASSERT_TRUE(server.Start(QString::fromLatin1(k.host), dir_->path(),
                                 {QStringLiteral("--seconds"), QStringLiteral("2.5"),
                                  QStringLiteral("--format"), QString::number(k.tag)}));
        Recorder recorder;
        recorder.Start(*pulse_, dir_->path() + QStringLiteral("/tone-%1.raw").arg(k.tag));
        auto c = MakeControl(server.host());
        QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
        c->show();
        c->Connect();
        ASSERT_TRUE(server.WaitFor(QStringLiteral("played"), 30000));
        // What the remote desktop may send: PCM, and the compressed formats FreeRDP decodes.
        const QList<int> offered = server.ClientTags();
        EXPECT_TRUE(offered.contains(kPcm));
        for (int tag : {kAlaw, kMulaw, kGsm, kAac}) EXPECT_TRUE(offered.contains(tag)) << tag;
        EXPECT_EQ(server.Line(QStringLiteral("playing")), QStringLiteral("playing %1").arg(k.tag));
        recorder.WaitForQuiet();
        const Heard heard = Listen(recorder.Stop());
        EXPECT_NEAR(heard.peakHz, kTone, 10.0);
        // 2.5 s sent: most of it heard, all of that the tone.
        EXPECT_GE(heard.toneBlocks, 18) << "loud blocks " << heard.loudBlocks << " first at "
                                        << heard.firstLoud << " last at " << heard.lastLoud;
        EXPECT_GE(heard.toneBlocks, heard.loudBlocks - 2);
        EXPECT_TRUE(disconnected.isEmpty());
        EXPECT_EQ(c->Connected(), 1);
        // Low enough for a call: the stream's whole local latency, as PulseAudio set it up.
        const double latency = pulse_->LastStreamLatencyMs();
        EXPECT_GT(latency, 0.0);
        EXPECT_LE(latency, 100.0);
    }
}

// What the server's network auto-detection measured reaches the session and the connection bar
// (the server here happens to be this small one: the others in the tests measure nothing).
TEST_F(RdpSound, ServerMeasuredQualityReachesTheConnectionBar)
{
    SoundServer server;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.21.11"), dir_->path(),
                             {QStringLiteral("--seconds"), QStringLiteral("0.2"), QStringLiteral("--netchar"),
                              QStringLiteral("12,48,9500")}));
    auto c = MakeControl(server.host());
    c->show();
    c->Connect();
    ASSERT_TRUE(server.WaitFor(QStringLiteral("netchar"), 30000));
    EXPECT_FALSE(server.Line(QStringLiteral("netchar-sent")).isNull())
        << "the client offered no auto-detection";
    ASSERT_TRUE(qm::WaitUntil([&] { return c->NetworkQuality().measured(); }, 10000));
    EXPECT_EQ(c->NetworkQuality().baseRttMs, 12u);
    EXPECT_EQ(c->NetworkQuality().averageRttMs, 48u);
    EXPECT_EQ(c->NetworkQuality().bandwidthKbps, 9500u);
    c->SetFullScreen(true);
    ASSERT_NE(c->ConnectionBar(), nullptr);
    EXPECT_EQ(c->ConnectionBar()->Quality()->Bars(), 3);  // 48 ms and 9.5 Mbit/s: three of four
    EXPECT_EQ(c->ConnectionBar()->Quality()->toolTip(),
              QStringLiteral("Connection quality: round trip 48 ms, bandwidth 9.5 Mbit/s"));
    c->SetFullScreen(false);
}

TEST_F(RdpSound, RemoteVolumeSentBeforeTheFirstSoundHolds)
{
    // A quarter of full volume on both sides, sent before the first sound.
    SoundServer server;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.21.10"), dir_->path(),
                             {QStringLiteral("--seconds"), QStringLiteral("3"), QStringLiteral("--volume"),
                              QStringLiteral("0x40004000")}));
    auto c = MakeControl(server.host());
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->Connect();
    ASSERT_TRUE(server.WaitFor(QStringLiteral("playing"), 30000));
    // Our stream on the sink, with the remote volume applied (16384 of 65536 per channel).
    QString inputs;
    const bool applied = qm::WaitUntil(
        [&] {
            inputs.clear();
            pulse_->Tool(QStringLiteral("pactl list sink-inputs"), &inputs);
            return inputs.contains(QStringLiteral("front-left: 16384")) &&
                   inputs.contains(QStringLiteral("front-right: 16384"));
        },
        10000, 100);
    EXPECT_TRUE(applied) << inputs.toStdString();
    ASSERT_TRUE(server.WaitFor(QStringLiteral("played"), 30000));
    EXPECT_TRUE(disconnected.isEmpty());
}

TEST_F(RdpSound, WithoutSoundServerOrDeviceTheSessionGoesOnSilentAndSaysSoOnce)
{
    // No PulseAudio server answers, and ALSA knows no device at all.
    QFile none(dir_->path() + QStringLiteral("/alsa-none.conf"));
    ASSERT_TRUE(none.open(QIODevice::WriteOnly));
    none.close();
    qputenv("PULSE_SERVER",
            (QStringLiteral("unix:") + dir_->path() + QStringLiteral("/no-such-socket")).toUtf8());
    qputenv("ALSA_CONFIG_PATH", none.fileName().toUtf8());

    static QStringList said;
    said.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("qm.rdp.warning=true"));
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& ctx, const QString& m) {
            if (qstrcmp(ctx.category, "qm.rdp") == 0) said << m;
        });

    SoundServer server;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.21.20"), dir_->path(),
                             {QStringLiteral("--seconds"), QStringLiteral("2")}));
    auto c = MakeControl(server.host());
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    c->show();
    c->Connect();
    const bool shown = qm::WaitUntil([&] { return ShowsDesktop(*c) || !disconnected.isEmpty(); }, 30000);
    const bool played = server.WaitFor(QStringLiteral("played"), 30000);
    qm::WaitUntil([] { return false; }, 300);

    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    qunsetenv("ALSA_CONFIG_PATH");

    EXPECT_TRUE(shown);
    EXPECT_TRUE(ShowsDesktop(*c));
    EXPECT_TRUE(played);
    EXPECT_FALSE(connected.isEmpty());
    EXPECT_TRUE(disconnected.isEmpty());
    EXPECT_EQ(c->Connected(), 1);
    EXPECT_EQ(said.filter(QStringLiteral("sound")).size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    c->grab().save(qmtest::outputDir() + QStringLiteral("/rdp-sound-silent.png"));
}

// A connection taken up again brings the sound channel back: the server's tone, played anew on
// the new connection, is heard here, and the session then stays.
TEST_F(RdpSound, SoundComesBackAfterTheConnectionIsTakenUpAgain)
{
    SoundServer server;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.21.30"), dir_->path(),
                             {QStringLiteral("--seconds"), QStringLiteral("2.5")}));
    auto c = MakeControl(server.host());
    c->show();
    c->Connect();
    ASSERT_TRUE(server.WaitFor(QStringLiteral("played"), 30000));
    // What the client still holds of the first tone plays out before the recording starts.
    qm::WaitUntil([] { return false; }, 500);
    Recorder recorder;
    recorder.Start(*pulse_, dir_->path() + QStringLiteral("/tone-again.raw"));
    QSignalSpy reconnecting(c.get(), &TMsRdpClient::OnAutoReconnecting);
    QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    ASSERT_EQ(qmtest::CutConnections(server.host(), kRdpPort), 0);
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(back, ended, 30000));
    // The new connection's sound channel came up and played its tone.
    ASSERT_TRUE(qm::WaitUntil([&] { return server.Count(QStringLiteral("played")) >= 2; }, 30000));
    EXPECT_EQ(server.Count(QStringLiteral("playing")), 2);
    recorder.WaitForQuiet();
    const Heard heard = Listen(recorder.Stop());
    EXPECT_NEAR(heard.peakHz, kTone, 10.0);
    EXPECT_GE(heard.toneBlocks, 18) << "loud blocks " << heard.loudBlocks << " first at " << heard.firstLoud
                                    << " last at " << heard.lastLoud;
    // It stays: no further loss, one connection, the sound channel not set up again.
    qm::WaitUntil([] { return false; }, 8000);
    EXPECT_EQ(reconnecting.count(), 1);
    EXPECT_EQ(back.count(), 1);
    EXPECT_TRUE(ended.isEmpty());
    EXPECT_EQ(c->Connected(), 1);
    EXPECT_EQ(qmtest::EstablishedClientPorts(server.host(), kRdpPort).size(), 1);
    EXPECT_EQ(server.Count(QStringLiteral("client-formats")), 2);
}

// A certificate the user accepted once in this session is not asked about again when the
// connection is taken up; one that changed meanwhile is, as a changed certificate.
TEST_F(RdpSound, ReconnectAsksAgainOnlyWhenTheCertificateChanged)
{
    const QString other = dir_->path() + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_EQ(qmtest::runCommand(QStringLiteral("cd '%1' && openssl req -x509 -newkey rsa:2048 -nodes "
                                                "-keyout key.pem -out cert.pem -subj /CN=qm-sound -days 1")
                                     .arg(other)),
              0);
    const QString host = QStringLiteral("127.0.21.31");
    auto server = std::make_unique<SoundServer>();
    ASSERT_TRUE(server->Start(host, dir_->path(), {QStringLiteral("--seconds"), QStringLiteral("0.2")}));
    auto c = MakeControl(host);
    c->AdvancedSettings.AuthenticationLevel = 2;
    std::vector<qm::rdp::CertificateInfo> asked;
    c->SetCertificatePrompt([&](const qm::rdp::CertificateInfo& info) {
        asked.push_back(info);
        return qm::rdp::CertificateAnswer::ConnectOnce;
    });
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    QSignalSpy back(c.get(), &TMsRdpClient::OnAutoReconnected);
    QSignalSpy ended(c.get(), &TMsRdpClient::OnDisconnected);
    c->show();
    c->Connect();
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, ended, 30000));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].pinnedFingerprint.isEmpty());  // the ordinary question
    const QString first = asked[0].fingerprint;

    // The same server, the same certificate: not asked again.
    ASSERT_EQ(qmtest::CutConnections(host, kRdpPort), 0);
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(back, ended, 30000));
    EXPECT_EQ(asked.size(), 1u);

    // Another server in its place, with another certificate: asked again, as a change.
    server.reset();
    qmtest::CutConnections(host, kRdpPort);  // whatever is left of the connection
    server = std::make_unique<SoundServer>();
    ASSERT_TRUE(server->Start(host, other, {QStringLiteral("--seconds"), QStringLiteral("0.2")}));
    ASSERT_TRUE(qmtest::SignalBeforeTheEnd(back, ended, 60000, 2));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].fingerprint.toStdString(), first.toStdString());
    EXPECT_EQ(asked[1].pinnedFingerprint.toStdString(),
              first.toStdString());  // the changed-certificate warning
    EXPECT_EQ(c->Connected(), 1);
}

TEST(RdpSoundSettings, SoundIsAnnouncedAndTheMicrophoneIsNot)
{
    rdpSettings* settings = freerdp_settings_new(0);
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(qm::rdp::AddSoundChannel(settings));
    EXPECT_TRUE(freerdp_settings_get_bool(settings, FreeRDP_AudioPlayback));
    EXPECT_FALSE(freerdp_settings_get_bool(settings, FreeRDP_AudioCapture));
    EXPECT_FALSE(freerdp_settings_get_bool(settings, FreeRDP_RemoteConsoleAudio));
    // The channel, static and dynamic, with our output and its latency.
    for (ADDIN_ARGV* args : {freerdp_static_channel_collection_find(settings, "rdpsnd"),
                             freerdp_dynamic_channel_collection_find(settings, "rdpsnd")}) {
        ASSERT_NE(args, nullptr);
        QStringList argv;
        for (int i = 0; i < args->argc; ++i) argv << QString::fromUtf8(args->argv[i]);
        EXPECT_EQ(argv, QStringList({QStringLiteral("rdpsnd"), QStringLiteral("sys:quillmere"),
                                     QStringLiteral("latency:%1").arg(qm::rdp::kSoundLatencyMs)}));
    }
    EXPECT_EQ(freerdp_dynamic_channel_collection_find(settings, "audin"), nullptr);
    freerdp_settings_free(settings);
}

}  // namespace
