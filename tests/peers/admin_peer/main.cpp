// admin_peer: the administration service stand-in as a program of its own.
//   admin_peer --bind ADDR --port N --cert chain.pem --key key.pem [--log requests.log]
//              [--script script.json]
// The script maps a path to one reply or a list of replies:
//   {"/CloudLogin.php": {"status": 200, "body": "\"127.0.1.5\"\r\n", "delay_ms": 0},
//    "/GetUserByEmail.php": [{"status": 401}, {"status": 200, "body": "CORP\\jsmith\r\n"}]}
// ("reason" and "close" (drop the connection unanswered) are optional.) Prints "ready" once it
// listens, then serves until SIGTERM or SIGINT.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin_peer.h"

namespace {

qmpeer::AdminReply toReply(const QJsonObject& o)
{
    qmpeer::AdminReply r;
    r.status = o.value(QStringLiteral("status")).toInt(200);
    r.reason = o.value(QStringLiteral("reason")).toString().toStdString();
    r.body = o.value(QStringLiteral("body")).toString().toUtf8().toStdString();
    r.delayMs = o.value(QStringLiteral("delay_ms")).toInt(0);
    r.closeWithoutAnswer = o.value(QStringLiteral("close")).toBool(false);
    return r;
}

bool loadScript(const char* file, qmpeer::AdminPeer& peer)
{
    QFile f(QString::fromLocal8Bit(file));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) return false;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        std::vector<qmpeer::AdminReply> replies;
        if (it.value().isArray()) {
            for (const QJsonValue& v : it.value().toArray()) replies.push_back(toReply(v.toObject()));
        } else {
            replies.push_back(toReply(it.value().toObject()));
        }
        peer.setReplies(it.key().toStdString(), replies);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* bind = "127.0.0.1";
    int port = 443;
    const char* cert = nullptr;
    const char* key = nullptr;
    const char* log = "";
    const char* script = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--bind"))
            bind = argv[i + 1];
        else if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cert"))
            cert = argv[i + 1];
        else if (!std::strcmp(argv[i], "--key"))
            key = argv[i + 1];
        else if (!std::strcmp(argv[i], "--log"))
            log = argv[i + 1];
        else if (!std::strcmp(argv[i], "--script"))
            script = argv[i + 1];
        else {
            std::fprintf(stderr, "admin_peer: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!cert || !key) {
        std::fprintf(stderr, "admin_peer: --cert and --key are required\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the worker threads inherit the mask

    qmpeer::AdminPeer peer;
    if (script && !loadScript(script, peer)) {
        std::fprintf(stderr, "admin_peer: cannot read the script %s\n", script);
        return 2;
    }
    std::string error;
    if (!peer.start(bind, port, cert, key, log, &error)) {
        std::fprintf(stderr, "admin_peer: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    peer.stop();
    return 0;
}
