// The loopback code receiver against real HTTP requests on loopback: what each request stores and
// answers, the port fall-back, the refusal of other addresses, and the waits on the main thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "sso/MicrosoftSSO.h"
#include "sso/redirect_query.h"

namespace {

// Sends hand-built requests to the receiver and checks the answer, the received mark and the code
// the wait returns. A receiver is constructed, told to listen, asked for its port and state, sent
// requests and then waited on; the state must come from that same object, or the request counts
// for nothing. Many requests are sent from the main thread with blocking sockets, so the receiver
// has to answer without this thread's event loop. The Wait fixture sends from a second thread
// while the main thread waits.
struct HttpAnswer {
    bool connected = false;
    // Stays 0 when the connection was refused or no HTTP/1.1 status line came back.
    int status = 0;
    std::string body;
};

// One request written byte for byte, so the target reaches the server exactly as given.
HttpAnswer rawRequest(const std::string& address, int port, const std::string& method,
                      const std::string& target)
{
    HttpAnswer a;
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return a;
    // Large enough for either address family; len then tells connect which of the two was filled
    // in.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(uint16_t(port));
        ::inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
        len = sizeof(sockaddr_in);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return a;
    }
    // Set before anything is sent, so a server that accepts and then hangs up still counts as
    // connected. The refusal tests rely on this difference.
    a.connected = true;
    // "Connection: close" asks the server to end the stream after its answer, which is what stops
    // the reading loop below.
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                            (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        ::close(fd);
        return a;
    }
    std::string all;
    char buf[4096];
    // Reads until the peer closes (0) or an error occurs (-1), as an answer may arrive in several
    // pieces.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
    ::close(fd);
    // The prefix takes 9 characters, so in "HTTP/1.1 200 OK" the three digits from position 9 give
    // 200.
    if (all.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(all.substr(9, 3));
    const auto split = all.find("\r\n\r\n");
    // The body starts after the blank line, 4 characters past the match, and is kept as received.
    if (split != std::string::npos) a.body = all.substr(split + 4);
    return a;
}

HttpAnswer get(int port, const std::string& target)
{
    return rawRequest("127.0.0.1", port, "GET", target);
}

// Replaces each "{S}" in its own copy of the target; a target without the marker comes back
// unchanged, as the wrong-state and missing-state cases need.
std::string withState(std::string target, const QByteArray& state)
{
    for (std::string::size_type p; (p = target.find("{S}")) != std::string::npos;)
        target.replace(p, 3, state.toStdString());
    return target;
}

const std::string kSuccess = qm::sso::kSuccessPage;
const std::string kNoCode = qm::sso::kNoCodePage;
// The error page goes on with the error, "<br>", the description and "</p>", which the cases
// append.
const std::string kErrorHead = "<h1><u>Authentication Error</u></h1><p><b>ERROR: </b>";

struct Step {
    std::string method;
    std::string target;  // "{S}" stands for the attempt's state
    int status;
    std::string body;  // the whole expected body
};

// The steps go in order to one receiver; received and code describe it after the last of them.
struct Case {
    const char* name;
    std::vector<Step> steps;
    bool received;
    QString code;  // what the wait returns
};

class Receiver : public ::testing::Test {};

TEST_F(Receiver, RequestsTable)
{
    // The code is returned undecoded, so "a%2Bb" stays as it is. The error value is escaped for
    // HTML but not percent-decoded, while the description is decoded first and escaped after:
    // "%3Cb%3E" becomes "<b>" and then "&lt;b&gt;". In "100%%25" the doubled percent gives one "%"
    // and the "25" stays, hence "100%25". A malformed description answers 500 yet still sets the
    // mark, with an empty code.
    const std::vector<Case> cases = {
        {"code found", {{"GET", "/?code=abc&x=1&state={S}", 200, kSuccess}}, true, "abc"},
        {"upper-case name", {{"GET", "/?CODE=abc&state={S}", 200, kSuccess}}, true, "abc"},
        {"first of two", {{"GET", "/?code=first&state={S}&code=second", 200, kSuccess}}, true, "first"},
        {"still percent-encoded", {{"GET", "/?code=a%2Bb&state={S}", 200, kSuccess}}, true, "a%2Bb"},
        {"any path, POST", {{"POST", "/other/path?state={S}&code=p1", 200, kSuccess}}, true, "p1"},
        {"error page",
         {{"GET", "/?code=&error=access_denied&error_description=User+declined%20consent&state={S}", 200,
           kErrorHead + "access_denied<br>User declined consent</p>"}},
         true,
         ""},
        {"error description escaped",
         {{"GET", "/?error=x&error_description=%3Cb%3E&state={S}", 200, kErrorHead + "x<br>&lt;b&gt;</p>"}},
         true,
         ""},
        {"error value escaped, %% and UTF-8",
         {{"GET", "/?error=%22a%27<i>\"'&error_description=100%%25+%C3%A9&state={S}", 200,
           kErrorHead + "%22a%27&lt;i&gt;&quot;&#39;<br>100%25 é</p>"}},
         true,
         ""},
        {"neither code nor error", {{"GET", "/?state={S}", 200, kNoCode}}, true, ""},
        {"favicon before the redirect: no mark", {{"GET", "/favicon.ico", 200, kNoCode}}, false, ""},
        {"favicon after the redirect changes nothing",
         {{"GET", "/?code=abc&state={S}", 200, kSuccess}, {"GET", "/favicon.ico", 200, kNoCode}},
         true,
         "abc"},
        {"wrong state: no mark, no code", {{"GET", "/?code=planted&state=wrong", 200, kNoCode}}, false, ""},
        {"missing state: no mark, no code", {{"GET", "/?code=planted", 200, kNoCode}}, false, ""},
        {"wrong state then the real redirect",
         {{"GET", "/?code=planted&state=x", 200, kNoCode}, {"GET", "/?code=real&state={S}", 200, kSuccess}},
         true,
         "real"},
        {"a later code overwrites",
         {{"GET", "/?code=one&state={S}", 200, kSuccess}, {"GET", "/?code=two&state={S}", 200, kSuccess}},
         true,
         "two"},
        {"malformed percent: 500, mark set",
         {{"GET", "/?error=x&error_description=100%zz&state={S}", 500,
           "Malformed percent-encoding in error_description"}},
         true,
         ""},
        {"cut percent at the end: 500",
         {{"GET", "/?error=x&state={S}&error_description=%4", 500,
           "Malformed percent-encoding in error_description"}},
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAuthCodeReceiver r;
        ASSERT_FALSE(r.State().isEmpty());
        r.StartListening();
        // Holds for each case only because the receiver before it gave the port back.
        ASSERT_EQ(r.ListeningPort, TAuthCodeReceiver::kFirstPort);
        for (const Step& s : c.steps) {
            const HttpAnswer a =
                rawRequest("127.0.0.1", r.ListeningPort, s.method, withState(s.target, r.State()));
            ASSERT_TRUE(a.connected);
            EXPECT_EQ(a.status, s.status) << s.target;
            EXPECT_EQ(a.body, s.body) << s.target;
        }
        EXPECT_EQ(r.IsReceived(), c.received);
        // A limit of 0 does not wait: it returns the code stored so far, or an empty string.
        EXPECT_EQ(r.WaitForAuthCode(0), c.code);
        r.StopListening();
    }
}

TEST_F(Receiver, StatesDifferPerAttempt)
{
    // The state exists from construction on; neither receiver is listening here.
    TAuthCodeReceiver a, b;
    EXPECT_NE(a.State(), b.State());
    EXPECT_GE(a.State().size(), 43);
}

TEST_F(Receiver, IPv6LoopbackAnswersWhereAvailable)
{
    QTcpServer probe;
    // Port 0 lets the system pick a free one, so a failure here means that the IPv6 loopback
    // itself is missing.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    TAuthCodeReceiver r;
    r.StartListening();
    const HttpAnswer a =
        rawRequest("::1", r.ListeningPort, "GET", "/?code=six&state=" + r.State().toStdString());
    ASSERT_TRUE(a.connected);
    EXPECT_EQ(a.body, kSuccess);
    EXPECT_EQ(r.WaitForAuthCode(0), "six");
}

TEST_F(Receiver, FallsBackWhenTheFirstPortIsHeld)
{
    // Held by other sockets on either loopback address, or by a second receiver.
    for (const QHostAddress& holderAddress :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        SCOPED_TRACE(holderAddress.toString().toStdString());
        QTcpServer holder;
        // Holding the port on one address is enough to move the receiver: it uses the same port
        // number on both loopbacks, so a holder on "::1" alone also forces the fall-back.
        if (!holder.listen(holderAddress, TAuthCodeReceiver::kFirstPort)) {
            // Failing to bind IPv6 may just mean the machine lacks it, but failing on IPv4 means
            // something else has the port and the test proves nothing.
            if (holderAddress.protocol() == QAbstractSocket::IPv6Protocol) continue;  // no IPv6 here
            FAIL() << "cannot hold the port";
        }
        TAuthCodeReceiver r;
        r.StartListening();
        EXPECT_EQ(r.ListeningPort, TAuthCodeReceiver::kFallbackPort);
        EXPECT_TRUE(r.IsListening());
        EXPECT_TRUE(get(r.ListeningPort, "/?code=c&state=" + r.State().toStdString()).connected);
        EXPECT_EQ(r.WaitForAuthCode(0), "c");
    }
    TAuthCodeReceiver first, second;
    first.StartListening();
    second.StartListening();
    EXPECT_EQ(first.ListeningPort, TAuthCodeReceiver::kFirstPort);
    EXPECT_EQ(second.ListeningPort, TAuthCodeReceiver::kFallbackPort);
    TAuthCodeReceiver third;
    // The first two receivers now hold both ports, so nothing is left for a third.
    EXPECT_THROW(third.StartListening(), std::runtime_error);
}

TEST_F(Receiver, BothPortsHeldRaisesAndNothingListens)
{
    QTcpServer a, b;
    // Only the IPv4 side is held, which leaves "::1" free for the receiver to bind before it
    // fails; the loop at the end checks that no such socket was left open.
    ASSERT_TRUE(a.listen(QHostAddress::LocalHost, TAuthCodeReceiver::kFirstPort));
    ASSERT_TRUE(b.listen(QHostAddress::LocalHost, TAuthCodeReceiver::kFallbackPort));
    TAuthCodeReceiver r;
    try {
        r.StartListening();
        FAIL() << "StartListening did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("49240"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(r.IsListening());
    // Nothing of ours stayed on the IPv6 loopback either.
    for (int port : {TAuthCodeReceiver::kFirstPort, TAuthCodeReceiver::kFallbackPort})
        EXPECT_FALSE(rawRequest("::1", port, "GET", "/").connected) << port;
}

TEST_F(Receiver, OtherAddressesOfTheMachineAreRefused)
{
    std::vector<std::string> others;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        // Link-local addresses are left out because connecting to them needs a scope, which the
        // raw request does not carry.
        if (a.isLoopback() || a.isLinkLocal()) continue;
        QHostAddress plain(a);
        // inet_pton does not accept a scope suffix such as "%eth0", so it is dropped from the
        // text.
        plain.setScopeId(QString());
        others.push_back(plain.toString().toStdString());
    }
    if (others.empty()) GTEST_SKIP() << "the machine has no address besides loopback";
    TAuthCodeReceiver r;
    r.StartListening();
    // Shows that the receiver is up, so the refusals below come from the address. The favicon
    // request carries no state and leaves the mark unset for the last check.
    ASSERT_TRUE(get(r.ListeningPort, "/favicon.ico").connected);  // loopback answers
    for (const std::string& address : others) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(
            rawRequest(address, r.ListeningPort, "GET", "/?state=" + r.State().toStdString()).connected);
    }
    // A bare "/?state=" with the right state would have set the mark, so an unset one confirms
    // that no request got through.
    EXPECT_FALSE(r.IsReceived());
}

TEST_F(Receiver, StopClosesThePort)
{
    TAuthCodeReceiver r;
    r.StartListening();
    r.StopListening();
    // The receiver is still alive here, so it is the stop and not the destructor that closed the
    // port.
    EXPECT_FALSE(get(TAuthCodeReceiver::kFirstPort, "/").connected);
    EXPECT_TRUE(r.IsListening());  // only CancelListening clears the mark
    r.CancelListening();
    EXPECT_FALSE(r.IsListening());
}

// The waits, on the main thread.
class Wait : public ::testing::Test {
protected:
    void SetUp() override { r.StartListening(); }
    // The answer is not looked at; the test sees the request through the wait. The thread uses
    // this fixture's receiver and must be joined before that goes. Call it again only after a
    // join, since assigning over a running std::thread ends the program.
    void sendLater(int ms, const std::string& target)
    {
        sender = std::thread([this, ms, target] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            get(r.ListeningPort, target);
        });
    }
    void TearDown() override
    {
        // The check makes a second call harmless, which matters because one test calls TearDown
        // itself before the framework does.
        if (sender.joinable()) sender.join();
    }
    TAuthCodeReceiver r;
    std::thread sender;
};

