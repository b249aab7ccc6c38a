#pragma once
// The web fetch's pure parsing: the URL into the connection's address and the request line, and
// a body into lines. Nothing here touches the network (the fuzz target's way in).
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qm {

// What the URL parser makes of a URL: the connection's address, port and TLS switch, and the
// request line and headers.
struct WebFetchTarget {
    QString ServerAddr;  // the host, taken whole (a port or user part in the authority stays in it)
    QString ServerPort;  // "443" or "80", from the scheme alone
    bool UseSSL = false;
    QString Method;    // always "GET"
    QString Host;      // the Host header: the same host text
    QString FileName;  // the request target: path and query exactly as written
    QString Agent;     // the User-Agent header
};

// The URL parser of TWebFetch on its own (pure; the fuzz target's way in).
WebFetchTarget ParseWebFetchURL(const QString& u);

// The body as TWebFetch delivers it: one character per byte (no character-set decoding), split
// into lines at CR LF, LF or CR; a last line without a break is still a line.
QStringList SplitBodyLines(const QByteArray& body);

}  // namespace qm
