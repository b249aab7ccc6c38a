// Where the session window opens, from the stored placement, over monitor layouts; and what closing
// writes back. The settings go through the real per-user store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <map>
#include <optional>

#include "session/main_u.h"
#include "settings/general.h"
#include "tmain_testing.h"

using namespace tmaintest;

namespace {

// Takes windows through the life of a stored placement: settings are written, a window is created
// from them over a fake monitor layout, and closing it writes settings back. The table test
// compares the state and outer bounds of windows that are never shown. The closing tests show a
// heap window, change its state, close it, wait until it has freed itself and then read the store.
// Tests share the real store and the global Login pointer, so each test first puts the settings it
// needs in place.
const QStringList kPlacementNames{"default_monitor", "window_state", "window_sizex",
                                  "window_sizey",    "window_posx",  "window_posy"};

using Stored = std::map<QString, int32_t>;

void store(const Stored& values)
{
    // All six names go first, so a setting that a row leaves out is really missing and not left
    // over from the row before.
    for (const QString& n : kPlacementNames) DeleteSetting(n);
    for (const auto& [name, value] : values)
        ASSERT_TRUE(WriteSettingInteger(name, value)) << name.toStdString();
}

std::optional<int32_t> stored(const QString& name)
{
    int32_t v = 0;
    // A missing setting must stay distinct from a stored 0, which is a valid monitor and a valid
    // window state.
    if (!ReadSettingInteger(name, v)) return std::nullopt;
    return v;
}

// Tries one write and removes it again. default_monitor is gone afterwards whatever it held, so
// call this before store().
bool storeWorks()
{
    if (!WriteSettingInteger("default_monitor", 0)) return false;
    DeleteSetting("default_monitor");
    return true;
}

enum class Layout { Single, SideBySide, SideBySidePrimaryRight };

// The argument of sideBySide is the index of the primary monitor: 0 for the left one, 1 for the
// right one.
std::unique_ptr<qm::Monitors> layout(Layout l)
{
    switch (l) {
        case Layout::Single:
            return single();
        case Layout::SideBySide:
            return sideBySide(0);
        case Layout::SideBySidePrimaryRight:
            return sideBySide(1);
    }
    return nullptr;
}

struct PlacementCase {
    const char* name;
    Layout layout;
    Stored settings;
    std::optional<int> loginMovedTo;  // the sign-in window was dragged to this monitor
    bool maximised;
    QRect normalBounds;  // outer bounds in the normal state (the restore place when maximised)
    // 0 in the rows where default_monitor is missing or names a monitor that is not there: the
    // sign-in window is then not consulted, even if it was moved. 1 in the other rows.
    int loginCalls;
};

// The designed size with the platform's frame (known here before the first show), centred on a
// monitor with halves rounded toward zero: on a 1920x1080 monitor without frame, 1904 x 1041
// gives 1920/2 - 1904/2 = 8 and 1080/2 - 1041/2 = 20.
QRect centredOn(const QRect& monitor)
{
    QWidget probe;
    probe.resize(1904, 1041);
    (void)probe.winId();  // the platform window, which knows the frame
    const QSize outer = probe.frameGeometry().size();
    // Each half is cut separately, which matters for odd sizes: 540 - 520 = 20, while (1080 -
    // 1041) / 2 would give 19. Without a frame, the monitor starting at 1920 gives 1920 + 960 -
    // 952 = 1928 for the left edge.
    return QRect(monitor.left() + monitor.width() / 2 - outer.width() / 2,
                 monitor.top() + monitor.height() / 2 - outer.height() / 2, outer.width(), outer.height());
}

// Login is a global that tests point at a local object, so it is cleared on both sides of a test,
// and the fake monitors are taken away at the end.
class TmainPlacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        Login = nullptr;
        // A fatal failure here keeps the test body from running; with a dead store, the rows about
        // missing settings could pass for the wrong reason.
        ASSERT_TRUE(storeWorks()) << "the settings store cannot be written";
    }
    void TearDown() override
    {
        Login = nullptr;
        qm::SetMonitorsForTests(nullptr);
    }
    PrivateHome home;
};

