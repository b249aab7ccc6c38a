// TWebFetch against real local servers: HTTPS with a CA made at test time, plain HTTP, resets, slow
// and silent peers. Addresses: 127.0.3.1-.9 (ports 443 and 80).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

#include "net/qmWebFetch.h"
#include "peers/scriptedserver.h"
#include "peers/testca.h"
#include "platform/deployment.h"
#include "platform/mainwait.h"

namespace {

using qmtest::ScriptedServer;
using qmtest::ServerConnection;

// Longer than the slowest answer of the service below (/slow, 1.5 s): a check that no event
// comes waits this long for the event first.
constexpr int kLateAnswerMs = 2500;

const std::string kMain = "127.0.3.1";       // the service: answers by target
const std::string kResets = "127.0.3.3";     // resets every connection
const std::string kPlain = "127.0.3.4";      // plain HTTP, records request heads
const std::string kOtherCa = "127.0.3.5";    // certificate from a CA nobody trusts
const std::string kWrongName = "127.0.3.6";  // certificate for another name

// Answers of the service, by target.
void serviceScript(ServerConnection& c)
{
    const std::string head = c.readRequestHead();
    if (head.empty()) return;
    const std::string target = head.substr(4, head.find(' ', 4) - 4);
    if (target == "/ok") {
        c.write(ScriptedServer::response(200, "OK", "first\r\nsecond\nthird\rfourth"));
    } else if (target == "/401") {
        c.write(ScriptedServer::response(401, "Unauthorized", "no"));
    } else if (target == "/504") {
        c.write(ScriptedServer::response(504, "Gateway Timeout", "late"));
    } else if (target == "/parts") {
        // Header, then the body in three parts with pauses between them.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\n");
        c.write("part one\r\n");
        if (!c.pause(100)) return;
        c.write("part two\r\n");
        if (!c.pause(100)) return;
        c.write("end!");
    } else if (target == "/slow") {
        if (!c.pause(1500)) return;
        c.write(ScriptedServer::response(200, "OK", "slow"));
    } else if (target == "/brief") {
        if (!c.pause(300)) return;
        c.write(ScriptedServer::response(200, "OK", "brief"));
    } else if (target == "/garbage") {
        c.write("SOMETHING ELSE ENTIRELY\r\n\r\n");
    } else if (target == "/partial") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
    } else if (target == "/close") {
        return;  // closes without a word
    } else if (target == "/hang") {
        c.holdUntilStopped();
    } else {
        c.write(ScriptedServer::response(404, "Not Found", ""));
    }
}

class WebFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The direct and system routes must not meet a proxy of the machine's.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(v);
        ca = new qmtest::TestCa("WebFetch Test CA");
        caDir = new QTemporaryDir;
        caFile = caDir->filePath("ca.pem");
        ASSERT_TRUE(qmtest::writeTextFile(caFile.toStdString(), ca->certPem()));
        const qmtest::PemPair leaf = ca->issueServer({kMain, kResets});
        const qmtest::TestCa stranger("Unknown CA");
        const qmtest::PemPair strangerLeaf = stranger.issueServer({kOtherCa});
        const qmtest::PemPair wrongName = ca->issueServer({"other.example.test", "127.0.3.99"});
        main = new ScriptedServer(kMain, 443, serviceScript, leaf.cert, leaf.key);
        resets = new ScriptedServer(
            kResets, 443, [](ServerConnection& c) { c.reset(); }, leaf.cert, leaf.key);
        plain = new ScriptedServer(kPlain, 80, [](ServerConnection& c) {
            if (!c.readRequestHead().empty()) c.write(ScriptedServer::response(200, "OK", "plain"));
        });
        otherCa = new ScriptedServer(kOtherCa, 443, serviceScript, strangerLeaf.cert, strangerLeaf.key);
        wrongHost = new ScriptedServer(kWrongName, 443, serviceScript, wrongName.cert, wrongName.key);
        for (ScriptedServer* s : {main, resets, plain, otherCa, wrongHost}) {
            std::string error;
            ASSERT_TRUE(s->start(&error)) << error;
        }
    }
    static void TearDownTestSuite()
    {
        for (ScriptedServer* s : {main, resets, plain, otherCa, wrongHost}) delete s;
        delete ca;
        delete caDir;
    }

    static std::unique_ptr<TWebFetch> blockingFetcher(const std::string& host, const QString& target,
                                                      int timeOut = 5)
    {
        auto f = std::make_unique<TWebFetch>();
        f->setCaBundle(caFile);
        f->setURL(QString::fromStdString("https://" + host) + target);
        f->setWaitForResponse(true);
        f->setTimeOut(timeOut);
        return f;
    }

    static inline qmtest::TestCa* ca = nullptr;
    static inline QTemporaryDir* caDir = nullptr;
    static inline QString caFile;
    static inline ScriptedServer* main = nullptr;
    static inline ScriptedServer* resets = nullptr;
    static inline ScriptedServer* plain = nullptr;
    static inline ScriptedServer* otherCa = nullptr;
    static inline ScriptedServer* wrongHost = nullptr;
};