TEST_F(Wait, HidingTheWatchedWindowEndsTheWaitAtOnce)
{
    QWidget window;
    window.show();
    QElapsedTimer sinceHide;
    QTimer::singleShot(100, &window, [&] {
        window.hide();
        // Started once hide() has returned, so the time measured is what the wait needs to notice
        // and come back.
        sinceHide.start();
    });
    QElapsedTimer total;
    total.start();
    // The limit is five minutes, so an early return can only be due to the window.
    EXPECT_EQ(r.WaitForAuthCode(&window, 300000), QString());
    ASSERT_TRUE(sinceHide.isValid());
    EXPECT_LT(sinceHide.elapsed(), 50) << "the wait went on after the window was hidden";
    EXPECT_LT(total.elapsed(), 5000);
}

TEST_F(Wait, DestroyedWindowEndsTheWait)
{
    auto* window = new QWidget;
    window->show();
    // Runs inside the wait's own event loop, so the window is deleted while it is being watched
    // and the wait must not use the pointer afterwards.
    QTimer::singleShot(50, [window] { delete window; });
    EXPECT_EQ(r.WaitForAuthCode(window, 300000), QString());
}

TEST_F(Wait, TheRedirectEndsTheWaitWithItsCode)
{
    QWidget window;
    window.show();
    sendLater(100, "/?code=xyz&state=" + r.State().toStdString());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(r.WaitForAuthCode(&window, 300000), "xyz");
    EXPECT_LT(t.elapsed(), 5000);
    // Joins the first sender so that the thread variable can be assigned again below.
    TearDown();
    r.StopListening();
    TAuthCodeReceiver plain;
    plain.StartListening();
    sender = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        get(plain.ListeningPort, "/?code=plain&state=" + plain.State().toStdString());
    });
    // The form without a window must end on the redirect as well.
    EXPECT_EQ(plain.WaitForAuthCode(300000), "plain");
}

