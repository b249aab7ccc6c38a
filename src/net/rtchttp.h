#pragma once
// One plain HTTP/1.1 connection used from the data server link's worker thread: blocking
// exchanges over a POSIX socket that a shutdown signal can break off at any point. No proxy,
// no TLS, one request at a time.
#include <QByteArray>
#include <QString>

#include <functional>

namespace qm {

struct RtcHttpResponse {
    int status = 0;
    QByteArray statusText;
    bool hasCookie = false;
    QByteArray cookieId;  // the ID=... value of Set-Cookie
    QByteArray body;
    bool closeAfter = false;  // the server ends the connection after this response
};

class RtcHttpConnection {
public:
    // `stopFd` becomes readable when the owner shuts down; every wait watches it.
    explicit RtcHttpConnection(int stopFd) : stopFd_(stopFd) {}
    ~RtcHttpConnection() { close(); }
    RtcHttpConnection(const RtcHttpConnection&) = delete;
    RtcHttpConnection& operator=(const RtcHttpConnection&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Connections of this kind open in the process right now.
    static int openCount();
    int fd() const { return fd_; }
    bool connectTo(const QString& host, quint16 port);
    void close();
    // True when an idle connection was closed by the server (or is unusable).
    bool closedByPeer();

    // Sends `head` then `body` (calling `dataOut` with each piece's size once written) and reads
    // one response. False on any connection-level failure; the connection is closed then.
    bool exchange(const QByteArray& head, const QByteArray& body, const std::function<void(qint64)>& dataOut,
                  RtcHttpResponse* response);

    static constexpr qsizetype kMaxHead = 64 * 1024;
    static constexpr qsizetype kMaxBody = 256 * 1024 * 1024;
    static constexpr qsizetype kWritePiece = 64 * 1024;

private:
    bool waitFor(short events);
    bool sendAll(const char* data, qsizetype size, const std::function<void(qint64)>& dataOut);
    bool readResponse(RtcHttpResponse* response);
    int fd_ = -1;
    int stopFd_;
    QByteArray buffer_;  // bytes received beyond the last response
};

}  // namespace qm
