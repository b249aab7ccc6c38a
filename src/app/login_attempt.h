#pragma once
// One sign-in attempt of the sign-in window, from the click to its end (a failure, or the end of
// the modal run). Both sign-in handlers hold one for their whole run.
#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPushButton>
#include <QVariant>

#include <vector>

#include "app/login_u.h"

// While an attempt runs the window keeps handling input, but nothing may start a second attempt
// or end the modal run under the running one: Login, the Microsoft button and Cancel are
// disabled, and Esc and the window's close command are swallowed until the attempt is over.
class SignInAttempt : public QObject {
public:
    explicit SignInAttempt(TLogin* login) : mLogin(login)
    {
        for (QPushButton* b : {login->bLogin, login->bSSO, login->bCancel}) {
            mWasEnabled.push_back(b->isEnabled());
            b->setEnabled(false);
        }
        login->setProperty(kRunning, true);
        login->installEventFilter(this);
    }
    ~SignInAttempt() override
    {
        mLogin->removeEventFilter(this);
        mLogin->setProperty(kRunning, false);
        int i = 0;
        for (QPushButton* b : {mLogin->bLogin, mLogin->bSSO, mLogin->bCancel})
            b->setEnabled(mWasEnabled[i++]);
    }
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;

    static bool Running(const TLogin* login) { return login->property(kRunning).toBool(); }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == mLogin) {
            if (e->type() == QEvent::Close) {
                e->ignore();
                return true;
            }
            if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape)
                return true;
        }
        return false;
    }

private:
    static constexpr const char* kRunning = "qmSignInAttemptRunning";
    TLogin* mLogin;
    std::vector<bool> mWasEnabled;
};
