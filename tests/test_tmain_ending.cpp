// The session window ends cleanly when the remote desktop ends while one of its own modal dialogs
// is open: the dialog is rejected, the nested loop returns, and only then is the window closed and
// freed. One row per dialog kind and disconnect reason (run under ASan: a window freed under its
// dialog shows as a use after free).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

#include "dataserver_peer.h"
#include "platform/deployment.h"
#include "platform/mainwait.h"
#include "platform/messagebox.h"
#include "platform/rdp/MsRdpClient.h"
#include "session/main_u.h"
#include "tmain_testing.h"

namespace {

const char* kKey = "EndingK!";

// A visible dialog owned by the window (a message box, the save dialog, or a box inside it).
QDialog* OpenDialogOf(QWidget* w)
{
    if (!w) return nullptr;
    for (QDialog* d : w->findChildren<QDialog*>())
        if (d->isVisible()) return d;
    return nullptr;
}

QString WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

class SessionEnding : public ::testing::Test {
protected:
    void SetUp() override
    {
        qm::SetMonitorsForTests(tmaintest::single());
        qm::DeploymentValues d;
        d.dataServerSecureKey = kKey;
        qm::SetDeploymentForTests(d);
        qmpeer::PeerOptions o;
        o.secureKey = kKey;
        peer = std::make_unique<qmpeer::DataServerPeer>(o);
        ASSERT_TRUE(peer->start("127.0.6.60", 96));
    }
    void TearDown() override
    {
        qm::SetMonitorsForTests(nullptr);
        qm::SetDeploymentForTests({});
        peer->stop();
    }
    tmaintest::PrivateHome home;
    std::unique_ptr<qmpeer::DataServerPeer> peer;
};

}  // namespace

TEST_F(SessionEnding, DisconnectWhileTheWindowsOwnDialogIsOpen)
{
    const QString saveTarget = home.path() + QStringLiteral("/saved.txt");
    const struct {
        const char* name;
        std::function<void(Tmain*)> open;  // opens the dialog; returns once its loop has ended
    } kinds[] = {
        {"fatal error box", [](Tmain* w) { emit w->MsRdpClient->OnFatalError(7); }},
        {"connection count box", [](Tmain* w) { w->Button2Click(); }},
        {"export save dialog",
         [](Tmain* w) {
             WriteFile(w->TempDir + QStringLiteral("/doc.txt"), "exported");
             QStringList param{QStringLiteral("doc.txt")};
             w->TetherCmdReceived(QStringLiteral("desk"), QStringLiteral("XPORT"), param);
         }},
        {"upload error box",
         [this](Tmain* w) {
             w->ServerIp = QStringLiteral("127.0.6.60");
             w->sUserName = QStringLiteral("JSMITH");
             peer->dropNextCalls(3);
             w->PostUploadDoc(WriteFile(home.path() + QStringLiteral("/up.txt"), "up"));
             QPointer<Tmain> alive(w);
             // The box opens from the call's result delivery; the window ends inside it.
             EXPECT_TRUE(qm::WaitUntil([&] { return alive.isNull(); }, 30000));
         }},
    };
    for (const int reason : {1, 3}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", reason " + std::to_string(reason));
            QPointer<Tmain> w = new Tmain;
            w->show();
            bool disconnected = false;
            int supportBoxes = 0;
            QTimer poll;
            poll.setInterval(20);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                QDialog* open = OpenDialogOf(w);
                if (!open) return;
                if (!disconnected) {
                    disconnected = true;
                    // Delivered by the dialog's own loop, as the control's signal would be.
                    QTimer::singleShot(
                        0, w, [w = w.data(), reason] { emit w->MsRdpClient->OnDisconnected(reason); });
                    return;
                }
                // The log-off notice of reason 3 is shown before the window goes; the user reads it.
                if (auto* box = qobject_cast<QMessageBox*>(open);
                    box && box->text().contains(QStringLiteral("logged off"))) {
                    ++supportBoxes;
                    box->accept();
                }
            });
            poll.start();
            kind.open(w);
            EXPECT_TRUE(disconnected);
            // Freed once the stack has unwound to the event loop.
            EXPECT_TRUE(qm::WaitUntil([&] { return w.isNull(); }, 10000));
            poll.stop();
            EXPECT_EQ(supportBoxes, reason == 3 ? 1 : 0);
            EXPECT_FALSE(QFileInfo::exists(saveTarget));
            if (w) delete w.data();
        }
    }
}

// A disconnect with no dialog open still closes and frees the window at once.
TEST_F(SessionEnding, DisconnectWithNoDialogClosesTheWindow)
{
    QPointer<Tmain> w = new Tmain;
    w->show();
    QTimer::singleShot(0, w, [w = w.data()] {
        emit w->MsRdpClient->OnDisconnected(1);
        EXPECT_FALSE(w->isVisible());
    });
    EXPECT_TRUE(qm::WaitUntil([&] { return w.isNull(); }, 5000));
}
