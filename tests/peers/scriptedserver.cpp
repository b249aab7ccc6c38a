/*
 * Accepts TCP connections and runs the given script on each in its own thread, through a
 * ServerConnection that hides whether TLS is in use. start() opens the socket and launches the
 * accept thread, which polls it together with an eventfd that stop() writes to. One mutex guards
 * the open descriptors, workers, recorded heads and stopping flag; one condition variable
 * announces both new connections and the stop. stop() shuts the sockets down to unblock scripts,
 * joins the accept thread and then the workers, and releases the TLS context last.
 */
#include "scriptedserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qmtest {

namespace {

// Reads the first certificate and the key from memory. The context takes its own references, so
// both are freed here whether or not it worked.
bool loadPem(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem)
{
    BIO* cb = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok =
        cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

bool ServerConnection::handshake()
{
    // Called from the first read or write, not on accept, so a script can reset a connection
    // before any TLS. The handshake is tried once.
    if (!server_->ctx_ || tlsDone_) return true;
    ssl_ = SSL_new(server_->ctx_);
    SSL_set_fd(ssl_, fd_);
    tlsDone_ = true;
    return SSL_accept(ssl_) == 1;
}

std::string ServerConnection::readRequestHead()
{
    if (!handshake()) return {};
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Bytes OpenSSL has already decrypted do not show up in poll, so waiting on the socket
        // then could stall with data at hand.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again.
            if (poll(&p, 1, 100) <= 0) continue;
        }
        const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : int(::recv(fd_, buf, sizeof buf, 0));
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    // An incomplete head is dropped and not recorded. A complete one may be followed by the start
    // of a body that arrived in the same read.
    if (head.find("\r\n\r\n") == std::string::npos) return {};
    server_->record(head);
    return head;
}

bool ServerConnection::write(std::string_view data)
{
    if (!handshake()) return false;
    while (!data.empty()) {
        // Either call may take part of the data, hence the loop. SSL_write has no counterpart to
        // MSG_NOSIGNAL, so it depends on start() ignoring SIGPIPE.
        const int n = ssl_ ? SSL_write(ssl_, data.data(), int(data.size()))
                           : int(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

void ServerConnection::reset()
{
    // Lingering for zero seconds makes the close discard unsent data. The close itself comes from
    // the worker, once the script returns.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RD);  // the close below then sends RST
}

void ServerConnection::holdUntilStopped()
{
    std::unique_lock<std::mutex> lock(server_->mutex_);
    server_->cv_.wait(lock, [&] { return server_->stopping_; });
}

bool ServerConnection::pause(int ms)
{
    std::unique_lock<std::mutex> lock(server_->mutex_);
    // The wait yields true when the stop ended it, so the result is turned round: true means the
    // full time passed.
    return !server_->cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return server_->stopping_; });
}

ScriptedServer::ScriptedServer(std::string address, int port, Script script, std::string certPem,
                               std::string keyPem)
    : address_(std::move(address)),
      port_(port),
      script_(std::move(script)),
      certPem_(std::move(certPem)),
      keyPem_(std::move(keyPem))
{
}

ScriptedServer::~ScriptedServer()
{
    stop();
}

bool ScriptedServer::start(std::string* error)
{
    // Takes the reason from errno, so it has to follow the failing call directly. Whatever was
    // opened by then stays for stop() to release.
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    // A client that goes away mid-answer must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!certPem_.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || !loadPem(ctx_, certPem_, keyPem_)) return fail("TLS context");
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket");
    const int one = 1;
    // Lets a test bind the same port again while connections of an earlier server are still in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    if (inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1) return fail("address " + address_);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind " + address_);
    if (::listen(listenFd_, 64) != 0) return fail("listen");
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ScriptedServer::acceptLoop()
{
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Checked before the listening socket, so a stop wins over a waiting client.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> lock(mutex_);
        // stop() has already gone through openFds_, so a script started now would have nobody to
        // unblock it.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        ++accepted_;
        cv_.notify_all();
        workers_.emplace_back([this, fd, peerText = std::string(text)] {
            ServerConnection c;
            c.server_ = this;
            c.fd_ = fd;
            c.peer_ = peerText;
            // Runs without the mutex, since reading a head, pausing and holding lock it
            // themselves.
            script_(c);
            if (c.ssl_) {
                SSL_shutdown(c.ssl_);
                SSL_free(c.ssl_);
            }
            // Removal and close share one lock: the system may reuse the number at once, and
            // stop() must not shut down a stranger's descriptor.
            std::lock_guard<std::mutex> l(mutex_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            ::close(fd);
        });
    }
}

void ScriptedServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && listenFd_ < 0) return;
        stopping_ = true;
        // A shutdown, not a close, wakes blocked reads and writes while the worker still owns the
        // descriptor.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Workers lock the mutex as they end, so joining them while holding it would deadlock. The
        // accept thread is gone by now, so the list cannot grow.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

std::vector<std::string> ScriptedServer::requestHeads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

bool ScriptedServer::waitForConnections(int n, int ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts connections accepted since the start, including closed ones.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return accepted_.load() >= n; });
}

void ScriptedServer::record(const std::string& head)
{
    // Heads are kept in the order in which reading them finished, which can differ from the order
    // of connecting.
    std::lock_guard<std::mutex> lock(mutex_);
    heads_.push_back(head);
}

std::string ScriptedServer::response(int status, const std::string& reason, const std::string& body)
{
    // The length is in bytes: a body of "hi" gives Content-Length: 2.
    return "HTTP/1.1 " + std::to_string(status) + ' ' + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qmtest
