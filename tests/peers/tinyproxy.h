#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy on a loopback address, with its configuration and
// log in a scratch folder. Its outgoing connections can come from an address of their own, so a
// server can tell proxied connections from direct ones.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace qmtest {

class TinyProxy {
public:
    TinyProxy() = default;
    ~TinyProxy() { stop(); }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // Starts listening on listenAddress:port; outgoing connections bind `outgoingAddress` when given.
    // Returns once the port accepts connections; false with *error otherwise.
    bool start(const QString& listenAddress, int port, const QString& outgoingAddress = {},
               QString* error = nullptr);
    void stop();
    QString url() const { return QStringLiteral("http://%1:%2").arg(address_).arg(port_); }
    QString log() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
    int port_ = 0;
};

}  // namespace qmtest
