// The system's proxy may ask who the user is (407): a real squid on loopback that lets through
// only signed-in requests, once for each way of signing in. Basic and Digest take the name and
// password written in the proxy's address; Negotiate takes the user's Kerberos ticket from a
// private realm (a real KDC) when no name is written. Each request must go through the proxy at
// the first step, the system's proxy, for an https and a plain http address.
#include <gtest/gtest.h>

#include "net/qmWebFetch.h"
#include "peers/authproxy.h"
#include "peers/proxiedtargets.h"

namespace {

using qmtest::AuthProxy;

const char* kProxyAddress = "127.0.3.40";
const int kProxyPort = 38090;
const std::string kProxyOutgoing = "127.0.3.41";
const std::string kTlsServer = "127.0.3.50";
const std::string kPlainServer = "127.0.3.51";
const char* kKdcAddress = "127.0.3.60";
const int kKdcPort = 38088;

TEST(WebFetchProxyAuth, EveryWayAProxyAsksIsAnswered)
{
    qmtest::KerberosRealm realm;
    QString error;
    ASSERT_TRUE(realm.start(kKdcAddress, kKdcPort, QStringLiteral("alice"), QStringLiteral("k-pass-1"),
                            kProxyAddress, &error))
        << error.toStdString();

    qmtest::ProxiedTargets targets("Proxy Auth Test CA", kTlsServer, kPlainServer, kProxyOutgoing);
    std::string serr;
    ASSERT_TRUE(targets.Start(&serr)) << serr;

    const QString proxy = QStringLiteral("%1:%2").arg(QLatin1String(kProxyAddress)).arg(kProxyPort);
    const struct {
        const char* name;
        AuthProxy::Scheme scheme;
        QString proxyUrl;  // the system's proxy setting, as the environment names it
        const char* signedInAs;
    } rows[] = {
        {"Basic", AuthProxy::Scheme::Basic, QStringLiteral("http://alice:b-pass-1@") + proxy, "alice"},
        {"Digest", AuthProxy::Scheme::Digest, QStringLiteral("http://bob:d-pass-1@") + proxy, "bob"},
        {"Negotiate with the user's ticket", AuthProxy::Scheme::Negotiate, QStringLiteral("http://") + proxy,
         "alice@QM.TEST"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AuthProxy squid;
        const bool digest = row.scheme == AuthProxy::Scheme::Digest;
        ASSERT_TRUE(squid.start(kProxyAddress, kProxyPort, QString::fromStdString(kProxyOutgoing), row.scheme,
                                QLatin1String(digest ? "bob" : "alice"),
                                QLatin1String(digest ? "d-pass-1" : "b-pass-1"), &realm, &error))
            << error.toStdString();
        qputenv("https_proxy", row.proxyUrl.toUtf8());
        qputenv("http_proxy", row.proxyUrl.toUtf8());
        for (const std::string& url : {"https://" + kTlsServer + "/CloudLogin.php?u=A&d=B&p=%41",
                                       "http://" + kPlainServer + "/x?y=1"}) {
            SCOPED_TRACE(url);
            targets.ClearPeers();
            TWebFetch f;
            f.setCaBundle(targets.CaFile());
            f.setURL(QString::fromStdString(url));
            f.setWaitForResponse(true);
            f.setTimeOut(20);
            f.setAutoTryProxy(false);  // the system's proxy alone: a refusal is not hidden by the fall-back
            f.Fetch(false);
            EXPECT_EQ(f.LastStatusCode, 200);
            // Every row runs even when one fails: each way of signing in stands alone.
            EXPECT_TRUE(f.LastResponse && *f.LastResponse == QStringList{"via proxy"});
            EXPECT_EQ(targets.Peers(), std::vector<std::string>{kProxyOutgoing});
        }
        squid.stop();
        EXPECT_TRUE(squid.accessLog().contains(QLatin1String(row.signedInAs)))
            << squid.accessLog().toStdString();
    }
}

}  // namespace
