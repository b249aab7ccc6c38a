// The password sign-in through the real sign-in window: every failure of the connect sequence as
// one table (the exact message, then the sign-in window as it was and no session window left),
// the two failures that still open the desktop, what a success remembers, and one attempt at a
// time. Each row is its own desktop host on loopback, with the peers on the fixed ports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

#include <signal.h>

#include "admin_peer.h"
#include "app/login_u.h"
#include "connect_fixture.h"
#include "dataserver_peer.h"
#include "login_ways_out.h"
#include "net/rtchttp.h"
#include "net/tethering.h"
#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "session/appwide.h"
#include "session/main_u.h"
#include "settings/general.h"
#include "tether_peer.h"

using namespace qmtest;

namespace {

int SessionWindowCount()
{
    int n = 0;
    for (QWidget* w : QApplication::allWidgets()) {
        if (qobject_cast<Tmain*>(w)) ++n;
    }
    return n;
}

qmpeer::AdminReply Reply(int status, std::string body = {}, int delayMs = 0)
{
    qmpeer::AdminReply r;
    r.status = status;
    r.body = std::move(body);
    r.delayMs = delayMs;
    return r;
}

// Silent: accepts and never answers; Halfway: stops in the middle of every answer.
enum class DataServer { Absent, UserId, UnknownUser, OtherError, Silent, Halfway };

// One desktop host on a loopback address: the administration service on 443, the data server on
// TCP 96, the tether service on UDP 96.
struct Host {
    // rdpListens: a listener on the RDP port that accepts and stays silent, so the remote desktop
    // keeps connecting for as long as the test looks; without it the connect fails at once and the
    // session ends by itself.
    Host(int scenario, DataServer ds, bool rdpListens = true) : address(scenarioHost(scenario))
    {
        if (rdpListens) {
            EXPECT_TRUE(rdp.listen(QHostAddress(address), 3389));
        }
        std::string error;
        EXPECT_TRUE(
            admin.start(address.toStdString(), 443, testCa().certFile(), testCa().keyFile(), {}, &error))
            << error;
        UseDeploymentHost(address);
        if (ds != DataServer::Absent) {
            qmpeer::PeerOptions o;
            o.secureKey = kSecureKey.toStdString();
            o.userId = 4711;
            dataServer = std::make_unique<qmpeer::DataServerPeer>(o);
            EXPECT_TRUE(dataServer->start(address.toStdString(), 96));
            if (ds == DataServer::UnknownUser) {
                dataServer->setResult(
                    "initUser", qmpeer::DataServerPeer::exceptionValue("COULD NOT FIND USER_ID for JSMITH"));
            }
            if (ds == DataServer::Silent) dataServer->stallNextAnswers(1000, 0);
            if (ds == DataServer::Halfway) dataServer->stallNextAnswers(1000, 40);
            if (ds == DataServer::OtherError) {
                dataServer->setResult("initUser", qmpeer::DataServerPeer::exceptionValue("Database offline"));
            }
        }
        EXPECT_TRUE(tether.listen(QHostAddress(address), 96));
    }
    QString address;
    qmpeer::AdminPeer admin;
    std::unique_ptr<qmpeer::DataServerPeer> dataServer;
    TetherPeer tether;
    QTcpServer rdp;
};

// Takes every port the tether client may listen on (96 is held by the tether peer already). A
// port that another program holds already counts as taken just the same.
struct AllTetherPortsTaken {
    AllTetherPortsTaken()
    {
        for (quint16 p = 49201; p <= 49260; ++p) {
            auto s = std::make_unique<QUdpSocket>();
            if (s->bind(QHostAddress::AnyIPv4, p, QUdpSocket::DontShareAddress))
                sockets.push_back(std::move(s));
        }
    }
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
};

// The sign-in window as the program shows it at a first start.
struct SignInWindow {
    SignInWindow()
        : window(std::make_unique<TLogin>(nullptr, QStringList{QStringLiteral("quillmere-desktop")}))
    {
        Login = window.get();
        window->show();
    }
    ~SignInWindow()
    {
        if (Login == window.get()) Login = nullptr;
    }
    TLogin* operator->() { return window.get(); }
    std::unique_ptr<TLogin> window;
};

void DestroySessionWindow()
{
    delete MainWindow;
    MainWindow = nullptr;
}

const QString kDataServerMessage = QStringLiteral(
    "Could not connect to the Quillmere Data Server.\r\rPlease ensure that your Firewall allows both "
    "outgoing and "
    "incoming traffic on port 96 for TCP & UDP.");

}  // namespace

class PasswordSignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteSetting(QStringLiteral("LoginMode"));
        DeleteSetting(QStringLiteral("username"));
        DeleteSetting(QStringLiteral("password"));
    }
    void TearDown() override
    {
        DestroySessionWindow();
        Tmain::SetAccountRequestTimeOutForTests(0);
    }
};

// Every way the sequence can end without a desktop: the exact message in an error box, the
// sign-in window exactly as it was, no session window, nothing remembered.
TEST_F(PasswordSignIn, EveryFailureShowsItsMessageAndLeavesTheWindowAsItWas)
{
    const QString tail =
        QStringLiteral("\rPlease try again. If the error persists please contact Tarnwick Support");
    const struct {
        const char* name;
        QString user;
        QString password;
        qmpeer::AdminReply reply;  // status 200 with an empty body: the host's own address
        DataServer dataServer;
        QString message;
    } rows[] = {
        {"empty user name", QStringLiteral("  "), QStringLiteral("pw"), Reply(200), DataServer::UserId,
         QStringLiteral("Missing Username.!")},
        {"empty password", QStringLiteral("corp\\jsmith"), QStringLiteral(" "), Reply(200),
         DataServer::UserId, QStringLiteral("Missing Password.!")},
        {"no separator", QStringLiteral("jsmith"), QStringLiteral("pw"), Reply(200), DataServer::UserId,
         QStringLiteral("Incorrect Username. Missing backslash!")},
        {"not two parts", QStringLiteral("corp\\j\\smith"), QStringLiteral("pw"), Reply(200),
         DataServer::UserId, QStringLiteral("Incorrect Username.")},
        {"refusal body", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"),
         Reply(200, "{\"error\":true,\"message\":\"Account disabled\"}\r\n"), DataServer::UserId,
         QStringLiteral("The following error occured:\rmessage\":\"Account disabled\"}\r\n") + tail},
        {"401", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(401), DataServer::UserId,
         QStringLiteral("Incorrect Username or Password")},
        {"504", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(504), DataServer::UserId,
         QStringLiteral("Host not responding!\r\rCORP may not be configured for Quillmere Desktop.")},
        {"other status", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(503), DataServer::UserId,
         QStringLiteral("Could not connect due to an unexpected error.\r(Status: 503)")},
        {"no answer within the limit", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"),
         Reply(200, {}, 8000), DataServer::UserId,
         QStringLiteral("Could not connect due to an unexpected error.\r(Status: 0)")},
        {"data server unreachable", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(200),
         DataServer::Absent, kDataServerMessage},
        {"unknown user", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(200),
         DataServer::UnknownUser, QStringLiteral("Invalid Username (SERVER)")},
        {"data server silent", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(200),
         DataServer::Silent, kDataServerMessage},
        {"data server stops halfway", QStringLiteral("corp\\jsmith"), QStringLiteral("pw"), Reply(200),
         DataServer::Halfway, kDataServerMessage},
    };
    int scenario = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host host(scenario++, row.dataServer);
        qmpeer::AdminReply reply = row.reply;
        if (reply.status == 200 && reply.body.empty())
            reply.body = "\"" + host.address.toStdString() + "\"\r\n";
        host.admin.setReply("/CloudLogin.php", reply);
        // A limit of a few seconds stands in for the product's 120 where the service stays silent.
        Tmain::SetAccountRequestTimeOutForTests(reply.delayMs > 0 ? 3 : 0);
        // A data server that goes quiet counts as lost after a second here (tens of seconds in
        // the product); the re-sends then run into the same silence.
        const bool quiet = row.dataServer == DataServer::Silent || row.dataServer == DataServer::Halfway;
        qm::RtcHttpConnection::SetTimeLimits(quiet ? 1000 : 0, quiet ? 1000 : 0);
        MessageRecorder rec;
        SignInWindow login;
        login->eUsername->setText(row.user);
        login->ePassword->setText(row.password);
        login->cbRememberMe->setChecked(true);
        QElapsedTimer took;
        took.start();
        login->bLogin->click();
        if (quiet) {
            EXPECT_LT(took.elapsed(), 30000);
            EXPECT_GE(host.dataServer->requests().size(), 1u);
        }

        ASSERT_EQ(rec.boxes.size(), 1u);
        EXPECT_EQ(rec.boxes[0].first, qm::BoxKind::Error);
        EXPECT_EQ(rec.boxes[0].second, row.message);
        EXPECT_FALSE(rec.boxes[0].second.contains(kRdpPassword) || rec.boxes[0].second.contains(kSecureKey) ||
                     rec.boxes[0].second.contains(kSsoMarker));
        // The sign-in window as it was.
        EXPECT_TRUE(login->isVisible());
        EXPECT_EQ(login->result(), 0);
        EXPECT_EQ(login->eUsername->text(), row.user);
        EXPECT_EQ(login->ePassword->text(), row.password);
        EXPECT_TRUE(login->cbRememberMe->isChecked());
        EXPECT_FALSE(login->Image1->isVisible());
        EXPECT_TRUE(login->bLogin->isEnabled());
        EXPECT_TRUE(login->bSSO->isEnabled());
        EXPECT_TRUE(login->bCancel->isEnabled());
        // No session window, nothing remembered.
        EXPECT_EQ(MainWindow, nullptr);
        EXPECT_EQ(SessionWindowCount(), 0);
        QString value;
        EXPECT_FALSE(ReadSettingString(QStringLiteral("LoginMode"), value));
        EXPECT_FALSE(ReadSettingString(QStringLiteral("username"), value));
        if (quiet) {
            // Cancel works again.
            login->bCancel->click();
            EXPECT_FALSE(login->isVisible());
            EXPECT_EQ(login->result(), QDialog::Rejected);
        }
    }
    qm::RtcHttpConnection::SetTimeLimits(0, 0);
}

