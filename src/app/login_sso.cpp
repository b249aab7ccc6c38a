// The sign-in window's Microsoft button: the single sign-on sequence. Fetches the client secret,
// signs the user in with Microsoft, reads the user's e-mail address, creates the session window
// and lets the connect sequence find and open the user's desktop by that address.
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>
#include <vector>

#include "app/InfoDlg_u.h"
#include "app/general.h"
#include "app/login_u.h"
#include "platform/deployment.h"
#include "platform/messagebox.h"
#include "session/appwide.h"
#include "session/main_u.h"
#include "sso/MicrosoftSSO.h"

namespace {

const QString kReminder = QStringLiteral(
    "Your default browser will now be opend to authenticate your login request.\r\rYou can close your "
    "browser tab once authentication has completed.");

// One attempt at a time: while the sequence runs (its waits handle input), Login, the Microsoft
// button and Cancel are disabled and Esc and the close command are swallowed, until the attempt
// has ended, successful or not. Shares its mark with the password sign-in's guard.
// TODO: one guard for both handlers once the password sign-in's covers its success path too.
class SSOAttemptInProgress : public QObject {
public:
    explicit SSOAttemptInProgress(TLogin* login) : mLogin(login)
    {
        for (QPushButton* b : {login->bLogin, login->bSSO, login->bCancel}) {
            mWasEnabled.push_back(b->isEnabled());
            b->setEnabled(false);
        }
        login->setProperty(kRunning, true);
        login->installEventFilter(this);
    }
    ~SSOAttemptInProgress() override
    {
        mLogin->removeEventFilter(this);
        mLogin->setProperty(kRunning, false);
        int i = 0;
        for (QPushButton* b : {mLogin->bLogin, mLogin->bSSO, mLogin->bCancel})
            b->setEnabled(mWasEnabled[i++]);
    }
    SSOAttemptInProgress(const SSOAttemptInProgress&) = delete;
    SSOAttemptInProgress& operator=(const SSOAttemptInProgress&) = delete;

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

void TLogin::bSSOClick()
{
    if (SSOAttemptInProgress::Running(this)) return;
    bool connected = false;
    {
        SSOAttemptInProgress attempt(this);
        try {
            // 1. The reminder, with the default browser only.
            if (mUseDefaultBrowser && !GetSettingBool(QStringLiteral("dsa_ssoreminder"))) {
                if (ShowInfoDialog(kReminder, this))
                    WriteSettingBool(QStringLiteral("dsa_ssoreminder"), true);
            }
            // 2. The client secret (an error box has been shown when it could not be had).
            QString secret = TMSCloudPlatform::GetDesktopParam(QStringLiteral("secret"));
            // 3.
            QString authResult;
            const bool signedIn = TMSCloudPlatform::AuthenticateUserWithMicrosoftSSO(
                this, qm::Deployment().ssoClientId, secret, QStringLiteral("http://localhost"),
                QStringLiteral("common"), authResult);
            secret.fill(QChar(0));
            secret.clear();
            // 4.
            if (!signedIn) {
                qm::ShowMessageBox(qm::BoxKind::Error, authResult, this);
                return;
            }
            // 5. The access token serves this one request and goes with it.
            QString email = TMSCloudPlatform::GetUserEmail(authResult);
            authResult.fill(QChar(0));
            authResult.clear();
            if (email.isEmpty()) return;
            // 6.
            Image1->setAnimated(true);
            Image1->show();
            MainWindow = new Tmain();
            QObject::connect(MainWindow, &QObject::destroyed, [window = MainWindow] {
                if (MainWindow == window) MainWindow = nullptr;
            });
            cbRememberMe->hide();
            ePassword->hide();
            lblPassword->hide();
            // 7.
            try {
                connected = MainWindow->ConnectWithSSO(email);
            } catch (const std::exception& e) {
                // Reported like any error that escapes a handler; the attempt counts as failed so
                // the hidden session window and the hidden controls are not left behind.
                qm::ShowMessageBox(qm::BoxKind::Error, QString::fromLocal8Bit(e.what()));
                connected = false;
            }
            if (!connected) {
                // 9.
                delete MainWindow;
                MainWindow = nullptr;
                Image1->hide();
                cbRememberMe->show();
                ePassword->show();
                lblPassword->show();
                return;
            }
        } catch (const std::exception& e) {
            // The listener, the token or the user request failed: the application's general error
            // handling shows the text; the window stays as it was.
            qm::ShowMessageBox(qm::BoxKind::Error, QString::fromLocal8Bit(e.what()));
            return;
        }
    }
    // 8. Success.
    MainWindow->show();
    WriteSettingString(QStringLiteral("LoginMode"), QStringLiteral("onlySSO"));
    done(QDialog::Accepted);
}
