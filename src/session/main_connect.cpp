// The connect sequence: from a sign-in to a starting remote desktop. Asks the administration
// service for the user's desktop host, registers the user with the host's data server, starts
// and registers the tether client, and starts the remote desktop control. Every failure is told
// to the user here, in an error box, and the sequence returns false.
#include <QCoreApplication>
#include <QLabel>

#include <memory>

#include "main_u.h"
#include "net/qmWebFetch.h"
#include "net/rtcclient.h"
#include "net/rtcvalue.h"
#include "net/tethering.h"
#include "platform/deployment.h"
#include "platform/messagebox.h"
#include "session/account_request.h"
#include "session/appwide.h"

namespace {

using qm::account::AnswerText;
using qm::account::TrimControl;
using qm::account::UpperAscii;

// The tether service's UDP port on the desktop host.
constexpr int32_t kTetherServicePort = 96;
// Where the tether client listens: port 96 alone, else the first free port of 49201 to 49260.
constexpr int32_t kTetherPort = 96;
constexpr int32_t kTetherRangeFrom = 49201;
constexpr int32_t kTetherRangeTo = 49260;

int& accountRequestTimeOut()
{
    static int seconds = Tmain::AccountRequestTimeOut;
    return seconds;
}

void ErrorBox(const QString& text)
{
    qm::ShowMessageBox(qm::BoxKind::Error, text);
}

QString UnexpectedStatusMessage(int status)
{
    return QStringLiteral("Could not connect due to an unexpected error.\r(Status: ") +
           QString::number(status) + QStringLiteral(")");
}

struct AccountAnswer {
    int status = 0;
    QString text;  // the answer text, for status 200
};

// One blocking request to the administration service; the fetcher lives for this request only.
AccountAnswer FetchFromAdminService(const QString& target)
{
    AccountAnswer answer;
    auto fetcher = std::make_unique<TWebFetch>();
    fetcher->setURL(QStringLiteral("https://") + qm::Deployment().adminHost + target);
    fetcher->setWaitForResponse(true);
    fetcher->setTimeOut(accountRequestTimeOut());
    fetcher->Fetch(false);
    answer.status = fetcher->LastStatusCode;
    if (answer.status == 200 && fetcher->LastResponse) answer.text = AnswerText(*fetcher->LastResponse);
    return answer;
}

}  // namespace

void Tmain::SetAccountRequestTimeOutForTests(int seconds)
{
    accountRequestTimeOut() = seconds > 0 ? seconds : AccountRequestTimeOut;
}