// The two failures that still open the desktop, and the plain success: the session window is
// the main window and shown, the remote desktop is started with the host and the user.
TEST_F(PasswordSignIn, ServerSideErrorAndNoTetherPortStillOpenTheDesktop)
{
    const struct {
        const char* name;
        DataServer dataServer;
        bool blockTetherPorts;
        QStringList messages;
        QString label;
        bool registers;
    } rows[] = {
        {"success", DataServer::UserId, false, {}, QStringLiteral("Tethered on port: %1"), true},
        {"other server-side error",
         DataServer::OtherError,
         false,
         {QStringLiteral(
             "Server-side error:\rDatabase offline\r\rThis error will prevent the document export "
             "feature, however everything else should work!")},
         QStringLiteral("Tethered on port:"),
         false},
        {"no free tether port", DataServer::UserId, true, {}, QStringLiteral("NOT Tethered!"), false},
    };
    int scenario = 25;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host host(scenario++, row.dataServer);
        host.admin.setReply("/CloudLogin.php", Reply(200, "\"" + host.address.toStdString() + "\"\r\n"));
        std::unique_ptr<AllTetherPortsTaken> taken;
        if (row.blockTetherPorts) taken = std::make_unique<AllTetherPortsTaken>();
        MessageRecorder rec;
        SignInWindow login;
        login->eUsername->setText(QStringLiteral("corp\\jsmith"));
        login->ePassword->setText(QStringLiteral("pw"));
        login->bLogin->click();

        EXPECT_EQ(rec.texts(), row.messages);
        for (const auto& b : rec.boxes) EXPECT_EQ(b.first, qm::BoxKind::Error);
        EXPECT_EQ(login->result(), QDialog::Accepted);
        ASSERT_NE(MainWindow, nullptr);
        EXPECT_EQ(SessionWindowCount(), 1);
        EXPECT_TRUE(MainWindow->isVisible());
        EXPECT_EQ(MainWindow->ServerIp, host.address);
        EXPECT_EQ(MainWindow->sUserName, QStringLiteral("JSMITH"));
        EXPECT_EQ(MainWindow->MsRdpClient->Server, host.address);
        EXPECT_EQ(MainWindow->MsRdpClient->UserName, QStringLiteral("JSMITH"));
        // No copy of a password is left behind once handed on: not in the hidden sign-in window,
        // not in the control's settings.
        EXPECT_TRUE(login->ePassword->text().isEmpty());
        EXPECT_TRUE(MainWindow->MsRdpClient->AdvancedSettings.ClearTextPassword.isEmpty());
        if (row.registers) {
            // Port 96 is the tether peer's, so the first free port of 49201 to 49260 (49201 unless
            // another program on this machine holds it).
            ASSERT_NE(MainWindow->TetherClient, nullptr);
            const int port = MainWindow->TetherClient->ListeningPort;
            EXPECT_TRUE(port >= 49201 && port <= 49260) << port;
            EXPECT_EQ(MainWindow->lblTetherPort->text(), row.label.arg(port));
        } else {
            EXPECT_EQ(MainWindow->lblTetherPort->text(), row.label);
        }
        // The Info command shows the line the connect sequence wrote, as it stands.
        const QString written = MainWindow->lblTetherPort->text();
        MainWindow->WMSysCommand(Tmain::InfoCommandId);
        EXPECT_TRUE(MainWindow->InfoPanel->isVisible());
        EXPECT_EQ(MainWindow->lblTetherPort->text().toStdString(), written.toStdString());
        MainWindow->Button3Click();
        EXPECT_EQ(MainWindow->TetherClient != nullptr, row.dataServer == DataServer::UserId);
        if (row.dataServer == DataServer::UserId) {
            EXPECT_EQ(MainWindow->fUserID, 4711);
        }
        const auto calls = host.dataServer->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, "initUser");
        ASSERT_NE(calls[0].param("user_name"), nullptr);
        EXPECT_EQ(calls[0].param("user_name")->bytes, "JSMITH");
        ASSERT_NE(calls[0].param("export_dir"), nullptr);
        // The exchange folder as the desktop host sees it: its own redirected share.
        EXPECT_EQ(QString::fromStdString(calls[0].param("export_dir")->bytes),
                  QStringLiteral("\\\\tsclient\\Quillmere\\"));
        QString mode;
        EXPECT_TRUE(ReadSettingString(QStringLiteral("LoginMode"), mode));
        EXPECT_EQ(mode, QStringLiteral("noSSO"));
        if (row.registers) {
            // Closing the session window frees it, and the application-wide reference with it.
            // (The program's message loop runs the deferred deletion; here it is run by hand.)
            EXPECT_TRUE(MainWindow->close());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(MainWindow, nullptr);
            EXPECT_EQ(SessionWindowCount(), 0);
        } else {
            DestroySessionWindow();
        }
        if (row.registers) {
            EXPECT_TRUE(qm::WaitUntil([&] { return host.tether.count("CMD#REG#S#4711#") == 1; }, 5000));
        } else {
            EXPECT_TRUE(host.tether.received.isEmpty());
        }
        DeleteSetting(QStringLiteral("LoginMode"));
    }
}

