#pragma once
// The servers a fetch through a test proxy goes to: one speaking TLS on port 443 (its certificate
// from a CA made here, whose file the fetch trusts) and one plain on port 80, each on a loopback
// address of its own. Only connections from the proxy's outgoing address are answered ("via
// proxy"); a direct one is reset, so a fetch that did not go through the proxy fails. Who
// connected is recorded, in order.
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scriptedserver.h"
#include "testca.h"

namespace qmtest {

class ProxiedTargets {
public:
    ProxiedTargets(const std::string& caName, const std::string& tlsAddress, const std::string& plainAddress,
                   std::string proxyOutgoing);
    ProxiedTargets(const ProxiedTargets&) = delete;
    ProxiedTargets& operator=(const ProxiedTargets&) = delete;

    // Writes the CA file and starts both servers; false with *error on failure.
    [[nodiscard]] bool Start(std::string* error);

    const QString& CaFile() const { return caFile_; }
    ScriptedServer& Tls() { return *tls_; }
    ScriptedServer& Plain() { return *plain_; }
    // The peer address of each connection since the last ClearPeers.
    std::vector<std::string> Peers() const;
    void ClearPeers();

private:
    void Answer(ServerConnection& c);

    TestCa ca_;
    QTemporaryDir dir_;
    QString caFile_;
    std::string proxyOutgoing_;
    mutable std::mutex mutex_;
    std::vector<std::string> peers_;
    // Last: the servers' threads use the members above until the servers are gone.
    std::unique_ptr<ScriptedServer> tls_;
    std::unique_ptr<ScriptedServer> plain_;
};

}  // namespace qmtest