TEST_F(TmainPlacement, OpensWhereTheStoredPlacementSays)
{
    // What a window opens with, and where, when no position is stored: the designed one.
    QPoint designed;
    {
        qm::SetMonitorsForTests(sideBySide());
        store({});
        // Takes the error box that the refused folder raises below.
        BoxRecorder refuseFolder;
        const QString f = home.path() + "/.cache/Quillmere";
        ASSERT_TRUE(QDir().mkpath(home.path() + "/.cache"));
        ASSERT_TRUE(QFile::link("/nonexistent", f));  // skips the placement
        Tmain w;
        designed = w.pos();
        // Removes the link, not its target. Left in place, it would make the windows of the table
        // skip their placement too.
        QFile::remove(f);
    }
    // The size is the one stored by the row that has a size but no position; only the position
    // comes from the design.
    const QRect designedNormal(designed, QSize(1280, 800));
    // Centring uses the whole monitor of 1080 lines, not the area that a maximised window fills.
    const QRect kOnFirst = centredOn(QRect(0, 0, 1920, 1080));
    const QRect kOnSecond = centredOn(QRect(1920, 0, 1920, 1080));

    // In the normal rows each axis is judged alone, and only a value greater than the desktop's
    // extent is replaced by 0. Side by side the desktop is 3840 x 1080: left 5000 becomes 0 while
    // top 50 stays, top 1081 becomes 0 while left 300 stays, and 3840 with 1080 is kept because it
    // is equal, not greater. On a single monitor 2000 exceeds 1920 and becomes 0, but a top of -40
    // is kept, as there is no lower limit.
    const PlacementCase cases[] = {
        {"first start", Layout::SideBySide, {}, std::nullopt, true, kOnFirst, 0},
        {"first start, primary on the right",
         Layout::SideBySidePrimaryRight,
         {},
         std::nullopt,
         true,
         kOnSecond,
         0},
        {"first start, the login window elsewhere", Layout::SideBySide, {}, 1, true, kOnFirst, 0},
        {"stored monitor gone",
         Layout::SideBySidePrimaryRight,
         {{"default_monitor", 2}, {"window_state", 0}},
         1,
         true,
         kOnSecond,
         0},
        {"stored monitor gone, one monitor left",
         Layout::Single,
         {{"default_monitor", 1}, {"window_state", 0}},
         std::nullopt,
         true,
         kOnFirst,
         0},
        {"login window moved to monitor 0",
         Layout::SideBySide,
         {{"default_monitor", 1}, {"window_state", 0}, {"window_sizex", 1280}, {"window_sizey", 800}},
         0,
         true,
         kOnFirst,
         1},
        {"login window on the stored monitor",
         Layout::SideBySide,
         {{"default_monitor", 1}, {"window_state", 2}},
         std::nullopt,
         true,
         kOnSecond,
         1},
        {"window_state 1 (minimised) opens maximised",
         Layout::SideBySide,
         {{"default_monitor", 1}, {"window_state", 1}},
         std::nullopt,
         true,
         kOnSecond,
         1},
        {"window_state 2",
         Layout::SideBySide,
         {{"default_monitor", 0}, {"window_state", 2}, {"window_posx", 100}},
         std::nullopt,
         true,
         kOnFirst,
         1},
        {"window_state 7 counts as maximised",
         Layout::SideBySide,
         {{"default_monitor", 1}, {"window_state", 7}},
         std::nullopt,
         true,
         kOnSecond,
         1},
        {"window_state missing",
         Layout::SideBySide,
         {{"default_monitor", 1}},
         std::nullopt,
         true,
         kOnSecond,
         1},
        {"normal with size and place",
         Layout::SideBySide,
         {{"default_monitor", 0},
          {"window_state", 0},
          {"window_sizex", 1280},
          {"window_sizey", 800},
          {"window_posx", 100},
          {"window_posy", 50}},
         std::nullopt,
         false,
         QRect(100, 50, 1280, 800),
         1},
        {"normal without size",
         Layout::SideBySide,
         {{"default_monitor", 1}, {"window_state", 0}, {"window_posx", 2000}, {"window_posy", 50}},
         std::nullopt,
         false,
         QRect(2000, 50, 1024, 768),
         1},
        {"normal without place keeps the designed one",
         Layout::SideBySide,
         {{"default_monitor", 0}, {"window_state", 0}, {"window_sizex", 1280}, {"window_sizey", 800}},
         std::nullopt,
         false,
         designedNormal,
         1},
        {"left edge beyond the desktop",
         Layout::SideBySide,
         {{"default_monitor", 0},
          {"window_state", 0},
          {"window_sizex", 1280},
          {"window_sizey", 800},
          {"window_posx", 5000},
          {"window_posy", 50}},
         std::nullopt,
         false,
         QRect(0, 50, 1280, 800),
         1},
        {"top edge beyond the desktop",
         Layout::SideBySide,
         {{"default_monitor", 0},
          {"window_state", 0},
          {"window_sizex", 1280},
          {"window_sizey", 800},
          {"window_posx", 300},
          {"window_posy", 1081}},
         std::nullopt,
         false,
         QRect(300, 0, 1280, 800),
         1},
        {"left edge exactly at the desktop's width stays",
         Layout::SideBySide,
         {{"default_monitor", 0},
          {"window_state", 0},
          {"window_sizex", 1280},
          {"window_sizey", 800},
          {"window_posx", 3840},
          {"window_posy", 1080}},
         std::nullopt,
         false,
         QRect(3840, 1080, 1280, 800),
         1},
        {"left edge beyond a single monitor",
         Layout::Single,
         {{"default_monitor", 0},
          {"window_state", 0},
          {"window_sizex", 1280},
          {"window_sizey", 800},
          {"window_posx", 2000},
          {"window_posy", -40}},
         std::nullopt,
         false,
         QRect(0, -40, 1280, 800),
         1},
    };

    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        qm::SetMonitorsForTests(layout(c.layout));
        store(c.settings);
        FakeLogin login;
        // Monitor 0 is a valid destination, so the optional, not the number, tells whether the
        // window was moved.
        if (c.loginMovedTo) {
            login.changed = true;
            login.newMonitor = *c.loginMovedTo;
        }
        Login = &login;
        Tmain w;
        // The window consults the sign-in window while it is being created. Clearing the pointer
        // at once keeps the global from outliving the local object at the end of the row.
        Login = nullptr;
        // A normal window needs three things together: a stored monitor that exists, window_state
        // exactly 0, and a sign-in window that was not moved. States 1, 2, 7 and a missing one all
        // open maximised.
        EXPECT_EQ(w.isMaximized(), c.maximised);
        // The window has not been shown, so a maximised one still reports the bounds it would be
        // restored to.
        EXPECT_EQ(w.frameGeometry(), c.normalBounds)
            << w.frameGeometry().x() << "," << w.frameGeometry().y() << " " << w.frameGeometry().width()
            << "x" << w.frameGeometry().height();
        EXPECT_EQ(login.calls, c.loginCalls);
        // Creation reads the placement and writes nothing.
        for (const QString& n : kPlacementNames) {
            // A name the row left out must still be absent, so a default written during creation
            // would fail here too.
            auto it = c.settings.find(n);
            EXPECT_EQ(stored(n), it == c.settings.end() ? std::nullopt : std::optional<int32_t>(it->second))
                << n.toStdString();
        }
    }
}

