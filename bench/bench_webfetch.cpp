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

// The middle value; the mean of the middle two for an even count.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

    // One transfer each way, in milliseconds; a failed one stops the benchmark.
    const auto bare = [&]() -> double {
        QElapsedTimer t;
        t.start();
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.toLocal8Bit().constData());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        const CURLcode rc = curl_easy_perform(e);
        curl_easy_cleanup(e);
        return rc == CURLE_OK ? t.nsecsElapsed() / 1e6 : -1;
    };
    const auto ours = [&]() -> double {
        QElapsedTimer t;
        t.start();
        TWebFetch f;
        f.setCaBundle(caFile);
        f.setURL(QString::fromStdString(url));
        f.setWaitForResponse(true);
        f.setTimeOut(10);
        f.Fetch(false);
        return f.LastStatusCode == 200 ? t.nsecsElapsed() / 1e6 : -1;
    };
    std::vector<double> base, fetch;
    for (int i = 0; i < rounds; ++i) {
        // Which goes first alternates, so neither always meets a warmer machine.
        const bool oursFirst = i % 2;
        const double first = oursFirst ? ours() : bare();
        const double second = oursFirst ? bare() : ours();
        if (first < 0 || second < 0) return 1;
        (oursFirst ? fetch : base).push_back(first);
        (oursFirst ? base : fetch).push_back(second);
    }
    const double b = median(base), w = median(fetch);
    std::printf(
        "webfetch: bare libcurl %.2f ms (%.2f..%.2f), TWebFetch %.2f ms (%.2f..%.2f) "
        "(medians of %d alternating rounds), ratio %.2f\n",
        b, *std::min_element(base.begin(), base.end()), *std::max_element(base.begin(), base.end()), w,
        *std::min_element(fetch.begin(), fetch.end()), *std::max_element(fetch.begin(), fetch.end()), rounds,
        w / b);
    return 0;
}
