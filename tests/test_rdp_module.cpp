// The remote desktop in the program's own configuration: a test program that links the control
// only (no FreeRDP), as the session window does. The RDP module must not be there before the
// first connect; the first connect loads it, and the library hooks it carries take effect for
// the libraries it brings (each one acts on a real connect).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QFile>
#include <QSignalSpy>

#include <memory>
#include <string>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "platform/rdp/rdphooks.h"
#include "platform/rdp/rdpsessionface.h"
#include "rdp_session_steps.h"
#include "rdp_shadow_connect.h"
#include "rdp_testserver.h"

using qm::TMsRdpClient;

namespace {

// The names of the mapped files of this process that contain `part`.
QStringList Mapped(const QString& part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return {QStringLiteral("(no /proc/self/maps)")};
    QStringList found;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0) continue;
        const QString file = QString::fromLocal8Bit(line.mid(slash));
        if (file.contains(part) && !found.contains(file)) found << file;
    }
    return found;
}

// The file the process's global lookup finds `symbol` in, as the dynamic linker binds a call.
QString DefinedIn(const char* symbol)
{
    void* address = ::dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
    return QString::fromLocal8Bit(info.dli_fname);
}

std::unique_ptr<TMsRdpClient> MakeControl(const QString& host, quint16 port)
{
    auto c = qmtest::ShadowServerControl(host, port);
    c->AdvancedSettings.EnableCredSspSupport = true;
    return c;
}

TEST(RdpModule, LoadedAtTheFirstConnectWithEachHookActing)
{
    // Nothing of FreeRDP comes with the program: not linked, not mapped.
    EXPECT_EQ(Mapped(QStringLiteral("libfreerdp")), QStringList());
    EXPECT_EQ(Mapped(QStringLiteral("libwinpr")), QStringList());
    EXPECT_EQ(Mapped(QStringLiteral(QM_RDP_MODULE_FILE)), QStringList());
    {
        TMsRdpClient idle;  // a control alone loads nothing either
        EXPECT_EQ(Mapped(QStringLiteral(QM_RDP_MODULE_FILE)), QStringList());
    }

    qmtest::ShadowServer shadow;
    ASSERT_TRUE(shadow.Start(QStringLiteral("127.0.14.21"))) << shadow.error.toStdString();
    const qmtest::RdpTestServer& server = shadow.server;

    qm::rdp::RdpModule* module = nullptr;
    qm::rdp::hooks::FiredCounts fired;
    const auto allFired = [&] {
        return module && module->HooksState(&fired) && qmtest::EachHookFired(fired);
    };
    // The library sleeps only when an answer is not there yet, which a quick local server can
    // avoid on every step of one connect: a few connects, until each hook has acted.
    for (int connect = 0; connect < 5 && !allFired(); ++connect) {
        auto c = MakeControl(server.host(), quint16(server.port()));
        QSignalSpy connected(c.get(), &TMsRdpClient::OnConnected);
        QSignalSpy disconnected(c.get(), &TMsRdpClient::OnDisconnected);
        c->Connect();
        ASSERT_TRUE(qmtest::SignalBeforeTheEnd(connected, disconnected, 20000));
        ASSERT_EQ(Mapped(QStringLiteral(QM_RDP_MODULE_FILE)).size(), 1);
        using EntryFn = qm::rdp::RdpModule* (*)();
        auto entry = reinterpret_cast<EntryFn>(::dlsym(RTLD_DEFAULT, "qm_rdp_module"));
        ASSERT_NE(entry, nullptr) << "the module is not in the global scope";
        module = entry();
    }
    EXPECT_FALSE(Mapped(QStringLiteral("libfreerdp2")).isEmpty());

    // Every override is what the libraries (and the add-ins FreeRDP loads later) bind to.
    for (const char* symbol : {"Sleep", "closesocket", "WSAEventSelect", "freerdp_set_last_error_ex"})
        EXPECT_TRUE(DefinedIn(symbol).endsWith(QStringLiteral("/" QM_RDP_MODULE_FILE)))
            << symbol << " binds to " << DefinedIn(symbol).toStdString();

    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(module->HooksState(&fired)) << "the hooks are off";
    qmtest::ExpectEachHookFired(fired);
}

}  // namespace
