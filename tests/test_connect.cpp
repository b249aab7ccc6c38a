// The connect sequence against a real HTTPS administration service on a loopback host: what the
// account request and the e-mail look-up send, byte for byte, and what every answer shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <memory>

#include "admin_peer.h"
#include "connect_fixture.h"
#include "platform/rdp/MsRdpClient.h"
#include "session/account_request.h"
#include "session/main_u.h"

using qmpeer::AdminPeer;
using qmpeer::AdminReply;
using namespace qmtest;

namespace {

AdminReply Reply(int status, std::string body = {}, int delayMs = 0)
{
    AdminReply r;
    r.status = status;
    r.body = std::move(body);
    r.delayMs = delayMs;
    return r;
}

// One loopback host with the administration service on 443.
class AdminHost {
public:
    // The scenario number picks the loopback host. A constructor cannot use ASSERT, so a failed
    // start is recorded here and kept in `started`, which a test asserts before it goes on.
    explicit AdminHost(int scenario) : host(scenarioHost(scenario))
    {
        std::string error;
        started = peer.start(host.toStdString(), 443, testCa().certFile(), testCa().keyFile(), {}, &error);
        EXPECT_TRUE(started) << error;
        UseDeploymentHost(host);
    }
    // The request targets in the order the peer lists them. Comparing the whole list also catches
    // a request too many, not just a wrong one.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> t;
        for (const auto& r : peer.requests()) t.push_back(r.target);
        return t;
    }
    QString host;
    AdminPeer peer;
    bool started = false;
};

void ExpectNoSecret(const MessageRecorder& rec, const QStringList& secrets)
{
    for (const QString& text : rec.texts()) {
        for (const QString& s : secrets) {
            // Any text contains the empty string, so a row without a password would fail here for
            // no reason.
            if (s.isEmpty()) continue;
            EXPECT_FALSE(text.contains(s)) << "a secret in the message " << text.toStdString();
        }
    }
}

struct SessionWindow {
    SessionWindow() : window(std::make_unique<Tmain>()) {}
    std::unique_ptr<Tmain> window;
    Tmain* operator->() { return window.get(); }
};

}  // namespace

