// The sign-in window's Microsoft button: the single sign-on sequence. Fetches the client secret,
// signs the user in with Microsoft, reads the user's e-mail address, creates the session window
// and lets the connect sequence find and open the user's desktop by that address.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>

#include "app/InfoDlg_u.h"
#include "app/login_attempt.h"
#include "app/login_u.h"
#include "platform/deployment.h"
#include "platform/messagebox.h"
#include "session/appwide.h"
#include "session/main_u.h"
#include "settings/general.h"
#include "sso/MicrosoftSSO.h"

namespace {

const QString kReminder = QStringLiteral(
    "Your default browser will now be opend to authenticate your login request.\r\rYou can close your "
    "browser tab once authentication has completed.");

}  // namespace

void TLogin::bSSOClick()
{
    if (SignInAttempt::Running(this)) return;
    // One attempt from the click to the end of the modal run, the success path included.
    SignInAttempt attempt(this);
    bool connected = false;
    try {
        // 1. The reminder, with the default browser only.
        if (mUseDefaultBrowser && !GetSettingBool(QStringLiteral("dsa_ssoreminder"))) {
            if (ShowInfoDialog(kReminder, this)) WriteSettingBool(QStringLiteral("dsa_ssoreminder"), true);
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
        const QString email = TMSCloudPlatform::GetUserEmail(authResult);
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
            // Reported like any error that escapes a handler; the attempt counts as failed so the
            // hidden session window and the hidden controls are not left behind.
            qm::ShowMessageBox(qm::BoxKind::Error, QString::fromLocal8Bit(e.what()));
            connected = false;
        }
    } catch (const std::exception& e) {
        // The listener, the token or the user request failed: shown as the application's general
        // error handling shows an error; the window stays as it was.
        qm::ShowMessageBox(qm::BoxKind::Error, QString::fromLocal8Bit(e.what()));
        return;
    }
    if (!connected) {
        // 9. The connect sequence has told the user why.
        delete MainWindow;
        MainWindow = nullptr;
        Image1->hide();
        cbRememberMe->show();
        ePassword->show();
        lblPassword->show();
        return;
    }
    // 8. Success; LoginMode is written before the modal run ends.
    WriteSettingString(QStringLiteral("LoginMode"), QStringLiteral("onlySSO"));
    if (!MainWindow || MainWindow->SessionEnded()) {
        // The remote desktop ended meanwhile: the program ends as at any disconnect.
        delete MainWindow;
        MainWindow = nullptr;
    } else {
        MainWindow->show();
    }
    done(QDialog::Accepted);
}
