// Ending the remote desktop control while it connects: hosts that take the TCP connection and
// then say nothing (or a little and then nothing), and a host whose SYNs go unanswered. Deleting
// the control or disconnecting must not wait on them; a real server still connects and ends.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdphooks.h"
#include "rdp_session_steps.h"
#include "rdp_shadow_connect.h"
#include "rdp_testserver.h"

using qm::TMsRdpClient;

namespace {

// Ends the whole test program when a step hangs, so that a hang fails the run instead of
// holding it up.
class Watchdog {
public:
    Watchdog(int seconds, const char* what) : what_(what)
    {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(lock_);
            if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: \"%s\" hung; aborting the test program\n", what_);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    const char* what_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// What the fake host does with a connection.
enum class Peer {
    Silent,         // accepts, reads the request, answers nothing
    HalfHeader,     // answers the first bytes of a reply, then nothing
    TlsThenSilent,  // confirms the connection with TLS, then never answers the handshake
    SynDropped,     // its backlog is full: the connection is never established
};

// A TCP host on a loopback address that misbehaves as told. It never closes a connection
// before it is destroyed.
class FakeHost {
public:
    FakeHost(const char* address, Peer peer) : peer_(peer)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(listener_, peer == Peer::SynDropped ? 0 : 8) == 0;
        socklen_t length = sizeof(addr);
        ok_ = ok_ && getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
        port_ = ntohs(addr.sin_port);
        if (!ok_) return;
        if (peer == Peer::SynDropped) {
            // Connections never accepted fill the queue; the kernel then drops further SYNs.
            for (int i = 0; i < 2; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
                fillers_.push_back(fd);
            }
            return;
        }
        if (pipe(stop_) != 0) {
            ok_ = false;
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeHost()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : fillers_) close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }
    quint16 port() const { return port_; }
    // Bytes received from the client so far.
    int received() const { return received_.load(); }

private:
    void Serve()
    {
        std::vector<int> clients;
        bool answered = false;
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) break;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) clients.push_back(c);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    close(fds[i].fd);
                    std::erase(clients, fds[i].fd);
                    continue;
                }
                received_ += int(n);
                if (answered) continue;
                answered = true;
                if (peer_ == Peer::HalfHeader) {
                    static const unsigned char kPart[] = {0x03, 0x00, 0x00};
                    (void)!write(fds[i].fd, kPart, sizeof(kPart));
                } else if (peer_ == Peer::TlsThenSilent) {
                    // X.224 Connection Confirm with a negotiation response selecting TLS.
                    static const unsigned char kConfirm[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00,
                                                             0x00, 0x12, 0x34, 0x00, 0x02, 0x00, 0x08,
                                                             0x00, 0x01, 0x00, 0x00, 0x00};
                    (void)!write(fds[i].fd, kConfirm, sizeof(kConfirm));
                }
            }
        }
        for (int c : clients) close(c);
    }

    Peer peer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    quint16 port_ = 0;
    std::vector<int> fillers_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

std::unique_ptr<TMsRdpClient> MakeControl(const QString& host, quint16 port)
{
    auto c = qmtest::ShadowServerControl(host, port);
    c->AdvancedSettings.AuthenticationLevel = 0;
    return c;
}

struct StopCase {
    const char* name;
    const char* address;
    Peer peer;
    bool disconnectFirst;  // Disconnect (and wait for its event) before deleting
    bool atOnce = false;   // end it right after Connect, before the connection got anywhere
};

class RdpStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RdpStop, EndsPromptlyWhileConnecting)
{
    const StopCase& tc = GetParam();
    FakeHost host(tc.address, tc.peer);
    ASSERT_TRUE(host.ok());
    auto c = MakeControl(QString::fromLatin1(tc.address), host.port());
    QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
    QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
    c->Connect();
    if (!tc.atOnce) {
        if (tc.peer != Peer::SynDropped) {
            ASSERT_TRUE(qm::WaitUntil([&] { return host.received() > 0; }, 10000));
        }
        // Well inside the library's waits for the answer by now.
        qm::WaitUntil([] { return false; }, 300);
    }
    ASSERT_EQ(c->Connected(), 2);

