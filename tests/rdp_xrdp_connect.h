#pragma once
// Shared pieces of the tests that connect a control to xrdp (XrdpServerArgs).
#include <memory>

#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"

namespace qmtest {

// A control of 1024x768 set up as the session window sets it up, for the server's account: TLS
// with the certificate taken once, CredSSP offered (xrdp answers with TLS).
inline std::unique_ptr<qm::TMsRdpClient> XrdpControl(const RdpTestServer& server)
{
    auto c = std::make_unique<qm::TMsRdpClient>();
    c->resize(1024, 768);
    c->Server = server.host();
    c->UserName = server.user();
    c->AdvancedSettings.RDPPort = server.port();
    c->AdvancedSettings.ClearTextPassword = server.password();
    c->AdvancedSettings.AuthenticationLevel = 2;
    c->AdvancedSettings.EnableCredSspSupport = true;
    c->SetCertificatePrompt(
        [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
    return c;
}

}  // namespace qmtest