TEST_F(WebFetchTest, BlockingFetchHoldsTheOutcome)
{
    struct Case {
        const char* target;
        int status;
        const char* text;
        QStringList lines;  // for 200
    };
    const Case cases[] = {
        {"/ok", 200, "OK", {"first", "second", "third", "fourth"}},
        {"/parts", 200, "OK", {"part one", "part two", "end!"}},
        {"/401", 401, "Unauthorized", {}},
        {"/504", 504, "Gateway Timeout", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto f = blockingFetcher(kMain, c.target);
        f->Fetch(false);
        EXPECT_EQ(f->LastStatusCode, c.status);
        EXPECT_EQ(f->LastStatusText, c.text);
        if (c.status == 200) {
            ASSERT_NE(f->LastResponse, nullptr);
            EXPECT_EQ(*f->LastResponse, c.lines);
        } else {
            EXPECT_EQ(f->LastResponse, nullptr);  // the body of a failure is not read
        }
    }
    // What went on the wire: the request line, the Host header and the agent.
    const std::string head = main->requestHeads().front();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /ok HTTP/1.1");
    EXPECT_NE(head.find("\r\nHost: 127.0.3.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Tarnwick\r\n"), std::string::npos) << head;
}

TEST_F(WebFetchTest, DeploymentCaBundleIsTrusted)
{
    qm::DeploymentValues d;
    d.caBundle = caFile;
    qm::SetDeploymentForTests(d);
    TWebFetch f;
    f.setURL(QString::fromStdString("https://" + kMain + "/ok"));
    f.setWaitForResponse(true);
    f.setTimeOut(5);
    f.Fetch(false);
    qm::SetDeploymentForTests({});
    EXPECT_EQ(f.LastStatusCode, 200);
}

TEST_F(WebFetchTest, HandlersInBlockingMode)
{
    // A body in several parts is handled once, whole, after its last part.
    auto f = blockingFetcher(kMain, "/parts");
    int calls = 0;
    QStringList got;
    bool onWorker = false;
    f->setOnHttpResponse([&](TWebFetch* sender, const QStringList& lines) {
        EXPECT_EQ(sender, f.get());
        ++calls;
        got = lines;
        onWorker = QThread::currentThread() != qApp->thread();
    });
    f->Fetch(false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, QStringList({"part one", "part two", "end!"}));
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(f->LastStatusCode, 200);
    EXPECT_EQ(f->LastResponse, nullptr);  // a handler takes the body instead

    int failedStatus = 0;
    QString failedText;
    f->setURL(QString::fromStdString("https://" + kMain + "/401"));
    f->setOnHttpFailed([&](TWebFetch*, int status, const QString& text) {
        failedStatus = status;
        failedText = text;
    });
    f->Fetch(false);
    EXPECT_EQ(failedStatus, 401);
    EXPECT_EQ(failedText, "Unauthorized");
}

TEST_F(WebFetchTest, SecondFetchResetsStatusButKeepsTheEarlierBody)
{
    auto f = blockingFetcher(kMain, "/ok");
    f->Fetch(false);
    ASSERT_EQ(f->LastStatusCode, 200);
    // A server that never answers: the wait ends at the limit with status 0.
    f->setURL(QString::fromStdString("https://" + kMain + "/hang"));
    f->setTimeOut(1);
    QElapsedTimer clock;
    clock.start();
    f->Fetch(false);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_EQ(f->LastStatusCode, 0);
    EXPECT_TRUE(f->LastStatusText.isEmpty());
    ASSERT_NE(f->LastResponse, nullptr);
    EXPECT_EQ(f->LastResponse->size(), 4);
}

TEST_F(WebFetchTest, TimeOutZeroWaitsForTheAnswer)
{
    struct Case {
        int timeOut;
        int status;
    };
    for (const Case c : {Case{1, 0}, Case{0, 200}}) {
        SCOPED_TRACE(c.timeOut);
        auto f = blockingFetcher(kMain, "/slow", c.timeOut);
        f->Fetch(false);
        EXPECT_EQ(f->LastStatusCode, c.status);
    }
}

TEST_F(WebFetchTest, FallBackOnResets)
{
    struct Case {
        bool autoTryProxy;
        bool serviceAppSafe;
        int attempts;
    };
    const Case cases[] = {{true, false, 4}, {false, false, 1}, {true, true, 1}, {false, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "AutoTryProxy " << c.autoTryProxy << " ServiceAppSafe " << c.serviceAppSafe);
        auto f = blockingFetcher(kResets, "/x", 20);
        f->setAutoTryProxy(c.autoTryProxy);
        f->setServiceAppSafe(c.serviceAppSafe);
        const int before = resets->connections();
        f->Fetch(false);
        // Fetch returns when the request has ended: no attempt can follow.
        EXPECT_EQ(resets->connections() - before, c.attempts);
        EXPECT_EQ(f->LastStatusCode, 0);
        EXPECT_EQ(f->AutoTryStep(), 0);
        // The give-up leaves the transport of step 3; without a fall-back the first one stays.
        EXPECT_EQ(f->UseWinHTTP(), c.attempts == 1);
        EXPECT_TRUE(f->UseProxy());
        if (c.attempts == 4) {
            // After the give-up the sequence starts again at step 1.
            f->Fetch(false);
            EXPECT_EQ(resets->connections() - before, 8);
        }
    }
}

TEST_F(WebFetchTest, EveryKindOfTransportErrorRunsTheFallBack)
{
    // An answer that cannot be read is a transport error like a reset; an HTTP status never is.
    for (const char* target : {"/garbage", "/partial", "/close"}) {
        SCOPED_TRACE(target);
        auto f = blockingFetcher(kMain, target, 20);
        const size_t before = main->requestHeads().size();
        f->Fetch(false);
        EXPECT_EQ(f->LastStatusCode, 0);
        EXPECT_EQ(main->requestHeads().size() - before, 4u);
        EXPECT_EQ(f->LastResponse, nullptr);
    }
}

TEST_F(WebFetchTest, TargetReachesTheServerByteForByte)
{
    const QString target = QStringLiteral("/CloudLogin.php?u=A&d=B&p=x#y%41 z&w=~!$'()*+,;=:@");
    struct Case {
        const char* scheme;
        ScriptedServer* server;
        std::string host;
    };
    for (const Case& c : {Case{"https://", main, kMain}, Case{"http://", plain, kPlain}}) {
        SCOPED_TRACE(c.scheme);
        auto f = blockingFetcher(c.host, {});
        f->setURL(QString::fromLatin1(c.scheme) + QString::fromStdString(c.host) + target);
        const size_t before = c.server->requestHeads().size();
        f->Fetch(false);
        const auto heads = c.server->requestHeads();
        ASSERT_EQ(heads.size(), before + 1);
        EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")),
                  "GET " + target.toStdString() + " HTTP/1.1");
    }
}