// A successful sign-in with Remember me stores the boxes exactly as typed; without it, nothing.
// Two failed attempts before it leave exactly one session window, the main window.
TEST_F(PasswordSignIn, RemembersUntrimmedCredentialsOnlyAfterSuccess)
{
    Host host(30, DataServer::UserId);
    host.admin.setReplies("/CloudLogin.php",
                          {Reply(401), Reply(401), Reply(200, "\"" + host.address.toStdString() + "\"")});
    MessageRecorder rec;
    SignInWindow login;
    login->eUsername->setText(QStringLiteral("  corp\\jsmith \t"));
    login->ePassword->setText(QStringLiteral(" p&w = + "));
    login->cbRememberMe->setChecked(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        login->bLogin->click();
        EXPECT_EQ(MainWindow, nullptr);
        QString value;
        EXPECT_FALSE(ReadSettingString(QStringLiteral("username"), value));
        EXPECT_FALSE(ReadProtectedSetting(QStringLiteral("password"), value));
    }
    login->bLogin->click();
    EXPECT_EQ(rec.texts(), (QStringList{QStringLiteral("Incorrect Username or Password"),
                                        QStringLiteral("Incorrect Username or Password")}));
    ASSERT_NE(MainWindow, nullptr);
    EXPECT_EQ(SessionWindowCount(), 1);
    QString user, password;
    EXPECT_TRUE(ReadSettingString(QStringLiteral("username"), user));
    EXPECT_TRUE(ReadProtectedSetting(QStringLiteral("password"), password));
    EXPECT_EQ(user, QStringLiteral("  corp\\jsmith \t"));
    EXPECT_EQ(password, QStringLiteral(" p&w = + "));
    const auto requests = host.admin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/CloudLogin.php?u=JSMITH&d=CORP&p=p%26w%20%3D%20%2B");
    DestroySessionWindow();

    // Without Remember me nothing is stored.
    DeleteSetting(QStringLiteral("username"));
    DeleteSetting(QStringLiteral("password"));
    SignInWindow second;
    second->eUsername->setText(QStringLiteral("corp\\jsmith"));
    second->ePassword->setText(QStringLiteral("pw"));
    second->cbRememberMe->setChecked(false);
    second->bLogin->click();
    ASSERT_NE(MainWindow, nullptr);
    QString value;
    EXPECT_FALSE(ReadSettingString(QStringLiteral("username"), value));
    EXPECT_FALSE(ReadProtectedSetting(QStringLiteral("password"), value));
}

