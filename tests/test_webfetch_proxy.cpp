// The last fall-back step goes through the user's configured proxy: a real tinyproxy on loopback.
// The environment (set by the test registration) names the proxy in https_proxy and keeps the
// server out of the system's proxy configuration with no_proxy, so the first three attempts go
// direct. The server resets direct connections and answers those the proxy makes from its own
// outgoing address.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "net/qmWebFetch.h"
#include "peers/scriptedserver.h"
#include "peers/testca.h"
#include "peers/tinyproxy.h"

namespace {

using qmtest::ScriptedServer;
using qmtest::ServerConnection;

const char* kProxyAddress = "127.0.3.20";
const int kProxyPort = 38080;
const char* kProxyOutgoing = "127.0.3.21";
const std::string kServer = "127.0.3.30";

TEST(WebFetchProxy, LastStepGoesThroughTheUsersProxy)
{
    ASSERT_EQ(qgetenv("https_proxy"), QByteArray("http://127.0.3.20:38080"));
    qmtest::TinyProxy proxy;
    QString error;
    ASSERT_TRUE(proxy.start(kProxyAddress, kProxyPort, kProxyOutgoing, &error)) << error.toStdString();

    qmtest::TestCa ca("Proxy Test CA");
    QTemporaryDir dir;
    const QString caFile = dir.filePath("ca.pem");
    ASSERT_TRUE(qmtest::writeTextFile(caFile.toStdString(), ca.certPem()));
    const qmtest::PemPair leaf = ca.issueServer({kServer});
    std::mutex m;
    std::vector<std::string> peers;
    ScriptedServer server(
        kServer, 443,
        [&](ServerConnection& c) {
            {
                std::lock_guard<std::mutex> l(m);
                peers.push_back(c.peerAddress());
            }
            if (c.peerAddress() != kProxyOutgoing) {
                c.reset();
                return;
            }
            if (!c.readRequestHead().empty()) c.write(ScriptedServer::response(200, "OK", "via proxy\r\n"));
        },
        leaf.cert, leaf.key);
    std::string serr;
    ASSERT_TRUE(server.start(&serr)) << serr;

    struct Case {
        bool serverExcluded;  // no_proxy names the server
        std::vector<std::string> peers;
        int stepAfter;
    };
    const Case cases[] = {
        // Steps 0-2 direct (reset), step 3 through the user's proxy.
        {true, {"127.0.0.1", "127.0.0.1", "127.0.0.1", kProxyOutgoing}, 3},
        // Without the exclusion the system's configuration already takes the proxy.
        {false, {kProxyOutgoing}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverExcluded);
        if (!c.serverExcluded) {
            qunsetenv("no_proxy");
            qunsetenv("NO_PROXY");
        }
        {
            std::lock_guard<std::mutex> l(m);
            peers.clear();
        }
        const size_t headsBefore = server.requestHeads().size();
        TWebFetch f;
        f.setCaBundle(caFile);
        f.setURL(QString::fromStdString("https://" + kServer + "/CloudLogin.php?u=A&d=B&p=%41 #"));
        f.setWaitForResponse(true);
        f.setTimeOut(20);
        f.Fetch(false);
        EXPECT_EQ(f.LastStatusCode, 200);
        ASSERT_NE(f.LastResponse, nullptr);
        EXPECT_EQ(*f.LastResponse, QStringList{"via proxy"});
        // A success leaves the step where it is.
        EXPECT_EQ(f.AutoTryStep(), c.stepAfter);
        {
            std::lock_guard<std::mutex> l(m);
            EXPECT_EQ(peers, c.peers);
        }
        // The target went through the tunnel unchanged.
        const auto heads = server.requestHeads();
        ASSERT_EQ(heads.size(), headsBefore + 1);
        EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")),
                  "GET /CloudLogin.php?u=A&d=B&p=%41 # HTTP/1.1");
    }
    EXPECT_TRUE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
}

}  // namespace
