// The last fall-back step goes through the user's configured proxy: a real tinyproxy on loopback.
// The environment (set by the test registration) names the proxy in https_proxy and http_proxy and
// keeps the servers out of the system's proxy configuration with no_proxy, so the first three
// attempts go direct. The servers reset direct connections and answer those that the proxy makes
// from its own outgoing address.
#include <gtest/gtest.h>

#include "net/qmWebFetch.h"
#include "peers/proxiedtargets.h"
#include "peers/tinyproxy.h"

namespace {

using qmtest::ScriptedServer;

const char* kProxyAddress = "127.0.3.20";
const int kProxyPort = 38080;
const std::string kProxyOutgoing = "127.0.3.21";
const std::string kTlsServer = "127.0.3.30";
const std::string kPlainServer = "127.0.3.31";

TEST(WebFetchProxy, LastStepGoesThroughTheUsersProxy)
{
    ASSERT_EQ(qgetenv("https_proxy"), QByteArray("http://127.0.3.20:38080"));
    qmtest::TinyProxy proxy;
    QString error;
    ASSERT_TRUE(proxy.start(kProxyAddress, kProxyPort, QString::fromStdString(kProxyOutgoing), &error))
        << error.toStdString();

    qmtest::ProxiedTargets targets("Proxy Test CA", kTlsServer, kPlainServer, kProxyOutgoing);
    std::string serr;
    ASSERT_TRUE(targets.Start(&serr)) << serr;
    ScriptedServer& tlsServer = targets.Tls();
    ScriptedServer& plainServer = targets.Plain();

    const std::vector<std::string> direct3{"127.0.0.1", "127.0.0.1", "127.0.0.1", kProxyOutgoing};
    struct Case {
        std::string url;
        ScriptedServer* server;
        bool serverExcluded;  // no_proxy names the server
        std::vector<std::string> peers;
        int stepAfter;
        std::string requestLine;  // as the server receives it
    };
    const Case cases[] = {
        // Steps 0-2 direct (reset), step 3 through the user's proxy; TLS through its tunnel.
        {"https://" + kTlsServer + "/CloudLogin.php?u=A&d=B&p=%41 #", &tlsServer, true, direct3, 3,
         "GET /CloudLogin.php?u=A&d=B&p=%41 # HTTP/1.1"},
        {"http://" + kPlainServer + "/GetUserByEmail.php?e=a%40b", &plainServer, true, direct3, 3,
         "GET /GetUserByEmail.php?e=a%40b HTTP/1.1"},
        // Without the exclusion the system's configuration already takes the proxy.
        {"https://" + kTlsServer + "/x?y=%41",
         &tlsServer,
         false,
         {kProxyOutgoing},
         0,
         "GET /x?y=%41 HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.serverExcluded) {
            qunsetenv("no_proxy");
            qunsetenv("NO_PROXY");
        }
        targets.ClearPeers();
        const size_t headsBefore = c.server->requestHeads().size();
        TWebFetch f;
        f.setCaBundle(targets.CaFile());
        f.setURL(QString::fromStdString(c.url));
        f.setWaitForResponse(true);
        f.setTimeOut(20);
        f.Fetch(false);
        EXPECT_EQ(f.LastStatusCode, 200);
        ASSERT_NE(f.LastResponse, nullptr);
        EXPECT_EQ(*f.LastResponse, QStringList{"via proxy"});
        // A success leaves the step where it is.
        EXPECT_EQ(f.AutoTryStep(), c.stepAfter);
        EXPECT_EQ(targets.Peers(), c.peers);
        const auto heads = c.server->requestHeads();
        ASSERT_EQ(heads.size(), headsBefore + 1);
        EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), c.requestLine);
    }
    EXPECT_TRUE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
}

}  // namespace