// While an attempt waits for the network the window stays live, but Login and the Microsoft
// button start nothing (Cancel, Esc and close leave: see the table below).
TEST_F(PasswordSignIn, OneAttemptAtATime)
{
    Host host(31, DataServer::UserId);
    host.admin.setReply("/CloudLogin.php", Reply(401, {}, 1500));
    MessageRecorder rec;
    SignInWindow login;
    login->eUsername->setText(QStringLiteral("corp\\jsmith"));
    login->ePassword->setText(QStringLiteral("pw"));
    bool checked = false;
    QTimer::singleShot(300, [&] {
        checked = true;
        EXPECT_TRUE(login->Image1->isVisible());
        EXPECT_FALSE(login->bLogin->isEnabled());
        EXPECT_FALSE(login->bSSO->isEnabled());
        EXPECT_TRUE(login->bCancel->isEnabled());
        EXPECT_EQ(SessionWindowCount(), 1);
        // The window still takes input.
        login->eUsername->setFocus();
        QTest::keyClicks(login->ePassword, QStringLiteral("x"));
        QTest::mouseClick(login->bLogin, Qt::LeftButton);
        QTest::mouseClick(login->bSSO, Qt::LeftButton);
        login->bLoginClick();
        login->bSSOClick();
        EXPECT_TRUE(login->isVisible());
    });
    login->bLogin->click();
    EXPECT_TRUE(checked);
    // A second attempt started while the first one waited would answer 1.5 s after it began:
    // wait for its request and its message before saying there was none.
    EXPECT_FALSE(
        qm::WaitUntil([&] { return host.admin.requests().size() > 1 || rec.boxes.size() > 1; }, 2500));
    EXPECT_EQ(host.admin.requests().size(), 1u);
    EXPECT_EQ(rec.texts(), QStringList{QStringLiteral("Incorrect Username or Password")});
    EXPECT_TRUE(login->isVisible());
    EXPECT_EQ(login->result(), 0);
    EXPECT_EQ(login->ePassword->text(), QStringLiteral("pwx"));
    EXPECT_TRUE(login->bLogin->isEnabled());
    EXPECT_TRUE(login->bSSO->isEnabled());
    EXPECT_TRUE(login->bCancel->isEnabled());
    EXPECT_FALSE(login->Image1->isVisible());
    EXPECT_EQ(MainWindow, nullptr);
    EXPECT_EQ(SessionWindowCount(), 0);
}