TEST_F(WebFetchTest, LineBreakInTargetIsNeverSent)
{
    auto f = blockingFetcher(kPlain, {});
    f->setURL(QString::fromStdString("http://" + kPlain) + "/a\r\nX-Injected: 1");
    const int before = plain->connections();
    f->Fetch(false);
    EXPECT_EQ(f->LastStatusCode, 0);
    EXPECT_EQ(plain->connections(), before);
}

TEST_F(WebFetchTest, UnverifiedCertificateEndsWithStatusZero)
{
    struct Case {
        ScriptedServer* server;
        std::string host;
        bool trustTestCa;
    };
    const Case cases[] = {
        {otherCa, kOtherCa, true},      // issued by a CA nobody trusts
        {wrongHost, kWrongName, true},  // issued for another name
        {main, kMain, false},           // the system's store alone does not know the test CA
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto f = blockingFetcher(c.host, "/ok");
        if (!c.trustTestCa) f->setCaBundle({});
        const int before = c.server->connections();
        f->Fetch(false);
        EXPECT_EQ(f->LastStatusCode, 0);
        EXPECT_EQ(f->LastResponse, nullptr);
        // Every fall-back step verified again and failed.
        EXPECT_EQ(c.server->connections() - before, 4);
    }
}

TEST_F(WebFetchTest, EventLoopRunsDuringABlockingFetch)
{
    QTimer ticker;
    ticker.setInterval(0);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    auto f = blockingFetcher(kMain, "/brief");
    f->Fetch(false);
    ticker.stop();
    EXPECT_EQ(f->LastStatusCode, 200);
    EXPECT_GT(ticks, 10);
}