TEST(AccountText, TrimUpperAndEncode)
{
    using namespace qm::account;
    // Code 127 is above 32 and stays; so do the Unicode blanks.
    EXPECT_EQ(TrimControl(QStringLiteral(" \t\r\n\x01 a b \x1f\x7f")), QStringLiteral("a b \x1f\x7f"));
    EXPECT_EQ(TrimControl(QString(QChar(0xA0)) + u'x' + QChar(0x2003)),
              QString(QChar(0xA0)) + u'x' + QChar(0x2003));
    EXPECT_EQ(TrimControl(QStringLiteral("   ")), QString());
    // Only a to z change. Full Unicode upper-casing would turn ß into SS and ı into I, and so name
    // another account.
    EXPECT_EQ(UpperAscii(QStringLiteral("corp/j\\smith äöü ß ı")), QStringLiteral("CORP/J\\SMITH äöü ß ı"));
    // Encoding works on the UTF-8 bytes with upper-case hex digits; letters, digits and - . _ ~
    // stay. The last character of the fourth row is a surrogate pair in the QString and must come
    // out as one four-byte sequence, F0 9D 84 9E, not as two halves.
    const struct {
        QString in;
        QString out;
    } enc[] = {
        {QStringLiteral("AZaz09-._~"), QStringLiteral("AZaz09-._~")},
        {QStringLiteral("a&b+c=d"), QStringLiteral("a%26b%2Bc%3Dd")},
        {QStringLiteral(" %/?#\\\"'"), QStringLiteral("%20%25%2F%3F%23%5C%22%27")},
        {QStringLiteral("é€𝄞"), QStringLiteral("%C3%A9%E2%82%AC%F0%9D%84%9E")},
        {QStringLiteral("\x01\x7f"), QStringLiteral("%01%7F")},
    };
    for (const auto& c : enc) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in.toStdString();
    // The last line gets its CR LF too, so an answer that came without a final line break still
    // ends in one.
    EXPECT_EQ(AnswerText({QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a\r\nb\r\n"));
    // The word is matched in any case, but only at the very start: a single blank before the brace
    // makes the text no refusal.
    EXPECT_TRUE(IsRefusal(QStringLiteral("{\"ERROR\": 1}")));
    EXPECT_FALSE(IsRefusal(QStringLiteral(" {\"error\":")));
    // The reason is cut from the word message onwards, without its opening quote, and the rest of
    // the JSON stays in. Without that word the whole answer is the reason.
    EXPECT_EQ(RefusalReason(QStringLiteral("{\"error\":1,\"message\":\"x\"}\r\n")),
              QStringLiteral("message\":\"x\"}\r\n"));
    EXPECT_EQ(RefusalReason(QStringLiteral("{\"error\":1}\r\n")), QStringLiteral("{\"error\":1}\r\n"));
}

// What the account request carries, for the sign-in names and passwords a user may type. The
// service refuses with 401, so each row ends at the account step.
TEST(ConnectAccountRequest, SendsTheAccountExactlyEncoded)
{
    AdminHost admin(0);
    ASSERT_TRUE(admin.started);
    admin.peer.setReply("/CloudLogin.php", Reply(401));
    const std::string marker = kSsoMarker.toStdString();
    // A backslash is the separator when there is one, and a slash then stays part of the domain:
    // corp/j\smith gives the domain CORP/J, sent as CORP%2FJ, and the user SMITH. Without a
    // backslash the slash separates. An empty user or domain is still sent, blanks are cut only at
    // the ends of a password, and for a Microsoft sign-in the marker takes the place of the
    // password, even of a typed one.
    const struct {
        QString user;
        QString password;
        bool sso;
        std::string target;
    } rows[] = {
        {QStringLiteral("CORP\\jsmith"), QStringLiteral("secret"), false,
         "/CloudLogin.php?u=JSMITH&d=CORP&p=secret"},
        {QStringLiteral("corp/jsmith"), QStringLiteral("secret"), false,
         "/CloudLogin.php?u=JSMITH&d=CORP&p=secret"},
        {QStringLiteral("corp/j\\smith"), QStringLiteral("pw"), false,
         "/CloudLogin.php?u=SMITH&d=CORP%2FJ&p=pw"},
        {QStringLiteral("corp\\jsmith"), QStringLiteral("  a&b+c=d%  "), false,
         "/CloudLogin.php?u=JSMITH&d=CORP&p=a%26b%2Bc%3Dd%25"},
        {QStringLiteral(" \tcorp\\jsmith\r\n"), QStringLiteral("\x01p w\x1f"), false,
         "/CloudLogin.php?u=JSMITH&d=CORP&p=p%20w"},
        {QStringLiteral("corp\\jšmith"), QStringLiteral("x"), false,
         "/CloudLogin.php?u=J%C5%A1MITH&d=CORP&p=x"},
        {QStringLiteral("ñcorp\\x"), QStringLiteral("é ü"), false,
         "/CloudLogin.php?u=X&d=%C3%B1CORP&p=%C3%A9%20%C3%BC"},
        {QStringLiteral("corp\\"), QStringLiteral("pw"), false, "/CloudLogin.php?u=&d=CORP&p=pw"},
        {QStringLiteral("\\jsmith"), QStringLiteral("pw"), false, "/CloudLogin.php?u=JSMITH&d=&p=pw"},
        {QStringLiteral("corp\\jsmith"), QString(), true, "/CloudLogin.php?u=JSMITH&d=CORP&p=" + marker},
        {QStringLiteral("corp\\jsmith"), QStringLiteral("typed"), true,
         "/CloudLogin.php?u=JSMITH&d=CORP&p=" + marker},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        // One peer serves the rows in turn; without this the targets of earlier rows would still
        // be in the list compared below.
        admin.peer.clearRequests();
        MessageRecorder rec;
        FakeSignIn login(row.user, row.password);
        SessionWindow w;
        EXPECT_FALSE(w->Connect(row.sso));
        // Exactly one request: a refused account is not tried again.
        EXPECT_EQ(admin.targets(), std::vector<std::string>{row.target});
        // ASSERT, because boxes[0] is read next and must exist.
        ASSERT_EQ(rec.boxes.size(), 1u);
        EXPECT_EQ(rec.boxes[0].first, qm::BoxKind::Error);
        EXPECT_EQ(rec.boxes[0].second, QStringLiteral("Incorrect Username or Password"));
        ExpectNoSecret(rec, {row.password.trimmed(), kSsoMarker, kRdpPassword, kSecureKey});
    }
}

// Names and passwords that are refused before anything is sent.
TEST(ConnectAccountRequest, RefusesBadInputWithoutSending)
{
    AdminHost admin(1);
    ASSERT_TRUE(admin.started);
    // The peer would answer if asked, so the empty request list at the end means that nothing was
    // sent, not that nobody was listening.
    admin.peer.setReply("/CloudLogin.php", Reply(401));
    // The user name is checked before the password: with both blank, the name is reported. A
    // Microsoft sign-in needs no password, so jsmith without one gets as far as the backslash
    // check. Two separators of the same kind are refused, as in a/b/c, while one slash together
    // with one backslash is accepted by the test above.
    const struct {
        QString user;
        QString password;
        bool sso;
        QString message;
    } rows[] = {
        {QString(), QStringLiteral("pw"), false, QStringLiteral("Missing Username.!")},
        {QStringLiteral(" \t\r\n "), QStringLiteral("pw"), false, QStringLiteral("Missing Username.!")},
        {QStringLiteral("   "), QString(), false, QStringLiteral("Missing Username.!")},
        {QStringLiteral("   "), QString(), true, QStringLiteral("Missing Username.!")},
        {QStringLiteral("corp\\jsmith"), QString(), false, QStringLiteral("Missing Password.!")},
        {QStringLiteral("corp\\jsmith"), QStringLiteral(" \t\x01 "), false,
         QStringLiteral("Missing Password.!")},
        {QStringLiteral("jsmith"), QStringLiteral("pw"), false,
         QStringLiteral("Incorrect Username. Missing backslash!")},
        {QStringLiteral("jsmith"), QString(), true, QStringLiteral("Incorrect Username. Missing backslash!")},
        {QStringLiteral("CORP\\j\\smith"), QStringLiteral("pw"), false,
         QStringLiteral("Incorrect Username.")},
        {QStringLiteral("a/b/c"), QStringLiteral("pw"), false, QStringLiteral("Incorrect Username.")},
        {QStringLiteral("\\\\"), QStringLiteral("pw"), false, QStringLiteral("Incorrect Username.")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user.toStdString() + " / " + row.message.toStdString());
        MessageRecorder rec;
        FakeSignIn login(row.user, row.password);
        SessionWindow w;
        EXPECT_FALSE(w->Connect(row.sso));
        ASSERT_EQ(rec.boxes.size(), 1u);
        EXPECT_EQ(rec.boxes[0].first, qm::BoxKind::Error);
        EXPECT_EQ(rec.boxes[0].second, row.message);
    }
    // Looked at once after the loop; the requests are not cleared in between, so one sent by an
    // earlier row would still show.
    EXPECT_TRUE(admin.peer.requests().empty());
}

// Every answer of the account request that ends the sequence, with its exact message.
TEST(ConnectAccountRequest, ShowsEveryAnswerExactly)
{
    AdminHost admin(2);
    ASSERT_TRUE(admin.started);
    const QString tail =
        QStringLiteral("\rPlease try again. If the error persists please contact Tarnwick Support");
    // The status set here never reaches the client, as the connection ends without an answer; the
    // row expects status 0.
    AdminReply dropped = Reply(200);
    dropped.closeWithoutAnswer = true;
    // The body counts as a refusal only with status 200: the 401 row carries an error text too and
    // still gets the fixed message. Answer lines are split at LF or CR LF and joined again with CR
    // LF, so {"ERROR": 7} followed by a lone LF is shown with CR LF. The redirect of the 302 row
    // is reported, not followed. The late row answers after 8000 ms against a limit of 3 seconds,
    // so it ends as status 0 like a dropped connection.
    const struct {
        AdminReply reply;
        QString message;
        int limit = 0;  // seconds; 0 keeps the product's 120
    } rows[] = {
        {Reply(200, "{\"error\":true,\"message\":\"Account locked\"}"),
         QStringLiteral("The following error occured:\rmessage\":\"Account locked\"}\r\n") + tail},
        {Reply(200, "{\"ERROR\": 7}\n"),
         QStringLiteral("The following error occured:\r{\"ERROR\": 7}\r\n") + tail},
        {Reply(200, "{\"Error\":1,\n\"message\": \"a\"\r\n}"),
         QStringLiteral("The following error occured:\rmessage\": \"a\"\r\n}\r\n") + tail},
        {Reply(401, "{\"error\":1}"), QStringLiteral("Incorrect Username or Password")},
        {Reply(504),
         QStringLiteral("Host not responding!\r\rCORP may not be configured for Quillmere Desktop.")},
        {Reply(500), QStringLiteral("Could not connect due to an unexpected error.\r(Status: 500)")},
        {Reply(302), QStringLiteral("Could not connect due to an unexpected error.\r(Status: 302)")},
        {Reply(404), QStringLiteral("Could not connect due to an unexpected error.\r(Status: 404)")},
        {Reply(200, "\"127.0.0.1\"\r\n", 8000),
         QStringLiteral("Could not connect due to an unexpected error.\r(Status: 0)"), 3},
        {dropped, QStringLiteral("Could not connect due to an unexpected error.\r(Status: 0)")},
        // Far beyond any answer of the service: unreadable, not kept.
        {Reply(200, "\"" + std::string(100 * 1024, '1') + "\"\r\n"),
         QStringLiteral("Could not connect due to an unexpected error.\r(Status: 0)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message.toStdString());
        admin.peer.setReply("/CloudLogin.php", row.reply);
        // Set anew for each row, since the limit belongs to the class and not to the window; a row
        // with 0 undoes the 3 seconds of the one before it.
        Tmain::SetAccountRequestTimeOutForTests(row.limit);
        MessageRecorder rec;
        FakeSignIn login(QStringLiteral("corp\\jsmith"), QStringLiteral("pw&1"));
        SessionWindow w;
        EXPECT_FALSE(w->Connect(false));
        ASSERT_EQ(rec.boxes.size(), 1u);
        EXPECT_EQ(rec.boxes[0].first, qm::BoxKind::Error);
        EXPECT_EQ(rec.boxes[0].second, row.message);
        // The name is taken over before the answer is known, so it is there, in upper case, even
        // though the connection failed.
        EXPECT_EQ(w->sUserName, QStringLiteral("JSMITH"));
        // The password is looked for as typed and as pw%261, the form it has in the request
        // address, because a message quoting that address would give it away just the same.
        ExpectNoSecret(
            rec, {QStringLiteral("pw&1"), QStringLiteral("pw%261"), kSsoMarker, kRdpPassword, kSecureKey});
    }
    // The limit outlives this test, so the normal one is put back for those that run after it in
    // the same process.
    Tmain::SetAccountRequestTimeOutForTests(0);
}

// No administration service at all: status 0.
TEST(ConnectAccountRequest, NoServiceIsStatusZero)
{
    // The deployment names a host on which this test starts no peer, so there is nothing to answer
    // the request.
    UseDeploymentHost(scenarioHost(3));
    MessageRecorder rec;
    FakeSignIn login(QStringLiteral("corp\\jsmith"), QStringLiteral("pw"));
    SessionWindow w;
    EXPECT_FALSE(w->Connect(false));
    EXPECT_EQ(rec.texts(),
              QStringList{QStringLiteral("Could not connect due to an unexpected error.\r(Status: 0)")});
}

// The desktop host's address is the answer without quotes and blanks. No data server listens
// there, so the sequence then ends with the data server message and keeps what it has filled.
TEST(ConnectAccountRequest, TakesTheHostAddressFromTheAnswer)
{
    AdminHost admin(4);
    ASSERT_TRUE(admin.started);
    const std::string host = admin.host.toStdString();
    // Quotes and blanks around the address are dropped however many there are: the last body has
    // two opening quotes, no closing one and an empty line at the end.
    const std::string bodies[] = {"\"" + host + "\"", "\"" + host + "\"\r\n", " " + host + " \n",
                                  "\"\"" + host + "\r\n\r\n"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        admin.peer.setReply("/CloudLogin.php", Reply(200, body));
        MessageRecorder rec;
        FakeSignIn login(QStringLiteral("corp\\jsmith"), QStringLiteral("pw"));
        SessionWindow w;
        EXPECT_FALSE(w->Connect(false));
        EXPECT_EQ(w->ServerIp, admin.host);
        // This message comes from the step after the account request, so it also shows that the
        // address was accepted.
        EXPECT_EQ(rec.texts(),
                  QStringList{QStringLiteral(
                      "Could not connect to the Quillmere Data Server.\r\rPlease ensure that your Firewall "
                      "allows both outgoing and incoming traffic on port 96 for TCP & UDP.")});
        // A data server link that could not be made must not be left behind in the window.
        EXPECT_EQ(w->TetherClient, nullptr);
    }
}

// The e-mail look-up of a Microsoft sign-in.
TEST(ConnectWithSSO, LooksTheAccountUpByEmail)
{
    AdminHost admin(5);
    ASSERT_TRUE(admin.started);
    const QString email = QStringLiteral("J.Smith+x@corp.example");
    // The plus sign must travel as %2B, since a plain + in a query is commonly read as a blank and
    // would look up another address.
    const std::string lookUp = "/GetUserByEmail.php?e=J.Smith%2Bx%40corp.example";
    {
        SCOPED_TRACE("401");
        admin.peer.setReply("/GetUserByEmail.php", Reply(401));
        MessageRecorder rec;
        FakeSignIn login{QString(), QString()};
        SessionWindow w;
        EXPECT_FALSE(w->ConnectWithSSO(email));
        // Only the look-up went out: without an account name there is no account request.
        EXPECT_EQ(admin.targets(), std::vector<std::string>{lookUp});
        EXPECT_EQ(rec.texts(), QStringList{QStringLiteral(
                                   "Your email address J.Smith+x@corp.example is not registered in "
                                   "Quillmere.\r\rPlease ask your Quillmere administrator to add you.")});
        EXPECT_EQ(login.user, QString());
    }
    {
        SCOPED_TRACE("500");
        // The peer is shared by the three blocks, so the requests of the block before have to go.
        admin.peer.clearRequests();
        admin.peer.setReply("/GetUserByEmail.php", Reply(500));
        MessageRecorder rec;
        FakeSignIn login{QString(), QString()};
        SessionWindow w;
        EXPECT_FALSE(w->ConnectWithSSO(email));
        EXPECT_EQ(admin.targets(), std::vector<std::string>{lookUp});
        EXPECT_EQ(
            rec.texts(),
            QStringList{QStringLiteral("Could not connect due to an unexpected error.\r(Status: 500)")});
    }
    {
        SCOPED_TRACE("200, then the account request with the marker");
        admin.peer.clearRequests();
        // The look-up answers with the account name and a line break, as a service writes a line
        // of text.
        admin.peer.setReply("/GetUserByEmail.php", Reply(200, "corp\\jsmith\r\n"));
        admin.peer.setReply("/CloudLogin.php", Reply(401));
        MessageRecorder rec;
        FakeSignIn login{QString(), QString()};
        SessionWindow w;
        EXPECT_FALSE(w->ConnectWithSSO(email));
        // The two requests must come in this order, as the second is built from the answer to the
        // first. The name from the look-up is trimmed, split and upper-cased like a typed one, and
        // the marker stands where the password would be.
        EXPECT_EQ(admin.targets(), (std::vector<std::string>{lookUp, "/CloudLogin.php?u=JSMITH&d=CORP&p=" +
                                                                         kSsoMarker.toStdString()}));
        // The answer is put into the sign-in unchanged, with its CR LF; the trimming happens only
        // when the account request is made.
        EXPECT_EQ(login.user, QStringLiteral("corp\\jsmith\r\n"));
        EXPECT_EQ(rec.texts(), QStringList{QStringLiteral("Incorrect Username or Password")});
        ExpectNoSecret(rec, {kSsoMarker, kRdpPassword, kSecureKey});
    }
}

// The texts break lines with CR; the box shows them as separate lines, as plain text (an answer
// of the service never turns into markup), with the error icon.
TEST(ConnectMessages, ErrorBoxShowsCarriageReturnsAsLineBreaks)
{
    QString shownText;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    Qt::TextFormat shownFormat = Qt::AutoText;
    // Queued before the box opens, because ShowMessageBox returns only once the box is closed. The
    // box's own event loop runs this, reads what is shown and closes it; otherwise the test would
    // wait for a click. The captured locals are still alive then, as the call below has not
    // returned.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shownText = box->text();
        shownIcon = box->icon();
        shownFormat = box->textFormat();
        box->accept();
    });
    qm::ShowMessageBox(qm::BoxKind::Error,
                       QStringLiteral("The following error occured:\r<b>x</b>\"}\r\n\rPlease try again."));
    // CR LF counts as one break and a lone CR as another, so CR LF CR becomes two line feeds and
    // not three. The <b> tags stay visible as typed.
    EXPECT_EQ(shownText, QStringLiteral("The following error occured:\n<b>x</b>\"}\n\nPlease try again."));
    EXPECT_EQ(shownIcon, QMessageBox::Critical);
    EXPECT_EQ(shownFormat, Qt::PlainText);
}

// A server's text has no limit of its own: a box shows at most a screenful of it.
TEST(ConnectMessages, BoxesShowAtMostAScreenful)
{
    const QString e = QString(QChar(0x2026));
    const QString line = QStringLiteral("line\r\n");
    // Up to 25 lines pass unchanged. With 26, the first 25 stay and an ellipsis takes the place of
    // the last break and what follows it. CR LF is one break here, not two, or the 25-line row
    // would be cut. The long line is cut to kBoxMaxChars characters, and the ellipsis comes on top
    // of that number.
    const struct {
        const char* name;
        QString in;
        QString out;
    } rows[] = {
        {"short", QStringLiteral("a\rb"), QStringLiteral("a\rb")},
        {"25 lines", line.repeated(24) + QStringLiteral("end"), line.repeated(24) + QStringLiteral("end")},
        {"26 lines (CR LF)", line.repeated(26), line.repeated(24) + QStringLiteral("line") + e},
        {"26 lines (lone CR)", QStringLiteral("x\r").repeated(26),
         QStringLiteral("x\r").repeated(24) + QStringLiteral("x") + e},
        {"long line", QString(5000, u'y'), QString(qm::kBoxMaxChars, u'y') + e},
    };
    for (const auto& row : rows) EXPECT_EQ(qm::ScreenfulOf(row.in), row.out) << row.name;

    // Through the connect sequence: a refusal with a long text.
    AdminHost admin(7);
    ASSERT_TRUE(admin.started);
    std::string body = "{\"error\":true,\"message\":\"";
    // 400 lines are far more than a box shows, so the cut must take effect.
    for (int i = 0; i < 400; ++i) body += "reason " + std::to_string(i) + "\r\n";
    body += "\"}";
    admin.peer.setReply("/CloudLogin.php", Reply(200, body));
    MessageRecorder rec;
    FakeSignIn login(QStringLiteral("corp\\jsmith"), QStringLiteral("pw"));
    SessionWindow w;
    EXPECT_FALSE(w->Connect(false));
    ASSERT_EQ(rec.boxes.size(), 1u);
    // Counts CR only, which is enough because CR LF and the lone CR of the product's own texts
    // both contain exactly one.
    EXPECT_LE(rec.boxes[0].second.count(u'\r'), qm::kBoxMaxLines);
    // The ellipsis is the very end, so the cut applies to the finished message, and the usual
    // closing request to try again is cut off with the rest.
    EXPECT_TRUE(rec.boxes[0].second.endsWith(e));
}

// The desktop host's address is handed to the data server link and the remote desktop control:
// only a host name or an IP literal is taken; anything else ends the sequence as an unreadable
// answer before either sees it.
TEST(ConnectAccountRequest, TakesOnlyAHostFromTheAnswer)
{
    // Underscores and bare IPv6 addresses are taken. A port, an IPv6 zone, an empty label between
    // two dots, a leading dash, a user part, a path or a blank or line break inside the text makes
    // it no host.
    const struct {
        const char* text;
        bool host;
    } table[] = {
        {"10.1.2.3", true},
        {"desk-01.corp.example", true},
        {"DESK_7", true},
        {"fd00::12", true},
        {"::1", true},
        {"", false},
        {"/tmp/.X11-unix/X0", false},
        {"|3", false},
        {"-v", false},
        {"desk 1", false},
        {"desk.example:3389", false},
        {"a..b", false},
        {"fe80::1%eth0", false},
        {"desk\r\nx", false},
        {"user@desk", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(qm::account::IsHostAddress(QString::fromUtf8(row.text)), row.host) << row.text;

    AdminHost admin(8);
    ASSERT_TRUE(admin.started);
    // The last body shows that blanks and line breaks inside the answer are not simply removed: a
    // b and c must not be joined into the valid host name abc. The third is empty once its quotes
    // are gone.
    for (const std::string body : {"\"/tmp/.X11-unix/X0\"\r\n", "\"|3\"\r\n", "\"\"\r\n", "a b\r\nc\r\n"}) {
        SCOPED_TRACE(body);
        admin.peer.setReply("/CloudLogin.php", Reply(200, body));
        MessageRecorder rec;
        FakeSignIn login(QStringLiteral("corp\\jsmith"), QStringLiteral("pw"));
        SessionWindow w;
        EXPECT_FALSE(w->Connect(false));
        // The request itself succeeded, so the message carries status 200, unlike the oversized
        // answer above, which is reported as 0.
        EXPECT_EQ(
            rec.texts(),
            QStringList{QStringLiteral("Could not connect due to an unexpected error.\r(Status: 200)")});
        // The remote desktop control must not have been given the text, not even for a connection
        // that then fails.
        EXPECT_TRUE(w->MsRdpClient->Server.isEmpty());
    }
}
