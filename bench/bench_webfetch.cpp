// Latency of one blocking TWebFetch over loopback TLS against a bare libcurl transfer of the same
// request (baseline, trusting the test CA alone, measured in the same run).
#include <curl/curl.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/qmWebFetch.h"
#include "peers/scriptedserver.h"
#include "peers/testca.h"

namespace {

const std::string kHost = "127.0.3.40";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t discard(char*, size_t s, size_t n, void*)
{
    return s * n;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
    qmtest::TestCa ca("Bench CA");
    QTemporaryDir dir;
    const QString caFile = dir.filePath("ca.pem");
    qmtest::writeTextFile(caFile.toStdString(), ca.certPem());
    const qmtest::PemPair leaf = ca.issueServer({kHost});
    qmtest::ScriptedServer server(
        kHost, 443,
        [](qmtest::ServerConnection& c) {
            if (!c.readRequestHead().empty())
                c.write(qmtest::ScriptedServer::response(200, "OK", "10.20.30.40\r\n"));
        },
        leaf.cert, leaf.key);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_webfetch: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "https://" + kHost + "/CloudLogin.php?u=A&d=B&p=x";

    std::vector<double> base, fetch;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.toLocal8Bit().constData());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        const CURLcode rc = curl_easy_perform(e);
        curl_easy_cleanup(e);
        base.push_back(t.nsecsElapsed() / 1e6);
        if (rc != CURLE_OK) return 1;

        t.restart();
        TWebFetch f;
        f.setCaBundle(caFile);
        f.setURL(QString::fromStdString(url));
        f.setWaitForResponse(true);
        f.setTimeOut(10);
        f.Fetch(false);
        fetch.push_back(t.nsecsElapsed() / 1e6);
        if (f.LastStatusCode != 200) return 1;
    }
    const double b = median(base), w = median(fetch);
    std::printf("webfetch: bare libcurl %.2f ms, TWebFetch %.2f ms (median of %d), ratio %.2f\n", b, w,
                rounds, w / b);
    return 0;
}
