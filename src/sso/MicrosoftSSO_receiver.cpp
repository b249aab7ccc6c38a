// The loopback receiver of the authorization code, on cpp-httplib: one server per loopback
// address, each listening on a thread of its own and answering from a small pool of workers.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/mainwait.h"
#include "sso/MicrosoftSSO.h"
#include "sso/pkce.h"
#include "sso/redirect_query.h"

namespace {

// Whether the system can bind a socket on the IPv6 loopback address at all.
bool HasIPv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = 0;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Address reuse only for sockets left in TIME_WAIT; never port sharing, so a port another
// socket listens on stays taken for us.
void ListenerOptions(socket_t sock)
{
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct TAuthCodeReceiver::Server {
    struct Listener {
        std::unique_ptr<httplib::Server> http;
        std::thread thread;
    };
    std::vector<Listener> listeners;
};

TAuthCodeReceiver::TAuthCodeReceiver() : FServer(std::make_unique<Server>())
{
    FState = qm::sso::RandomUrlToken(32);
}

TAuthCodeReceiver::~TAuthCodeReceiver()
{
    Unbind();
}

bool TAuthCodeReceiver::Bind(int port, std::string* error)
{
    std::vector<const char*> addresses{"127.0.0.1"};
    if (HasIPv6Loopback()) addresses.push_back("::1");
    for (const char* address : addresses) {
        auto http = std::make_unique<httplib::Server>();
        http->set_socket_options(ListenerOptions);
        // One request per connection and short idle limits: a browser's spare connection must not
        // hold up the stop for long.
        http->set_keep_alive_max_count(1);
        http->set_keep_alive_timeout(1);
        http->set_read_timeout(2, 0);
        http->set_write_timeout(2, 0);
        http->new_task_queue = [] { return new httplib::ThreadPool(4); };
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // The raw query: the request target behind its first "?", not decoded.
            const std::string::size_type q = req.target.find('?');
            const std::string raw = q == std::string::npos ? std::string() : req.target.substr(q + 1);
            int status = 200;
            std::string contentType, body;
            HandleQuery(raw, &status, &contentType, &body);
            res.status = status;
            res.set_content(body, contentType.c_str());
        };
        http->Get(".*", handler);
        http->Post(".*", handler);
        if (!http->bind_to_port(address, port)) {
            *error = "Could not bind socket. Address and port are already in use: ";
            *error += address;
            *error += ":" + std::to_string(port);
            Unbind();
            return false;
        }
        Server::Listener listener;
        httplib::Server* raw = http.get();
        listener.thread = std::thread([raw] { raw->listen_after_bind(); });
        // A stop before the loop has started would be lost; wait until it runs.
        while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        listener.http = std::move(http);
        FServer->listeners.push_back(std::move(listener));
    }
    return true;
}

void TAuthCodeReceiver::Unbind()
{
    for (Server::Listener& l : FServer->listeners) l.http->stop();
    for (Server::Listener& l : FServer->listeners)
        if (l.thread.joinable()) l.thread.join();
    FServer->listeners.clear();
}

void TAuthCodeReceiver::StartListening()
{
    std::string error;
    int port = kFirstPort;
    if (!Bind(port, &error)) {
        port = kFallbackPort;
        if (!Bind(port, &error)) throw std::runtime_error(error);
    }
    ListeningPort = port;
    FIsListening = true;
}

void TAuthCodeReceiver::StopListening()
{
    Unbind();
}

void TAuthCodeReceiver::CancelListening()
{
    FIsListening = false;
}

void TAuthCodeReceiver::HandleQuery(const std::string& rawQuery, int* status, std::string* contentType,
                                    std::string* body)
{
    const qm::sso::RedirectAnswer answer =
        qm::sso::AnswerRedirect(QByteArrayView(rawQuery.data(), qsizetype(rawQuery.size())), FState);
    *status = answer.status;
    *contentType = answer.contentType.toStdString();
    *body = answer.body.toStdString();
    if (answer.setsMark) {
        std::lock_guard<std::mutex> lock(FLock);
        // The code first, then the mark: a wait that sees the mark sees the code with it.
        if (answer.hasCode) FAuthCode = QString::fromLatin1(answer.code);
        FIsReceived = true;
    }
}

bool TAuthCodeReceiver::IsReceived() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FIsReceived;
}

QString TAuthCodeReceiver::Wait(QWidget* aBrowser, bool watchWindow, int Timeout, int pollMs)
{
    QPointer<QWidget> browser(aBrowser);
    auto done = [&] {
        if (watchWindow && (browser.isNull() || !browser->isVisible())) return true;
        return IsReceived();
    };
    if (Timeout > 0) qm::WaitUntil(done, Timeout, pollMs);
    std::lock_guard<std::mutex> lock(FLock);
    return FIsReceived ? FAuthCode : QString();
}

QString TAuthCodeReceiver::WaitForAuthCode(QWidget* aBrowser, int Timeout)
{
    return Wait(aBrowser, aBrowser != nullptr, Timeout, kWindowPollMs);
}

QString TAuthCodeReceiver::WaitForAuthCode(int Timeout)
{
    return Wait(nullptr, false, Timeout, kPlainPollMs);
}
