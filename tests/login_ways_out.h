#pragma once
// The ways out of the sign-in window, as users take them: the Cancel button, Esc in the focused
// box, the window's close. For the tests that leave a sign-in while it waits.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

#include "app/login_u.h"

namespace qmtest {

enum class Way { Cancel, Esc, Close };

struct NamedWay {
    const char* name;
    Way way;
};
inline constexpr NamedWay kWaysOut[] = {{"Cancel", Way::Cancel}, {"Esc", Way::Esc}, {"close", Way::Close}};

// Leaves `login` by `way`; Esc is pressed in `focused`, the box that has the focus then.
inline void LeaveBy(Way way, TLogin* login, QWidget* focused)
{
    switch (way) {
        case Way::Cancel:
            QTest::mouseClick(login->bCancel, Qt::LeftButton);
            break;
        case Way::Esc:
            QTest::keyClick(focused, Qt::Key_Escape);
            break;
        case Way::Close:
            login->close();
            break;
    }
}

// Takes the way out a moment (200 ms) into a wait: polls `waiting` every 20 ms while the event
// loop runs. Left() is a clock started as the user left, invalid until then.
class LeaveDuringWait {
public:
    LeaveDuringWait(std::function<bool()> waiting, Way way, TLogin* login, QWidget* focused)
    {
        poll_.setInterval(20);
        QObject::connect(&poll_, &QTimer::timeout, &poll_,
                         [this, waiting = std::move(waiting), way, login, focused] {
                             if (!waiting()) return;
                             poll_.stop();
                             QTimer::singleShot(200, &poll_, [this, way, login, focused] {
                                 left_.start();
                                 LeaveBy(way, login, focused);
                             });
                         });
        poll_.start();
    }
    LeaveDuringWait(const LeaveDuringWait&) = delete;
    LeaveDuringWait& operator=(const LeaveDuringWait&) = delete;

    const QElapsedTimer& Left() const { return left_; }

private:
    QTimer poll_;
    QElapsedTimer left_;
};

}  // namespace qmtest
