#pragma once
// The sign-in's own HTTPS requests (token and user requests): one synchronous request on the main
// thread that keeps the windows live while it waits, trusting the system's CAs and the
// deployment's ca_bundle and nothing else.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace qm::sso {

struct HttpsAnswer {
    int status = 0;
    QString statusText;
    QByteArray body;
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Sends the request and waits for its answer, handling the main thread's events meanwhile.
// Throws std::runtime_error when no answer comes: the connection or the certificate fails, or
// `timeoutMs` passes. Redirects are not followed.
HttpsAnswer SendHttps(const QByteArray& method, const QUrl& url, const Headers& headers,
                      const QByteArray& body = {}, int timeoutMs = 60000);

// The longest wait of a token or user request (60 s unless a test shortens it).
int HttpsTimeoutMs();
void SetHttpsTimeoutForTests(int ms);

// Whether a certificate chain (server certificate first) that the system's store refused verifies
// against the deployment's ca_bundle for `host` (a name or an IP address). False without a bundle.
bool ChainVerifiesAgainstCaBundle(const QList<QSslCertificate>& chain, const QString& host);

}  // namespace qm::sso
