#pragma once
// A session window's test against data server peers: one monitor, the deployment's data server
// key, every box collected (each must be a plain one), and files written into a private home.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include "dataserver_peer.h"
#include "platform/deployment.h"
#include "platform/messagebox.h"
#include "platform/monitors.h"
#include "tmain_testing.h"

namespace tmaintest {

class DataServerWindowTest : public ::testing::Test {
protected:
    explicit DataServerWindowTest(const char* key) : key_(key) {}
    void SetUp() override
    {
        qm::SetMonitorsForTests(single());
        qm::DeploymentValues d;
        d.dataServerSecureKey = key_;
        qm::SetDeploymentForTests(d);
        qm::SetMessageBoxHook([this](qm::BoxKind kind, const QString& text) {
            EXPECT_EQ(kind, qm::BoxKind::Plain);
            boxes.append(text);
        });
    }
    void TearDown() override
    {
        qm::SetMessageBoxHook({});
        qm::SetMonitorsForTests(nullptr);
        qm::SetDeploymentForTests({});
    }
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(home.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    // A peer that speaks with the deployment's key.
    qmpeer::PeerOptions keyed() const
    {
        qmpeer::PeerOptions o;
        o.secureKey = key_;
        return o;
    }

    const char* key_;
    PrivateHome home;
    QStringList boxes;
};

}  // namespace tmaintest
