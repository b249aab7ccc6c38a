// The session window with a real tether client: commands pushed by a tether service reach the
// window's handler, and the window's end deregisters its client.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "net/tethering.h"
#include "platform/desktopservices.h"
#include "platform/mainwait.h"
#include "session/main_u.h"
#include "tether_peer.h"
#include "tmain_testing.h"

using namespace tmaintest;

namespace {

struct Recorder : qm::DesktopServices {
    QList<QUrl> urls;
    QString answer;
    QList<qm::SaveDialogRequest> dialogs;
    bool OpenUrl(const QUrl& url) override
    {
        urls.append(url);
        return true;
    }
    int files = 0;
    bool OpenFile(const QString&) override
    {
        ++files;
        return true;
    }
    bool ExecuteSaveDialog(const qm::SaveDialogRequest& r, QString* chosen, QWidget* parent) override
    {
        dialogs.append(r);
        parents.append(parent);
        *chosen = answer;
        return !answer.isEmpty();
    }
    QList<QWidget*> parents;
};

// Two monitors side by side, a private home, the message boxes and the desktop's services
// recorded; the monitors and the services given back after each test.
class TetherWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        qm::SetMonitorsForTests(sideBySide());
        qm::SetDesktopServicesForTests(&desktop);
    }
    void TearDown() override
    {
        qm::SetDesktopServicesForTests(nullptr);
        qm::SetMonitorsForTests(nullptr);
    }
    PrivateHome home;
    BoxRecorder boxes;
    Recorder desktop;
};

TEST_F(TetherWindow, CommandsReachTheWindowAndItsEndDeregisters)
{
    qmtest::TetherPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress(QStringLiteral("127.0.7.5")), 0));

    auto* w = new Tmain;
    ASSERT_FALSE(w->TempDir.isEmpty());
    const int from = 22000 + int(getpid() % 1000) * 10;
    w->TetherClient = new TTetherClient(w, from, from + 9);
    w->TetherClient->SetListen(true);
    ASSERT_TRUE(w->TetherClient->Listen());
    w->TetherClient->SetOnCmdReceived(
        [w](const QString& u, const QString& c, QStringList& p) { w->TetherCmdReceived(u, c, p); });
    w->TetherClient->RegisterUser(QStringLiteral("127.0.7.5"), peer.port(), 11, true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->TetherClient->Registered; }, 5000));

    {
        QFile f(w->TempDir + "export.csv");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a;b\n");
    }
    desktop.answer = home.path() + "/export-saved.csv";
    ASSERT_TRUE(peer.push("CMD|desk|XPORT|export.csv"));
    ASSERT_TRUE(peer.push("CMD|desk|OPENURL|https://example.test/done"));
    ASSERT_TRUE(qm::WaitUntil([&] { return desktop.urls.size() == 1; }, 5000));
    ASSERT_EQ(desktop.dialogs.size(), 1);
    EXPECT_EQ(desktop.dialogs[0].defaultExtension, QStringLiteral(".csv"));
    EXPECT_EQ(desktop.parents[0], w);
    EXPECT_TRUE(QFile::exists(desktop.answer));
    EXPECT_FALSE(QFile::exists(w->TempDir + "export.csv"));

    delete w;  // owns the client, which deregisters silently
    ASSERT_TRUE(qm::WaitUntil([&] { return peer.count("CMD#DEREG#S") == 1; }, 5000));
    EXPECT_TRUE(boxes.boxes.empty());
}

// A refused exchange folder leaves XPORT and PSCREEN without work, but a web address the desktop
// sends still opens.
TEST_F(TetherWindow, WithTheExchangeFolderRefusedLinksStillOpen)
{
    ASSERT_TRUE(QDir().mkpath(home.path() + "/.cache"));
    {
        QFile inTheWay(home.path() + "/.cache/Quillmere");  // a file where the folder belongs
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    qmtest::TetherPeer peer;
    ASSERT_TRUE(peer.listen(QHostAddress(QStringLiteral("127.0.7.6")), 0));

    auto* w = new Tmain;
    ASSERT_TRUE(w->TempDir.isEmpty());
    ASSERT_EQ(boxes.boxes.size(), 1u);  // the refusal, told once
    const int from = 23000 + int(getpid() % 1000) * 10;
    w->TetherClient = new TTetherClient(w, from, from + 9);
    w->TetherClient->SetOnCmdReceived(
        [w](const QString& u, const QString& c, QStringList& p) { w->TetherCmdReceived(u, c, p); });
    w->TetherClient->RegisterUser(QStringLiteral("127.0.7.6"), peer.port(), 12, true);
    ASSERT_TRUE(qm::WaitUntil([&] { return w->TetherClient->Registered; }, 5000));

    desktop.answer = home.path() + "/saved.csv";
    ASSERT_TRUE(peer.push("CMD|desk|XPORT|export.csv"));
    ASSERT_TRUE(peer.push("CMD|desk|PSCREEN|shot.png"));
    ASSERT_TRUE(peer.push("CMD|desk|OPENURL|https://example.test/still"));
    ASSERT_TRUE(qm::WaitUntil([&] { return desktop.urls.size() == 1; }, 5000));
    EXPECT_EQ(desktop.urls[0], QUrl("https://example.test/still"));
    EXPECT_TRUE(desktop.dialogs.isEmpty());
    EXPECT_EQ(desktop.files, 0);
    EXPECT_EQ(boxes.boxes.size(), 1u);

    delete w;
}

}  // namespace
