#pragma once
// Shared pieces of the tests that connect a control to the shadow server (ShadowServerArgs) and
// look at the library hooks on the way.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>

#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdphooks.h"
#include "rdp_testserver.h"

namespace qmtest {

// A shadow server of the test's own on BIND, with a private settings folder for the controls.
struct ShadowServer {
    bool Start(const QString& bind)
    {
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        return server.Start(ShadowServerArgs(bind), &error);
    }
    QTemporaryDir config;
    RdpTestServer server;
    QString error;
};

// A control set up for the shadow server's account and its 800x600 desktop.
inline std::unique_ptr<qm::TMsRdpClient> ShadowServerControl(const QString& host, quint16 port)
{
    auto c = std::make_unique<qm::TMsRdpClient>();
    c->resize(800, 600);
    c->Server = host;
    c->UserName = QStringLiteral("RDPTEST");
    c->AdvancedSettings.RDPPort = port;
    c->AdvancedSettings.ClearTextPassword = QStringLiteral("Qu1ll-m3re!");
    c->DesktopWidth = 800;
    c->DesktopHeight = 600;
    return c;
}

// After a real connect: each of the library hooks has acted.
inline void ExpectEachHookFired(const qm::rdp::hooks::FiredCounts& fired)
{
    const std::string counts = "WSAEventSelect " + std::to_string(fired.eventSelect) + ", Sleep " +
                               std::to_string(fired.sleep) + ", freerdp_set_last_error_ex " +
                               std::to_string(fired.lastError) + ", closesocket " +
                               std::to_string(fired.closeSocket);
    EXPECT_GT(fired.eventSelect, 0) << counts;
    EXPECT_GT(fired.sleep, 0) << counts;
    EXPECT_GT(fired.lastError, 0) << counts;
    EXPECT_GT(fired.closeSocket, 0) << counts;
}

inline bool EachHookFired(const qm::rdp::hooks::FiredCounts& f)
{
    return f.eventSelect > 0 && f.sleep > 0 && f.lastError > 0 && f.closeSocket > 0;
}

}  // namespace qmtest