// Remembering the password may wait long on the Secret Service (here: the real service, stopped
// for a while). That wait is still the same attempt: Login stays disabled. The remote
// desktop ends meanwhile (nothing answers RDP on the host), which frees the session window; the
// sign-in then ends the program's run without a session window instead of showing a freed one.
TEST_F(PasswordSignIn, SessionEndingWhileTheSecretServiceIsSlow)
{
    const uint secretsPid =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    ASSERT_GT(secretsPid, 0u);
    Host host(32, DataServer::UserId, false);
    host.admin.setReply("/CloudLogin.php", Reply(200, "\"" + host.address.toStdString() + "\"\r\n"));
    MessageRecorder rec;
    SignInWindow login;
    login->eUsername->setText(QStringLiteral("corp\\jsmith"));
    login->ePassword->setText(QStringLiteral("pw"));
    login->cbRememberMe->setChecked(true);
    // The service answers nothing until the session has ended.
    ASSERT_EQ(::kill(pid_t(secretsPid), SIGSTOP), 0);
    bool sawWait = false, sawEnd = false, buttonsStayedOff = true;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!sawWait) {
            if (!MainWindow || MainWindow->MsRdpClient->Server.isEmpty()) return;  // still connecting
            sawWait = true;
        }
        buttonsStayedOff = buttonsStayedOff && !login->bLogin->isEnabled() && !login->bSSO->isEnabled();
        login->bLogin->click();
        if (!MainWindow || MainWindow->SessionEnded()) {
            sawEnd = true;
            poll.stop();
            ::kill(pid_t(secretsPid), SIGCONT);
        }
    });
    poll.start();
    QTimer::singleShot(60000, [&] { ::kill(pid_t(secretsPid), SIGCONT); });  // never leave it stopped
    login->bLogin->click();
    ::kill(pid_t(secretsPid), SIGCONT);
    EXPECT_TRUE(sawWait);
    EXPECT_TRUE(sawEnd);
    EXPECT_TRUE(buttonsStayedOff);
    EXPECT_EQ(login->result(), QDialog::Accepted);
    EXPECT_EQ(MainWindow, nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(SessionWindowCount(), 0);
    // The attempt itself succeeded: the credentials are remembered.
    QString password;
    EXPECT_TRUE(ReadProtectedSetting(QStringLiteral("password"), password));
    EXPECT_EQ(password, QStringLiteral("pw"));
}

namespace {

enum class Wait { AccountRequest, InitUser, Keyring };

}  // namespace