TEST_F(WebFetchTest, AsynchronousEventsRunOnTheMainThread)
{
    struct Case {
        const char* target;
        int status;
    };
    for (const Case& c : {Case{"/ok", 200}, Case{"/504", 504}}) {
        SCOPED_TRACE(c.target);
        auto* f = new TWebFetch;
        QPointer<TWebFetch> alive(f);
        f->setCaBundle(caFile);
        f->setURL(QString::fromStdString("https://" + kMain) + c.target);
        std::atomic<int> events{0};
        bool onMain = false;
        QStringList got;
        f->setOnHttpResponse([&](TWebFetch*, const QStringList& lines) {
            ++events;
            got = lines;
            onMain = QThread::currentThread() == qApp->thread();
        });
        f->setOnHttpFailed([&](TWebFetch* sender, int status, const QString&) {
            ++events;
            EXPECT_EQ(sender->LastStatusCode, status);
            onMain = QThread::currentThread() == qApp->thread();
        });
        f->Fetch(true);  // frees itself after the event
        EXPECT_TRUE(qm::WaitUntil([&] { return alive.isNull(); }, 10000));
        EXPECT_EQ(events.load(), 1);
        EXPECT_TRUE(onMain);
        if (c.status == 200) {
            EXPECT_EQ(got.size(), 4);
        }
    }
}

TEST_F(WebFetchTest, SelfFreeingFetcherGoesAlsoWithoutAnAnswer)
{
    // Asynchronous, four resets, no event: the fetcher still frees itself once it gives up.
    auto* f = new TWebFetch;
    QPointer<TWebFetch> alive(f);
    bool event = false;
    f->setOnHttpFailed([&](TWebFetch*, int, const QString&) { event = true; });
    f->setOnHttpResponse([&](TWebFetch*, const QStringList&) { event = true; });
    f->setCaBundle(caFile);
    f->setURL(QString::fromStdString("https://" + kResets + "/x"));
    f->Fetch(true);
    EXPECT_TRUE(qm::WaitUntil([&] { return alive.isNull(); }, 10000));
    EXPECT_FALSE(qm::WaitUntil([&] { return event; }, 500));

    // Blocking with FreeOnComplete: gone when Fetch returns.
    auto* g = new TWebFetch;
    QPointer<TWebFetch> gAlive(g);
    g->setCaBundle(caFile);
    g->setURL(QString::fromStdString("https://" + kMain + "/ok"));
    g->setWaitForResponse(true);
    g->Fetch(true);
    EXPECT_TRUE(gAlive.isNull());
}

TEST_F(WebFetchTest, HandlerErrorsDoNotEscape)
{
    auto* f = new TWebFetch;
    QPointer<TWebFetch> alive(f);
    f->setCaBundle(caFile);
    f->setURL(QString::fromStdString("https://" + kMain + "/ok"));
    f->setOnHttpResponse([](TWebFetch*, const QStringList&) { throw std::runtime_error("handler failed"); });
    f->Fetch(true);
    EXPECT_TRUE(qm::WaitUntil([&] { return alive.isNull(); }, 10000));
}

TEST_F(WebFetchTest, DestroyingRightAfterFetchIsSafe)
{
    // Blocking, ended by the limit while the server still holds the connection.
    {
        auto f = blockingFetcher(kMain, "/hang", 1);
        f->Fetch(false);
    }
    // Asynchronous, destroyed while the request is in flight: no event afterwards.
    for (const char* target : {"/ok", "/slow", "/hang"}) {
        SCOPED_TRACE(target);
        bool event = false;
        {
            TWebFetch f;
            f.setCaBundle(caFile);
            f.setURL(QString::fromStdString("https://" + kMain) + target);
            f.setOnHttpResponse([&](TWebFetch*, const QStringList&) { event = true; });
            f.setOnHttpFailed([&](TWebFetch*, int, const QString&) { event = true; });
            f.Fetch(false);
        }
        // The slow answer comes 1.5 s after the request: give it time to arrive if it could.
        EXPECT_FALSE(qm::WaitUntil([&] { return event; }, kLateAnswerMs));
    }
    // Asynchronous, the answer handed over but not yet dispatched when the fetcher goes.
    {
        bool event = false;
        auto f = std::make_unique<TWebFetch>();
        f->setCaBundle(caFile);
        f->setURL(QString::fromStdString("https://" + kMain + "/ok"));
        f->setOnHttpResponse([&](TWebFetch*, const QStringList&) { event = true; });
        const size_t before = main->requestHeads().size();
        f->Fetch(false);
        // Wait off the event loop until the server has answered, so the hand-over is queued.
        QElapsedTimer clock;
        clock.start();
        while (main->requestHeads().size() == before && clock.elapsed() < 5000) QThread::msleep(5);
        QThread::msleep(50);  // the answer's way back; the check below holds however far it got
        f.reset();
        EXPECT_FALSE(qm::WaitUntil([&] { return event; }, 500));
    }
}

}  // namespace