// Shows the window maximised on the second monitor, then closes it.
TEST_F(TmainPlacement, ClosingMaximisedWritesMonitorAndStateOnly)
{
    qm::SetMonitorsForTests(sideBySide());
    // A full normal placement on the first monitor. The size and position have to survive the
    // close, or the maximised bounds would replace the user's restore size.
    store({{"default_monitor", 0},
           {"window_state", 0},
           {"window_sizex", 1280},
           {"window_sizey", 800},
           {"window_posx", 100},
           {"window_posy", 50}});
    // The window frees itself after closing; the QPointer turns null then, which is what the test
    // waits for.
    QPointer<Tmain> w = new Tmain;
    w->StartupTimer->setInterval(20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Maximising fills the monitor the window is on, so it first moves to x 2000, inside the
    // second monitor's 1920 to 3839.
    w->move(2000, 100);
    w->showMaximized();
    // The window system applies the state in its own time. Closing before the bounds have arrived
    // could record the wrong monitor.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->frameGeometry() == QRect(1920, 0, 1920, 1040); }, 2000));
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 2000));
    // Index 1, where the window ended, replaces the stored 0; the four values for size and
    // position below are still the old ones.
    EXPECT_EQ(stored("default_monitor"), 1);
    EXPECT_EQ(stored("window_state"), 2);
    EXPECT_EQ(stored("window_sizex"), 1280);
    EXPECT_EQ(stored("window_sizey"), 800);
    EXPECT_EQ(stored("window_posx"), 100);
    EXPECT_EQ(stored("window_posy"), 50);
}