bool Tmain::Connect(bool UsingSSO)
{
    fUsingSSO = UsingSSO;

    // 1. The two boxes of the sign-in window, trimmed of blanks and control characters.
    const QString userNameBox = Login ? Login->UserNameText() : QString();
    const QString password = TrimControl(Login ? Login->PasswordText() : QString());
    const QString userName = TrimControl(userNameBox);

    // 2.-5. The account name: DOMAIN\user (or DOMAIN/user), exactly two parts.
    if (userName.isEmpty()) {
        ErrorBox(QStringLiteral("Missing Username.!"));
        return false;
    }
    if (!UsingSSO && password.isEmpty()) {
        ErrorBox(QStringLiteral("Missing Password.!"));
        return false;
    }
    QChar separator;
    if (userNameBox.contains(u'\\')) {
        separator = u'\\';
    } else if (userNameBox.contains(u'/')) {
        separator = u'/';
    } else {
        ErrorBox(QStringLiteral("Incorrect Username. Missing backslash!"));
        return false;
    }
    const QStringList parts = userName.split(separator);
    if (parts.size() != 2) {
        ErrorBox(QStringLiteral("Incorrect Username."));
        return false;
    }
    // 6.
    const QString domain = UpperAscii(parts.at(0));
    sUserName = UpperAscii(parts.at(1));

    // 7.-8. The account request.
    const QString target =
        UsingSSO ? qm::account::CloudLoginTarget(sUserName, domain, qm::Deployment().ssoLoginMarker, true)
                 : qm::account::CloudLoginTarget(sUserName, domain, password, false);
    const AccountAnswer answer = FetchFromAdminService(target);

    // 9. The answer.
    switch (answer.status) {
        case 200:
            if (qm::account::IsRefusal(answer.text)) {
                ErrorBox(QStringLiteral("The following error occured:\r") +
                         qm::account::RefusalReason(answer.text) + QStringLiteral("\r") +
                         QStringLiteral(
                             "Please try again. If the error persists please contact Tarnwick Support"));
                return false;
            }
            ServerIp = TrimControl(QString(answer.text).remove(u'"'));
            // The address goes to the data server link and the remote desktop control: a text
            // that is no host could be taken by them as a local socket or a descriptor.
            if (!qm::account::IsHostAddress(ServerIp)) {
                ErrorBox(UnexpectedStatusMessage(answer.status));
                return false;
            }
            break;
        case 401:
            ErrorBox(QStringLiteral("Incorrect Username or Password"));
            return false;
        case 504:
            ErrorBox(QStringLiteral("Host not responding!\r\r") + domain +
                     QStringLiteral(" may not be configured for Quillmere Desktop."));
            return false;
        default:
            ErrorBox(UnexpectedStatusMessage(answer.status));
            return false;
    }

    // 10.-11. Register the user and the exchange folder with the data server (the addressing
    // rule is applied by the call).
    bool startTether = false;
    qm::RtcValue result;
    try {
        result = initUser();
    } catch (const qm::RtcCallError&) {
        ErrorBox(QStringLiteral(
            "Could not connect to the Quillmere Data Server.\r\rPlease ensure that your Firewall allows both "
            "outgoing and incoming traffic on port 96 for TCP & UDP."));
        return false;
    }
    switch (result.isType()) {
        case qm::RtcType::Exception:
            if (result.asException().startsWith(QStringLiteral("Could not find user_id"),
                                                Qt::CaseInsensitive)) {
                ErrorBox(QStringLiteral("Invalid Username (SERVER)"));
                return false;
            }
            // The session still opens; only the desktop's way back (the tether) is missing.
            ErrorBox(QStringLiteral("Server-side error:\r") + result.asException() + QStringLiteral("\r\r") +
                     QStringLiteral("This error will prevent the document export feature, however everything "
                                    "else should work!"));
            break;
        case qm::RtcType::Integer:
            fUserID = result.asInteger();
            startTether = true;
            break;
        default:  // any other kind: no user id, no tether client
            break;
    }

    // 12. The tether client: local port 96, else the first free one of 49201 to 49260.
    if (startTether) StartTether();

    // 13. The remote desktop.
    StartRemoteDesktop();
    return true;
}

void Tmain::StartTether()
{
    TetherClient = new TTetherClient(this, kTetherPort, kTetherPort);
    TetherClient->SetListen(true);
    if (!TetherClient->Listen()) {
        delete TetherClient;
        TetherClient = new TTetherClient(this, kTetherRangeFrom, kTetherRangeTo);
        TetherClient->SetListen(true);
    }
    TetherClient->SetOnCmdReceived([this](const QString& FromUser, const QString& Cmd, QStringList& param) {
        TetherCmdReceived(FromUser, Cmd, param);
    });
    if (TetherClient->Listen()) {
        lblTetherPort->setText(lblTetherPort->text() + u' ' + QString::number(TetherClient->ListeningPort));
        TetherClient->RegisterUser(ServerIp, kTetherServicePort, fUserID, true);
    } else {
        lblTetherPort->setText(QStringLiteral("NOT Tethered!"));
    }
}

bool Tmain::ConnectWithSSO(const QString& email)
{
    const AccountAnswer answer = FetchFromAdminService(qm::account::GetUserByEmailTarget(email));
    switch (answer.status) {
        case 200:
            // The user sees the account name while the sequence goes on; Connect trims the line break.
            if (Login) Login->SetUserNameText(answer.text);
            return Connect(true);
        case 401:
            ErrorBox(QStringLiteral("Your email address ") + email +
                     QStringLiteral(" is not registered in Quillmere.\r\rPlease ask your Quillmere "
                                    "administrator to add you."));
            return false;
        default:
            ErrorBox(UnexpectedStatusMessage(answer.status));
            return false;
    }
}