// Every wait of a password sign-in, left by each way out: the wait ends at once (each here would
// last minutes), the attempt unwinds as a failed one without a box, and the window closes as
// Cancel closes it, which ends the program's run. Nothing is remembered.
TEST_F(PasswordSignIn, LeavingDuringEveryWaitEndsTheRunAndStoresNothing)
{
    const uint secretsPid =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    ASSERT_GT(secretsPid, 0u);
    const struct {
        const char* name;
        Wait wait;
    } waits[] = {
        {"account request", Wait::AccountRequest}, {"initUser", Wait::InitUser}, {"keyring", Wait::Keyring}};
    int scenario = 40;
    for (const auto& w : waits) {
        for (const auto& way : qmtest::kWaysOut) {
            SCOPED_TRACE(std::string(w.name) + " / " + way.name);
            Host host(scenario++, w.wait == Wait::InitUser ? DataServer::Silent : DataServer::UserId);
            qmpeer::AdminReply reply = Reply(200, "\"" + host.address.toStdString() + "\"\r\n");
            if (w.wait == Wait::AccountRequest) reply.delayMs = 120000;
            host.admin.setReply("/CloudLogin.php", reply);
            // The data server's product limits: silence goes unnoticed for tens of seconds.
            qm::RtcHttpConnection::SetTimeLimits(0, 0);
            MessageRecorder rec;
            SignInWindow login;
            login->eUsername->setText(QStringLiteral("corp\\jsmith"));
            login->ePassword->setText(QStringLiteral("pw"));
            login->cbRememberMe->setChecked(true);
            login->ePassword->setFocus();
            if (w.wait == Wait::Keyring) {
                ASSERT_EQ(::kill(pid_t(secretsPid), SIGSTOP), 0);
            }
            auto waiting = [&] {
                switch (w.wait) {
                    case Wait::AccountRequest:
                        return !host.admin.requests().empty();
                    case Wait::InitUser:
                        return !host.dataServer->requests().empty();
                    case Wait::Keyring:
                        return MainWindow && !MainWindow->MsRdpClient->Server.isEmpty();
                }
                return false;
            };
            const qmtest::LeaveDuringWait leave(waiting, way.way, login.window.get(),
                                                login.window->ePassword);
            login->bLogin->click();
            const qint64 took = leave.Left().isValid() ? leave.Left().elapsed() : -1;
            if (w.wait == Wait::Keyring) ::kill(pid_t(secretsPid), SIGCONT);
            ASSERT_TRUE(leave.Left().isValid()) << "the wait never began";
            RecordProperty(std::string("leave_ms_") + w.name + "_" + way.name, int(took));
            EXPECT_LT(took, 1000) << "the sign-in took " << took << " ms to end after the user left";
            EXPECT_TRUE(rec.boxes.empty()) << rec.texts().join(u'|').toStdString();
            EXPECT_FALSE(login->isVisible());
            EXPECT_EQ(login->result(), QDialog::Rejected);
            EXPECT_EQ(MainWindow, nullptr);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(SessionWindowCount(), 0);
            QString value;
            EXPECT_FALSE(ReadSettingString(QStringLiteral("LoginMode"), value));
            EXPECT_FALSE(ReadSettingString(QStringLiteral("username"), value));
            EXPECT_FALSE(ReadProtectedSetting(QStringLiteral("password"), value));
            // The next wait is not abandoned in advance.
            EXPECT_FALSE(qm::WaitsAbandoned());
        }
    }
}

// Without a Secret Service the password cannot be sealed: nothing is remembered (not the user
// name alone), and the user hears so once. The sign-in itself goes on. Runs in a process of its
// own (test_login_password_nokeyring), whose session bus is gone before anything reached it.
class PasswordSignInNoKeyring : public PasswordSignIn {};

TEST_F(PasswordSignInNoKeyring, RemembersNothingAndSaysSoOnce)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-no-bus");
    Host host(60, DataServer::UserId);
    host.admin.setReply("/CloudLogin.php", Reply(200, "\"" + host.address.toStdString() + "\"\r\n"));
    MessageRecorder rec;
    SignInWindow login;
    login->eUsername->setText(QStringLiteral("corp\\jsmith"));
    login->ePassword->setText(QStringLiteral("pw"));
    login->cbRememberMe->setChecked(true);
    login->bLogin->click();
    ASSERT_EQ(rec.boxes.size(), 1u) << rec.texts().join(u'|').toStdString();
    EXPECT_EQ(rec.boxes[0].first, qm::BoxKind::Information);
    EXPECT_EQ(
        rec.boxes[0].second,
        QStringLiteral("Your password cannot be remembered on this computer: no keyring is available."));
    EXPECT_EQ(login->result(), QDialog::Accepted);
    ASSERT_NE(MainWindow, nullptr);
    QString value;
    EXPECT_FALSE(ReadSettingString(QStringLiteral("username"), value));
    EXPECT_FALSE(ReadProtectedSetting(QStringLiteral("password"), value));
    EXPECT_TRUE(ReadSettingString(QStringLiteral("LoginMode"), value));
}
