#pragma once
// A small TCP server on a fixed address and port, optionally speaking TLS, whose every connection is
// handled by a script: read the request head, answer in parts, never answer, reset the connection.
// Each connection runs on a thread of its own; stop() (or the destructor) unblocks and joins them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qmtest {

class ScriptedServer;

class ServerConnection {
public:
    // The peer's IP address as text (who connected: a client or a proxy).
    const std::string& peerAddress() const { return peer_; }
    // Reads up to the empty line that ends the request head (TLS handshake first, when the server
    // speaks TLS). Returns the head, or empty on failure or after 5 s. The head is also recorded.
    std::string readRequestHead();
    // Sends bytes at once; false when the connection is gone.
    bool write(std::string_view data);
    // Aborts the connection with a TCP reset (before or after any TLS).
    void reset();
    // Holds the connection open without answering until the server stops.
    void holdUntilStopped();
    // Waits up to `ms` milliseconds, or less when the server stops; false when it stopped.
    bool pause(int ms);

private:
    friend class ScriptedServer;
    bool handshake();
    ScriptedServer* server_ = nullptr;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool tlsDone_ = false;
    std::string peer_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ServerConnection&)>;

    // Plain TCP when certPem is empty, else TLS with that certificate and key.
    ScriptedServer(std::string address, int port, Script script, std::string certPem = {},
                   std::string keyPem = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Binds (with address reuse) and starts accepting; false with *error on failure.
    bool start(std::string* error = nullptr);
    void stop();

    // Connections accepted so far, and the request heads read by scripts, in order.
    int connections() const { return accepted_.load(); }
    std::vector<std::string> requestHeads() const;
    // Waits up to `ms` for at least `n` accepted connections.
    bool waitForConnections(int n, int ms) const;

    // A plain HTTP/1.1 answer with Content-Length and Connection: close.
    static std::string response(int status, const std::string& reason, const std::string& body);

private:
    friend class ServerConnection;
    void acceptLoop();
    void record(const std::string& head);

    std::string address_;
    int port_;
    Script script_;
    std::string certPem_, keyPem_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptThread_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::list<std::thread> workers_;
    std::vector<int> openFds_;
    std::vector<std::string> heads_;
};

}  // namespace qmtest