TEST_F(TmainPlacement, ClosingNormalWritesAllSix)
{
    qm::SetMonitorsForTests(sideBySide());
    // No size or position is stored, so the four values read at the end can only come from the
    // close.
    store({{"default_monitor", 0}, {"window_state", 2}});
    QPointer<Tmain> w = new Tmain;
    w->StartupTimer->setInterval(20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // The window opened maximised and must leave that state first, or the geometry set next would
    // not be its normal one.
    w->showNormal();
    w->setGeometry(2100, 60, 1111, 777);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !w->isMaximized() && w->geometry() == QRect(2100, 60, 1111, 777); }, 2000));
    // Read before the close, as the window is gone afterwards. The outer bounds are what is
    // stored; they differ from the 1111 x 777 set above wherever the platform draws a frame.
    const QRect outer = w->frameGeometry();
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 2000));
    EXPECT_EQ(stored("default_monitor"), 1);
    EXPECT_EQ(stored("window_state"), 0);
    EXPECT_EQ(stored("window_sizex"), outer.width());
    EXPECT_EQ(stored("window_sizey"), outer.height());
    EXPECT_EQ(stored("window_posx"), outer.left());
    EXPECT_EQ(stored("window_posy"), outer.top());

    // And the next window opens just there.
    Tmain next;
    EXPECT_FALSE(next.isMaximized());
    // Comparing outer bounds shows that writing and reading agree on the frame; a mismatch would
    // shift or grow the window with each session.
    EXPECT_EQ(next.frameGeometry(), outer);
}

TEST_F(TmainPlacement, ClosingMinimisedWritesStateOne)
{
    qm::SetMonitorsForTests(sideBySide());
    // One size value and no position: after a minimised close the first must be unchanged and the
    // second still missing, so the bounds of a minimised window are not recorded.
    store({{"window_sizex", 1280}});
    QPointer<Tmain> w = new Tmain;
    w->StartupTimer->setInterval(20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isMinimized(); }, 2000));
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 2000));
    EXPECT_EQ(stored("window_state"), 1);
    EXPECT_EQ(stored("window_sizex"), 1280);
    EXPECT_EQ(stored("window_posx"), std::nullopt);
}

// A store that cannot be written does not stop the closing: the window still goes.
TEST_F(TmainPlacement, ClosingIgnoresAStoreThatCannotBeWritten)
{
    qm::SetMonitorsForTests(sideBySide());
    // Writing these values also makes sure that the settings file exists to be moved aside.
    store({{"default_monitor", 0}, {"window_state", 0}, {"window_sizex", 1280}});
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + "/.config");
    const QString file = config + "/Tarnwick/Quillmere Desktop/settings.json";
    ASSERT_TRUE(QFile::exists(file));
    const QString aside = file + ".aside";
    ASSERT_TRUE(QFile::rename(file, aside));
    // Taking away write permission would not stop a test that runs as root; a folder in the file's
    // place does.
    ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file belongs: every write fails
    // Proves that writes really fail now; otherwise the close below would show nothing.
    EXPECT_FALSE(WriteSettingInteger("window_posx", 1));

    QPointer<Tmain> w = new Tmain;
    w->StartupTimer->setInterval(20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // close() returns false when the window refuses to close, so this catches a failed write that
    // vetoes it.
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 2000));

    // The folder has to go first, because QFile::rename does not replace something that already
    // exists.
    ASSERT_TRUE(QDir(file).removeRecursively());
    ASSERT_TRUE(QFile::rename(aside, file));
    // The values from before the close are back, so the failed writes did not reach the file that
    // was set aside.
    EXPECT_EQ(stored("default_monitor"), 0);
    EXPECT_EQ(stored("window_sizex"), 1280);
}

}  // namespace
