// The password sign-in: the Login button of the sign-in window. Creates the session window as the
// application's main window, runs the connect sequence on it and, on success, remembers the
// credentials when asked to, shows the session window and ends the sign-in window's modal run.
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <exception>

#include "app/login_u.h"
#include "platform/messagebox.h"
#include "session/appwide.h"
#include "session/main_u.h"
#include "settings/general.h"

namespace {

// While an attempt runs the window keeps handling input, but nothing may start a second attempt
// or end the modal run under the running one: Login, the Microsoft button and Cancel are
// disabled, and Esc and the window's close command are swallowed until the attempt is over.
class AttemptInProgress : public QObject {
public:
    explicit AttemptInProgress(TLogin* login) : mLogin(login)
    {
        for (QPushButton* b : {login->bLogin, login->bSSO, login->bCancel}) {
            mWasEnabled.push_back(b->isEnabled());
            b->setEnabled(false);
        }
        login->setProperty(kRunning, true);
        login->installEventFilter(this);
    }
    ~AttemptInProgress() override
    {
        mLogin->removeEventFilter(this);
        mLogin->setProperty(kRunning, false);
        int i = 0;
        for (QPushButton* b : {mLogin->bLogin, mLogin->bSSO, mLogin->bCancel})
            b->setEnabled(mWasEnabled[i++]);
    }
    AttemptInProgress(const AttemptInProgress&) = delete;
    AttemptInProgress& operator=(const AttemptInProgress&) = delete;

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

}  // namespace

void TLogin::bLoginClick()
{
    if (AttemptInProgress::Running(this)) return;
    bool connected = false;
    {
        AttemptInProgress attempt(this);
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
    }
    // 5. Success.
    if (cbRememberMe->isChecked()) {
        // Exactly as typed: the connect sequence trims, the remembered values do not.
        WriteSettingString(QStringLiteral("username"), eUsername->text());
        WriteProtectedSetting(QStringLiteral("password"), ePassword->text());
    }
    MainWindow->show();
    // The modal result ends the run once this handler returns; LoginMode is written before that.
    WriteSettingString(QStringLiteral("LoginMode"), QStringLiteral("noSSO"));
    done(QDialog::Accepted);
}
