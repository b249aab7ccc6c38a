#pragma once
// A stand-in for the administration web service: HTTPS on one address and port, answering the
// account interface (/CloudLogin.php, /GetUserByEmail.php) and the desktop-parameter page
// (/DesktopConfig.php) as scripted, and recording every request line exactly as it arrived.
// Plain C++ and OpenSSL, so it runs in a test process or as the standalone `admin_peer`.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace qmpeer {

struct AdminReply {
    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::string body;
    int delayMs = 0;                  // wait this long before answering (a stop ends the wait)
    bool closeWithoutAnswer = false;  // drop the connection instead of answering
};

struct AdminRequest {
    std::string requestLine;  // the first line, bytes as received, without its CR LF
    std::string target;       // the request target cut from that line, untouched
    std::string path;         // the target up to its first "?"
};

class AdminPeer {
public:
    AdminPeer();
    ~AdminPeer();
    AdminPeer(const AdminPeer&) = delete;
    AdminPeer& operator=(const AdminPeer&) = delete;

    // Listens on address:port with the given certificate chain and key (PEM files). When
    // `logFile` is not empty, each request line is appended to it as it arrives, one per line.
    // Returns false with *error when it cannot.
    bool start(const std::string& address, int port, const std::string& certFile, const std::string& keyFile,
               const std::string& logFile, std::string* error);
    void stop();

    // The reply for a path ("/CloudLogin.php"). A list is answered in order, its last entry
    // for every request after that. Unscripted paths get 404.
    void setReply(const std::string& path, const AdminReply& reply);
    void setReplies(const std::string& path, const std::vector<AdminReply>& replies);

    std::vector<AdminRequest> requests() const;
    void clearRequests();
    // Waits until at least `count` requests have arrived or `timeoutMs` has passed.
    bool waitForRequests(size_t count, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd);
    AdminReply replyFor(const std::string& path);
    bool sleepUnlessStopped(int ms);

    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::string logFile_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::vector<AdminReply>> script_;
    std::map<std::string, size_t> served_;
    std::vector<AdminRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

}  // namespace qmpeer
