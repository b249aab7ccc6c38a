#pragma once
// Shared ground of the connect-sequence tests: a test CA for the loopback hosts 127.0.1.20 to
// 127.0.1.59, the deployment values pointing at one host, a recorder of message boxes and a
// stand-in for the sign-in window's boxes.
#include <QString>
#include <QTemporaryDir>

#include <string>
#include <utility>
#include <vector>

#include "platform/messagebox.h"
#include "session/appwide.h"

namespace qmtest {

// The CA and the server certificate, made once per test program.
struct TestCa {
    QString dir;
    QString caFile() const { return dir + QStringLiteral("/ca.pem"); }
    std::string certFile() const { return (dir + QStringLiteral("/server.pem")).toStdString(); }
    std::string keyFile() const { return (dir + QStringLiteral("/server.key")).toStdString(); }
};
const TestCa& testCa();

// The loopback host of scenario n (127.0.1.20 + n).
QString scenarioHost(int n);

// The deployment's secrets in these tests; none of them may show up in a message.
inline const QString kSsoMarker = QStringLiteral("#Mk?%20&x=y+Qm!~ab");  // 18 characters
inline const QString kRdpPassword = QStringLiteral("Rdp#7xQ!z");
inline const QString kSecureKey = QStringLiteral("Sk8#TstK");

// Points the deployment values at `host` (administration service, CA bundle).
void UseDeploymentHost(const QString& host);

// Records the message boxes instead of showing them, while it lives.
class MessageRecorder {
public:
    MessageRecorder();
    ~MessageRecorder();
    std::vector<std::pair<qm::BoxKind, QString>> boxes;
    QStringList texts() const;
};

// The boxes of the sign-in window, for tests that run Connect without the window.
class FakeSignIn : public SignInWindowRef {
public:
    FakeSignIn(QString user, QString password);
    ~FakeSignIn() override;
    bool HasScreenPositionChanged(int& NewMonitor) override;
    QString UserNameText() const override { return user; }
    void SetUserNameText(const QString& text) override { user = text; }
    QString PasswordText() const override { return password; }
    QString user;
    QString password;
};

}  // namespace qmtest
