#pragma once
// Shared ground of the Microsoft sign-in tests: a CA made at test time, the identity platform
// stand-in (sign-in and Graph) on 127.0.5.10:443, the administration service stand-in on
// 127.0.5.11:443, and the deployment values pointing at them.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QUrl>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_peer.h"
#include "identity_peer/identity_peer.h"
#include "peers/testca.h"
#include "platform/desktopservices.h"
#include "platform/messagebox.h"
#include "settings/general.h"
#include "sso/MicrosoftSSO.h"

namespace qmtest {

inline const char* const kIdentityHost = "127.0.5.10";
inline const char* const kAdminHost = "127.0.5.11";
inline const QString kClientId = QStringLiteral("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b");
// The client secret as the administration service hands it out (first line only counts).
inline const std::string kClientSecret = "Cs~8Q.secret_Value-With+Signs%";
inline const QString kConfigToken = QStringLiteral("a1b2c3d4e5f6");

class SsoPeers {
public:
    SsoPeers();
    ~SsoPeers();
    QString caFile() const { return dir.path() + QStringLiteral("/ca.pem"); }
    // Points the deployment values at the stand-ins; `withCaBundle` false leaves ca_bundle out.
    void useDeployment(bool withCaBundle = true) const;
    QTemporaryDir dir;
    qmpeer::IdentityPeer identity;
    qmpeer::AdminPeer admin;
    qmpeer::IdentityConfig config;  // what configure() last gave the identity stand-in
    void configure(const qmpeer::IdentityConfig& c)
    {
        config = c;
        identity.configure(c);
    }
    static qmpeer::IdentityConfig defaultConfig();
};

// Stands in for the desktop's default browser: fetches the authorize page and follows its
// redirect to the loopback receiver, on a thread of its own (or, with `follow` false, only notes
// the address).
class RedirectFollowingBrowser : public qm::DesktopServices {
public:
    explicit RedirectFollowingBrowser(QString caFile, bool follow = true)
        : mCa(std::move(caFile)), mFollow(follow)
    {
    }
    ~RedirectFollowingBrowser() override { join(); }
    bool OpenUrl(const QUrl& url) override;
    bool OpenFile(const QString&) override { return false; }
    bool ExecuteSaveDialog(const qm::SaveDialogRequest&, QString*, QWidget*) override { return false; }
    void join()
    {
        if (mThread.joinable()) mThread.join();
    }
    std::vector<QUrl> opened;
    std::string redirectPage;

private:
    QString mCa;
    bool mFollow;
    std::thread mThread;
};

// A Microsoft sign-in through the default browser: the stand-ins approve at once, the browser
// follows the sign-in's redirect, and the message boxes are recorded in `boxes`.
class DefaultBrowserSignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        qm::SetMessageBoxHook([this](qm::BoxKind, const QString& text) { boxes << text; });
        WriteSettingBool(QStringLiteral("UseDefaultBrowser"), true);
        auto c = SsoPeers::defaultConfig();
        c.autoApprove = true;
        peers.configure(c);
        qm::SetDesktopServicesForTests(&browser);
    }
    void TearDown() override
    {
        browser.join();
        qm::SetDesktopServicesForTests(nullptr);
        qm::SetMessageBoxHook(nullptr);
        qm::sso::SetCodeWaitForTests(0);
    }
    SsoPeers peers;
    RedirectFollowingBrowser browser{peers.caFile()};
    QStringList boxes;
};

}  // namespace qmtest
