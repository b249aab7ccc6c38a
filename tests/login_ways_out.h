#pragma once
// The ways out of the sign-in window, as users take them: the Cancel button, Esc in the focused
// box, the window's close. For the tests that leave a sign-in while it waits.
#include <QTest>
#include <QWidget>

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

}  // namespace qmtest
