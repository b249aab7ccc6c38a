#pragma once
// A real RDP server for the tests: tests/support/rdp-test-server.sh, started once and stopped on
// destruction (everything it started and its folder with it).
#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qmtest {

class RdpTestServer {
public:
    RdpTestServer() = default;
    ~RdpTestServer() { Stop(); }
    RdpTestServer(const RdpTestServer&) = delete;
    RdpTestServer& operator=(const RdpTestServer&) = delete;

    // Starts `rdp-test-server start <args>`; false with the tool's output in *error. `launcher`
    // goes before the tool (e.g. "ip netns exec NS" for a server in another network namespace).
    bool Start(const QStringList& args, QString* error = nullptr, const QString& launcher = QString());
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

// A test suite that shares one server, and a private configuration folder (where remembered
// server certificates go), for all its tests.
// The shadow server the connect tests share: an 800x600 desktop for RDPTEST, password
// "Qu1ll-m3re!", on BIND.
QStringList ShadowServerArgs(const QString& bind);
// xrdp on BIND's RDP port (3389), with a minute to come up; its sessions for `user` when given,
// an account of the test's own that no other test's server drops under it.
QStringList XrdpServerArgs(const QString& bind, const QString& user = QString());

// Copies the server's log files into the test output folder, under rdp-server-logs-TEST.
void KeepServerLogs(const RdpTestServer& server, const char* test);

class RdpServerSuite : public ::testing::Test {
protected:
    // Call from the derived suite's SetUpTestSuite with the rdp-test-server arguments.
    static void StartSuiteServer(const QStringList& args)
    {
        config_ = new QTemporaryDir;
        qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
        server_ = new RdpTestServer;
        QString error;
        ASSERT_TRUE(server_->Start(args, &error)) << error.toStdString();
    }
    // A test that failed keeps the server's logs (xrdp, sesman, the session's X server) beside
    // the screenshots: the server's folder goes with the server.
    void TearDown() override
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (server_ && test && HasFailure()) KeepServerLogs(*server_, test->name());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete config_;
        config_ = nullptr;
    }

    static inline RdpTestServer* server_ = nullptr;
    static inline QTemporaryDir* config_ = nullptr;
};

// Runs a command on the server's X display; returns its exit status.
int RunOnDisplay(const QString& display, const QString& command, QString* output = nullptr);

}  // namespace qmtest
