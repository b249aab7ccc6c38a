// The password sign-in: the Login button of the sign-in window. Creates the session window as the
// application's main window, runs the connect sequence on it and, on success, remembers the
// credentials when asked to, shows the session window and ends the sign-in window's modal run.
#include <QCheckBox>
#include <QLineEdit>

#include <exception>

#include "app/login_attempt.h"
#include "app/login_u.h"
#include "platform/messagebox.h"
#include "session/appwide.h"
#include "session/main_u.h"
#include "settings/general.h"
#include "settings/names.h"

void TLogin::bLoginClick()
{
    if (SignInAttempt::Running(this)) return;
    // One attempt from the click to the end of the modal run, the success path included: the
    // remembering below may wait minutes on the Secret Service (a locked keyring asks the user).
    SignInAttempt attempt(this);
    // 1. The busy picture, animated while the sequence waits for the network.
    Image1->setAnimated(true);
    Image1->show();
    // 2.-3. The session window, created as the application's main window. (A top-level Qt
    // window has its own taskbar entry, which is what MainFormOnTaskBar asks for.)
    MainWindow = new Tmain();
    // The window frees itself when it closes (the remote desktop's end closes it); the
    // application-wide reference must not outlive it.
    QObject::connect(MainWindow, &QObject::destroyed, [window = MainWindow] {
        if (MainWindow == window) MainWindow = nullptr;
    });
    // 4.
    bool connected = false;
    try {
        connected = MainWindow->Connect(false);
    } catch (const std::exception& e) {
        // A step that raises (the remote desktop control refusing a setting) is reported like
        // any error that escapes a handler, and the attempt counts as failed, so the hidden
        // session window is not left behind.
        qm::ShowMessageBox(qm::BoxKind::Error, QString::fromLocal8Bit(e.what()));
        connected = false;
    }
    if (!connected) {
        // 6. The window stays as it was, with everything the user typed.
        delete MainWindow;
        MainWindow = nullptr;
        Image1->hide();
        return;
    }
    // 5. Success.
    if (cbRememberMe->isChecked()) {
        // Exactly as typed: the connect sequence trims, the remembered values do not.
        WriteSettingString(setting::UserName, eUsername->text());
        WriteProtectedSetting(setting::Password, ePassword->text());
    }
    // The modal result ends the run once this handler returns; LoginMode is written before that.
    WriteSettingString(setting::LoginMode, QStringLiteral("noSSO"));
    if (!MainWindow || MainWindow->SessionEnded()) {
        // The remote desktop ended while the credentials were remembered: the program ends as at
        // any disconnect (main runs no session without a session window).
        delete MainWindow;
        MainWindow = nullptr;
    } else {
        MainWindow->show();
    }
    // The sign-in window stays hidden for the whole session: it keeps no copy of the password.
    ePassword->clear();
    done(QDialog::Accepted);
}
