#pragma once
// TWebFetch: the one-shot HTTP(S) GET fetcher for the administration service.
//
// A fetcher lives for one URL: create it, set its properties, assign URL, call Fetch, read the
// results (blocking mode) or take them from the events (asynchronous mode), destroy it.
//
// Threads. Each Fetch runs its transfer, with all of its fall-back attempts, on a worker thread of
// its own. In blocking mode (WaitForResponse true) the response handling, and so OnHttpResponse and
// OnHttpFailed, run on that worker while the calling thread waits in Fetch servicing its event loop;
// such handlers must not touch widgets. In asynchronous mode the response handling is handed to the
// thread that owns the fetcher (the main thread), and the worker waits until it has run. The
// fall-back always runs on the worker. Destroying the fetcher stops its transfers and joins its
// workers, so no late network event reaches a dead fetcher.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mainthreadcall.h"
#include "webfetch_parse.h"

class TWebFetch;

// Called for a status-200 response with the body as lines. The list belongs to the fetcher and is
// released as soon as the handler returns: a handler that wants the lines copies them.
using TMyHttpResponse = std::function<void(TWebFetch* Sender, const QStringList& HttpData)>;
// Called with the status line of a response other than 200 (the body is not read).
using TMyHttpFailed = std::function<void(TWebFetch* Sender, int StatusCode, const QString& StatusText)>;

#include "webfetch_parse.h"

class TWebFetch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool AutoTryProxy READ AutoTryProxy WRITE setAutoTryProxy)
    Q_PROPERTY(bool ServiceAppSafe READ ServiceAppSafe WRITE setServiceAppSafe)
    Q_PROPERTY(int TimeOut READ TimeOut WRITE setTimeOut)
    Q_PROPERTY(QString URL READ URL WRITE setURL)
    Q_PROPERTY(bool WaitForResponse READ WaitForResponse WRITE setWaitForResponse)

public:
    TWebFetch();
    ~TWebFetch() override;
    TWebFetch(const TWebFetch&) = delete;
    TWebFetch& operator=(const TWebFetch&) = delete;

    bool AutoTryProxy() const { return FAutoTryProxy; }
    void setAutoTryProxy(bool value) { FAutoTryProxy = value; }
    bool ServiceAppSafe() const { return FServiceAppSafe; }
    void setServiceAppSafe(bool value) { FServiceAppSafe = value; }
    // Longest wait of a blocking Fetch in seconds; 0 (or less) waits without a limit.
    int TimeOut() const { return FTimeOut; }
    void setTimeOut(int seconds) { FTimeOut = seconds; }
    QString URL() const { return FURL; }
    // Stores the URL and parses it into the connection's address and the request line.
    void setURL(const QString& value);
    bool WaitForResponse() const { return FWaitForResponse; }
    void setWaitForResponse(bool value) { FWaitForResponse = value; }
    const TMyHttpResponse& OnHttpResponse() const { return FHttpResponse; }
    void setOnHttpResponse(TMyHttpResponse handler) { FHttpResponse = std::move(handler); }
    const TMyHttpFailed& OnHttpFailed() const { return FHttpFailed; }
    void setOnHttpFailed(TMyHttpFailed handler) { FHttpFailed = std::move(handler); }

    // Sends the GET request for the current URL. With WaitForResponse true it returns when the
    // request has completed (all fall-back attempts included) or TimeOut seconds have passed; a
    // request still running then is abandoned, so nothing changes the results after the return.
    // With FreeOnComplete true the fetcher destroys itself once the request has ended (answered,
    // given up or timed out): the caller must not touch it after Fetch.
    void Fetch(bool FreeOnComplete);

    // Reason phrase and status of the last handled response; emptied and 0 by each Fetch, so 0
    // means that no response was handled.
    QString LastStatusText;
    int32_t LastStatusCode = 0;
    // Body of the last status-200 response handled without an OnHttpResponse handler, one entry
    // per line; no list until then.
    std::unique_ptr<QStringList> LastResponse;

    // The connection's and the request's settings as the URL parser left them.
    const qm::WebFetchTarget& Target() const { return FTarget; }
    // The current fall-back step, 0 to 3, and the connection's transport pair as the steps left it:
    // UseWinHTTP picks the system's proxy configuration, else UseProxy the user's configured proxy,
    // else a direct connection.
    int AutoTryStep() const { return FAutoTryStep.load(); }
    bool UseWinHTTP() const { return FHttpClient.UseWinHTTP.load(); }
    bool UseProxy() const { return FHttpClient.UseProxy.load(); }
    // Extra trusted CAs (a PEM file) on top of the system's store; by default the deployment's
    // ca_bundle. Verification is never turned off.
    void setCaBundle(const QString& pemFile) { FCaBundle = pemFile; }

    // One posted request and its worker (inside the implementation only).
    struct Job;

private:
    // Transport pair of the connection; the fall-back steps move through it.
    struct HttpClient {
        std::atomic<bool> UseWinHTTP{true};  // the system's proxy configuration, fresh connection
        std::atomic<bool> UseProxy{true};
    };

    void runJob(const std::shared_ptr<Job>& job);
    bool HttpClientException(Job& job);
    void DataRequestDataReceived(Job& job);
    void handOverToOwnerThread(const std::shared_ptr<Job>& job);
    void freeSelf();
    void stopJobs(bool joinAll);

    TMyHttpResponse FHttpResponse;
    TMyHttpFailed FHttpFailed;
    HttpClient FHttpClient;
    qm::WebFetchTarget FTarget;  // the request object's line and headers, and the connection's address
    bool FAutoTryProxy = true;
    std::atomic<int32_t> FAutoTryStep{0};
    bool FFreeOnComplete = false;
    bool FServiceAppSafe = false;
    bool FWaitForResponse = false;
    int32_t FTimeOut = 10;
    QString FURL;
    QString FCaBundle;
    std::vector<std::shared_ptr<Job>> FJobs;  // requests posted and not yet reaped
    int FHandlerDepth = 0;                    // inside one of our own event dispatches
    qm::MainThreadCall FOwnerCalls{this};     // the workers' hand-over to the owner's thread
};
