#pragma once
// The suite of the keyboard tests that live with a session window: a shadow server whose own
// display records every key press it receives (peers/rdp_keysink.cpp, in front there), and a
// session window signed in to it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/mainwait.h"
#include "platform/rdp/MsRdpClient.h"
#include "rdp_testserver.h"
#include "session/main_u.h"

namespace qmtest {

class KeySinkSuite : public RdpServerSuite {
protected:
    void TearDown() override
    {
        if (sink_.state() != QProcess::NotRunning) {
            sink_.kill();
            sink_.waitForFinished();
        }
        RdpServerSuite::TearDown();
    }

    // The remote display's key recorder, started there (an X client of the server's display
    // whatever the test's own platform is) and given the focus.
    void StartKeySink()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), server_->display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        sink_.setProcessEnvironment(env);
        sink_.start(qEnvironmentVariable("QM_RDP_KEYSINK"),
                    {scratch_.filePath(QStringLiteral("typed.txt")), KeyLogPath()});
        ASSERT_TRUE(sink_.waitForStarted());
        ASSERT_EQ(RunOnDisplay(server_->display(),
                               QStringLiteral("xdotool search --sync --name '^keysink$' windowfocus --sync")),
                  0);
    }
    QString KeyLogPath() const { return scratch_.filePath(QStringLiteral("keys.log")); }
    // How often the remote side received a press of `keycode` with exactly `modifiers`.
    int Presses(int keycode, const char* modifiers) const
    {
        QFile f(KeyLogPath());
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return int(f.readAll().count("press " + QByteArray::number(keycode) + ' ' + modifiers + '\n'));
    }
    // How often it received a press of `keycode`, whatever the modifiers.
    int PressesOf(int keycode) const
    {
        QFile f(KeyLogPath());
        if (!f.open(QIODevice::ReadOnly)) return 0;
        int n = 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("press " + QByteArray::number(keycode) + ' ')) ++n;
        return n;
    }

    // A session window signed in to the test server as `user`, its certificate taken once, shown
    // and connected (and with the keyboard, when `withFocus`); null when it did not come so far
    // in time.
    QPointer<Tmain> OpenSession(const QString& user, bool withFocus = false)
    {
        QPointer<Tmain> w = new Tmain;
        w->ServerIp = server_->host();
        w->sUserName = user;
        w->StartupTimer->setInterval(20);
        w->MsRdpClient->SetCertificatePrompt(
            [](const qm::rdp::CertificateInfo&) { return qm::rdp::CertificateAnswer::ConnectOnce; });
        QSignalSpy connected(w->MsRdpClient, &qm::TMsRdpClient::OnConnected);
        w->StartRemoteDesktop();
        w->show();
        if (qm::WaitUntil([&] { return !connected.isEmpty(); }, 20000) &&
            (!withFocus || qm::WaitUntil([&] { return w->MsRdpClient->hasFocus(); }, 5000)))
            return w;
        delete w.data();
        return nullptr;
    }

    // A box of the window's own (the fatal error's) in front of the full-screen session: the
    // keyboard is given back while it shows, and held again once it has gone.
    static void ExpectGivenBackWhileABoxIsInFront(Tmain* w)
    {
        bool heldWhileBox = true;
        bool boxSeen = false;
        QTimer::singleShot(0, [&] {
            qm::WaitUntil([&] { return QApplication::activeModalWidget() != nullptr; }, 5000);
            boxSeen = QApplication::activeModalWidget() != nullptr;
            qm::WaitUntil([&] { return !w->MsRdpClient->KeyboardGrabbed(); }, 5000);
            heldWhileBox = w->MsRdpClient->KeyboardGrabbed();
            if (QWidget* box = QApplication::activeModalWidget()) box->close();
        });
        w->MsRdpClientFatalError(4);
        EXPECT_TRUE(boxSeen);
        EXPECT_FALSE(heldWhileBox);
        EXPECT_TRUE(qm::WaitUntil([&] { return w->MsRdpClient->KeyboardGrabbed(); }, 5000))
            << "not held again after the box";
    }

    QTemporaryDir scratch_;
    QProcess sink_;
};

}  // namespace qmtest