TEST_F(Wait, ThePlainWaitEndsAtItsLimitEmpty)
{
    sendLater(10, "/favicon.ico");  // a stray request does not end it
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(r.WaitForAuthCode(400), QString());
    // The lower bound shows that the stray request did not cut the wait short; the upper one
    // leaves 1.5 seconds for a slow machine.
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_LT(t.elapsed(), 400 + 1500);
}

TEST_F(Wait, AConditionThatHoldsReturnsAtOnce)
{
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(r.WaitForAuthCode(0), QString());
    // A negative limit counts as already over, not as endless.
    EXPECT_EQ(r.WaitForAuthCode(-5), QString());
    QWidget hidden;  // never shown
    // Asked before any code is stored, so the empty answer comes from the window not being
    // visible.
    EXPECT_EQ(r.WaitForAuthCode(&hidden, 300000), QString());
    get(r.ListeningPort, "/?code=early&state=" + r.State().toStdString());
    // The request above was answered before this call, so the wait finds its code ready and must
    // not enter a five-minute wait.
    EXPECT_EQ(r.WaitForAuthCode(300000), "early");
    QWidget window;
    window.show();
    // Taking the code does not use it up: a second wait returns it again.
    EXPECT_EQ(r.WaitForAuthCode(&window, 300000), "early");
    // Covers the five waits and the request together.
    EXPECT_LT(t.elapsed(), 100);
}

TEST_F(Wait, TheEventLoopRunsDuringTheWait)
{
    int fired = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
    // A 20 ms timer can fire about 15 times in 300 ms; asking for 5 leaves room for a busy machine
    // while still failing if the wait blocks the thread.
    timer.start(20);
    r.WaitForAuthCode(300);
    EXPECT_GE(fired, 5);
    // Counted afresh, so that ticks from the plain wait cannot stand in for the one that watches a
    // window.
    fired = 0;
    QWidget window;
    window.show();
    r.WaitForAuthCode(&window, 300);
    EXPECT_GE(fired, 5);
}

}  // namespace
