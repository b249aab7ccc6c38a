// The sign-in window on a real X server: the CTRL key held at start, and dragging the window with
// the mouse (no window manager, so the window follows the mouse itself). Keys and mouse come from
// xdotool, through the server, as a person's would.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

#include "app/login_u.h"
#include "settings/general.h"
#include "support/testenv.h"

namespace {

int xdotool(const QString& args)
{
    return qmtest::runCommand(QStringLiteral("xdotool ") + args);
}

bool ctrlDown()
{
    return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
}

TEST(LoginOnX11, CtrlHeldAtStartOffersBothWaysAndForgetsTheStoredMode)
{
    ASSERT_TRUE(WriteSettingString(QStringLiteral("LoginMode"), QStringLiteral("noSSO")));
    {
        TLogin login(nullptr, {QStringLiteral("p")});
        EXPECT_TRUE(login.AllowNormalLogin());
        EXPECT_FALSE(login.AllowSSOLogin());
    }
    ASSERT_EQ(xdotool(QStringLiteral("keydown ctrl")), 0);
    ASSERT_TRUE(QTest::qWaitFor(ctrlDown, 5000));
    {
        TLogin login(nullptr, {QStringLiteral("p")});
        EXPECT_TRUE(login.AllowNormalLogin());
        EXPECT_TRUE(login.AllowSSOLogin());
    }
    ASSERT_EQ(xdotool(QStringLiteral("keyup ctrl")), 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return !ctrlDown(); }, 5000));
    QString mode;
    EXPECT_FALSE(ReadSettingString(QStringLiteral("LoginMode"), mode)) << mode.toStdString();
    // Released again: the next start reads the (now absent) stored mode.
    TLogin login(nullptr, {QStringLiteral("p")});
    EXPECT_TRUE(login.AllowNormalLogin());
    EXPECT_TRUE(login.AllowSSOLogin());
}

TEST(LoginOnX11, DraggedByTheBannerButNotByTheUserNameBox)
{
    TLogin login(nullptr, {QStringLiteral("p")});
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    login.eUsername->setText(QStringLiteral("ACME\\someone.with.a.long.name"));
    struct Case {
        const char* what;
        QPoint press;  // in the window
        bool moves;
    };
    const Case cases[] = {{"banner", {60, 50}, true}, {"user-name box", {200, 117 + 45}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint before = login.pos();
        const QPoint at = login.mapToGlobal(c.press);
        ASSERT_EQ(xdotool(QStringLiteral("mousemove --sync %1 %2 mousedown 1").arg(at.x()).arg(at.y())), 0);
        ASSERT_EQ(xdotool(QStringLiteral("mousemove --sync %1 %2").arg(at.x() + 40).arg(at.y() + 25)), 0);
        ASSERT_EQ(
            xdotool(QStringLiteral("mousemove --sync %1 %2 mouseup 1").arg(at.x() + 70).arg(at.y() + 30)), 0);
        const QPoint expected = c.moves ? before + QPoint(70, 30) : before;
        if (c.moves) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return login.pos() == expected; }, 5000));
        } else {
            // The box took the drag as a text selection: every mouse event has arrived.
            EXPECT_TRUE(QTest::qWaitFor([&] { return login.eUsername->hasSelectedText(); }, 5000));
        }
        EXPECT_EQ(login.pos(), expected);
    }
    login.reject();
}

}  // namespace
