#pragma once
// A real RDP server for the tests: the shared rdp-test-server tool, started once and stopped on
// destruction (its whole process group and temp dir with it).
#include <QMap>
#include <QString>
#include <QStringList>

namespace qmtest {

class RdpTestServer {
public:
    RdpTestServer() = default;
    ~RdpTestServer() { Stop(); }
    RdpTestServer(const RdpTestServer&) = delete;
    RdpTestServer& operator=(const RdpTestServer&) = delete;

    // Starts `rdp-test-server start <args>`; false with the tool's output in *error.
    bool Start(const QStringList& args, QString* error = nullptr);
    void Stop();

    QString Value(const QString& key) const { return values_.value(key); }
    QString host() const { return Value(QStringLiteral("host")); }
    int port() const { return Value(QStringLiteral("port")).toInt(); }
    QString user() const { return Value(QStringLiteral("user")); }
    QString password() const { return Value(QStringLiteral("password")); }
    QString display() const { return Value(QStringLiteral("display")); }
    QString dir() const { return Value(QStringLiteral("dir")); }
    // How often the server's log holds `needle`.
    int CountInLog(const QString& needle) const;

private:
    QMap<QString, QString> values_;
};

// Runs a command on the server's X display; returns its exit status.
int RunOnDisplay(const QString& display, const QString& command, QString* output = nullptr);

}  // namespace qmtest
