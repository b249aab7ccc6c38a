#pragma once
// The program's two application-wide references: the sign-in window and the session window.
// The session window's creation and the connect sequence reach the sign-in window only through
// the small interface below, which the sign-in window implements; main sets the references.
#include <QString>

class Tmain;

class SignInWindowRef {
public:
    virtual ~SignInWindowRef() = default;
    // Sets NewMonitor to the monitor nearest to the sign-in window; true when it differs from the
    // monitor stored at the sign-in window's start.
    virtual bool HasScreenPositionChanged(int& NewMonitor) = 0;
    // The boxes the connect sequence reads (and, after an e-mail look-up, fills).
    virtual QString UserNameText() const = 0;
    virtual void SetUserNameText(const QString& text) = 0;
    virtual QString PasswordText() const = 0;
};

// Null while there is none (tests create session windows without a sign-in window).
extern SignInWindowRef* Login;
extern Tmain* MainWindow;
