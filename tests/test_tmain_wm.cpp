// The session window under a real window manager (openbox on Xvfb), which frames and places
// windows itself: a normal window keeps its stored outer size and place across starts (it does
// not grow by its frame at every start).
#include <gtest/gtest.h>

#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <optional>

#include "session/main_u.h"
#include "settings/general.h"
#include "support/testenv.h"
#include "tmain_testing.h"

using namespace tmaintest;

namespace {

std::string describe(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

std::optional<int32_t> stored(const QString& name)
{
    int32_t v = 0;
    if (!ReadSettingInteger(name, v)) return std::nullopt;
    return v;
}

// One window manager for all the cases: one started per case could be asked to manage a window
// while the previous one's marks are still on the root window.
class TmainUnderWindowManager : public ::testing::Test {
protected:
    static bool wmIsUp()
    {
        // The work area is published once openbox has finished starting.
        QString out;
        qmtest::runCommand("xprop -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA", &out, 2000);
        return out.contains("window id") && out.contains("_NET_WORKAREA(CARDINAL)");
    }
    static void SetUpTestSuite()
    {
        wm = new QProcess;
        wm->setProgram("openbox");
        wm->setArguments({"--sm-disable"});
        wm->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        wm->setStandardOutputFile(QProcess::nullDevice());
        wm->start();
        wmReady = wm->waitForStarted(5000) && QTest::qWaitFor(wmIsUp, 10000);
    }
    static void TearDownTestSuite()
    {
        wm->terminate();
        if (!wm->waitForFinished(3000)) {
            wm->kill();
            wm->waitForFinished(3000);
        }
        delete wm;
        wm = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(wmReady) << "openbox did not come up";
        for (const char* n : {"default_monitor", "window_state", "window_sizex", "window_sizey",
                              "window_posx", "window_posy"})
            DeleteSetting(n);
    }
    void TearDown() override { qm::SetMonitorsForTests(nullptr); }
    static inline QProcess* wm = nullptr;
    static inline bool wmReady = false;
    PrivateHome home;
};

TEST_F(TmainUnderWindowManager, NormalWindowKeepsItsOuterSizeAndPlaceAcrossStarts)
{
    ASSERT_TRUE(WriteSettingInteger("default_monitor", 0));
    ASSERT_TRUE(WriteSettingInteger("window_state", 0));
    ASSERT_TRUE(WriteSettingInteger("window_sizex", 1280));
    ASSERT_TRUE(WriteSettingInteger("window_sizey", 800));
    ASSERT_TRUE(WriteSettingInteger("window_posx", 100));
    ASSERT_TRUE(WriteSettingInteger("window_posy", 50));
    const QRect expected(100, 50, 1280, 800);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        QPointer<Tmain> w = new Tmain;
        w->StartupTimer->setInterval(20);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return w->frameGeometry() == expected && w->geometry().size() != expected.size(); }, 5000))
            << describe(w->frameGeometry()) << " client " << describe(w->geometry());
        EXPECT_FALSE(w->isMaximized());
        w->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 3000));
        EXPECT_EQ(stored("window_state"), 0);
        EXPECT_EQ(stored("window_sizex"), 1280);
        EXPECT_EQ(stored("window_sizey"), 800);
        EXPECT_EQ(stored("window_posx"), 100);
        EXPECT_EQ(stored("window_posy"), 50);
    }
}

}  // namespace