    Watchdog watchdog(20, tc.name);
    QElapsedTimer clock;
    clock.start();
    if (tc.disconnectFirst) {
        c->Disconnect();
        ASSERT_TRUE(qm::WaitUntil([&] { return !disconnected.isEmpty(); }, 3000));
        EXPECT_EQ(disconnected.first().first().toInt(), 1);
        EXPECT_EQ(c->Connected(), 0);
    }
    c.reset();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(connected.isEmpty());
}

const StopCase kStopCases[] = {
    {"Silent", "127.0.14.10", Peer::Silent, false},
    {"HalfHeader", "127.0.14.11", Peer::HalfHeader, false},
    {"TlsThenSilent", "127.0.14.12", Peer::TlsThenSilent, false},
    {"SynDropped", "127.0.14.13", Peer::SynDropped, false},
    {"SilentDisconnect", "127.0.14.14", Peer::Silent, true},
    {"TlsThenSilentDisconnect", "127.0.14.15", Peer::TlsThenSilent, true},
    {"SynDroppedDisconnect", "127.0.14.16", Peer::SynDropped, true},
    {"SilentAtOnce", "127.0.14.17", Peer::Silent, false, true},
    {"SynDroppedAtOnce", "127.0.14.18", Peer::SynDropped, false, true},
    {"TlsThenSilentDisconnectAtOnce", "127.0.14.19", Peer::TlsThenSilent, true, true},
    {"SynDroppedDisconnectAtOnce", "127.0.14.20", Peer::SynDropped, true, true},
};

INSTANTIATE_TEST_SUITE_P(Hosts, RdpStop, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Against a real server: a connected session still ends with its event, and deleting a
// connected control returns quickly too.
TEST(RdpStopReal, ConnectDisconnectAndDelete)
{
    qmtest::ShadowServer shadow;
    ASSERT_TRUE(shadow.Start(QStringLiteral("127.0.14.2"))) << shadow.error.toStdString();
    const qmtest::RdpTestServer& server = shadow.server;
    Watchdog watchdog(120, "connect against the shadow server");
    for (bool disconnectFirst : {true, false}) {
        auto c = MakeControl(server.host(), quint16(server.port()));
        c->AdvancedSettings.EnableCredSspSupport = true;
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
        c->Connect();
        ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, disconnected, 20000));
        EXPECT_EQ(c->Connected(), 1);
        if (disconnectFirst) {
            c->Disconnect();
            ASSERT_TRUE(qm::WaitUntil([&] { return !disconnected.isEmpty(); }, 10000));
            EXPECT_EQ(disconnected.first().first().toInt(), 1);
        }
        QElapsedTimer clock;
        clock.start();
        c.reset();
        EXPECT_LT(clock.elapsed(), 3000);
    }
}

// The library hooks the cut on stop, the quick connect and the guard against a second log-on
// attempt depend on: a real connect and its end pass through each of them. A library built so
// that it no longer calls them through the dynamic linker fails here.
TEST(RdpHooks, EachHookActsOnARealConnect)
{
    qmtest::ShadowServer shadow;
    ASSERT_TRUE(shadow.Start(QStringLiteral("127.0.14.3"))) << shadow.error.toStdString();
    const qmtest::RdpTestServer& server = shadow.server;
    Watchdog watchdog(120, "connect against the shadow server");
    qm::rdp::hooks::ResetFired();
    // The library sleeps only when an answer is not there yet, which a quick local server can
    // avoid on every step of one connect: a few connects, until each hook has acted.
    const auto allFired = [] { return qmtest::EachHookFired(qm::rdp::hooks::Fired()); };
    for (int connect = 0; connect < 5 && !allFired(); ++connect) {
        auto c = MakeControl(server.host(), quint16(server.port()));
        c->AdvancedSettings.EnableCredSspSupport = true;
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
        c->Connect();
        ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, disconnected, 20000));
    }
    EXPECT_TRUE(qm::rdp::hooks::Active());
    const qm::rdp::hooks::FiredCounts fired = qm::rdp::hooks::Fired();
    qmtest::ExpectEachHookFired(fired);
}

}  // namespace
