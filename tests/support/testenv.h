#pragma once
// Small helpers shared by the tests: where things are, and scratch folders.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace qmtest {

QString sourceDir();  // the checkout
QString sharedDir();  // the shared folder beside it (test tools, recorded traffic)
QString outputDir();  // where screenshots and other artefacts are left for a look
// Runs a shell command, returns its exit status; its output goes to *output when given.
int runCommand(const QString& command, QString* output = nullptr, int timeoutMs = 60000);

// For a case this machine's network cannot serve (no broadcast route, no IPv6 loopback, no
// address besides loopback): runs the current test once more, alone, in a private network
// namespace whose loopback is up and which the shell commands `setup` prepare as its root.
// std::nullopt when no such namespace can be made here.
struct PrivateNetworkRun {
    bool passed = false;
    QByteArray output;
};
std::optional<PrivateNetworkRun> RerunInPrivateNetwork(const QString& setup);
// Whether this process is such a rerun.
bool InPrivateNetwork();

}  // namespace qmtest
