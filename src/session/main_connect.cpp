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
    const std::optional<SignInName> name = ReadSignInName(UsingSSO);
    if (!name || !FindDesktopHost(*name, UsingSSO)) return false;
    const std::optional<bool> tethered = RegisterWithDataServer();
    if (!tethered) return false;
    if (*tethered) StartTether();
    StartRemoteDesktop();
    return true;
}

// The two boxes of the sign-in window, trimmed of blanks and control characters; the account
// name is DOMAIN\user (or DOMAIN/user), exactly two parts, both upper-cased.
std::optional<Tmain::SignInName> Tmain::ReadSignInName(bool UsingSSO)
{
    const QString userNameBox = Login ? Login->UserNameText() : QString();
    const QString password = TrimControl(Login ? Login->PasswordText() : QString());
    const QString userName = TrimControl(userNameBox);

    if (userName.isEmpty()) {
        ErrorBox(QStringLiteral("Missing Username.!"));
        return std::nullopt;
    }
    if (!UsingSSO && password.isEmpty()) {
        ErrorBox(QStringLiteral("Missing Password.!"));
        return std::nullopt;
    }
    QChar separator;
    if (userNameBox.contains(u'\\')) {
        separator = u'\\';
    } else if (userNameBox.contains(u'/')) {
        separator = u'/';
    } else {
        ErrorBox(QStringLiteral("Incorrect Username. Missing backslash!"));
        return std::nullopt;
    }
    const QStringList parts = userName.split(separator);
    if (parts.size() != 2) {
        ErrorBox(QStringLiteral("Incorrect Username."));
        return std::nullopt;
    }
    sUserName = UpperAscii(parts.at(1));
    return SignInName{UpperAscii(parts.at(0)), password};
}

// The account request: the administration service names the user's desktop host.
bool Tmain::FindDesktopHost(const SignInName& name, bool UsingSSO)
{
    const QString target =
        UsingSSO
            ? qm::account::CloudLoginTarget(sUserName, name.domain, qm::Deployment().ssoLoginMarker, true)
            : qm::account::CloudLoginTarget(sUserName, name.domain, name.password, false);
    const AccountAnswer answer = FetchFromAdminService(target);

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
            return true;
        case 401:
            ErrorBox(QStringLiteral("Incorrect Username or Password"));
            return false;
        case 504:
            ErrorBox(QStringLiteral("Host not responding!\r\r") + name.domain +
                     QStringLiteral(" may not be configured for Quillmere Desktop."));
            return false;
        default:
            ErrorBox(UnexpectedStatusMessage(answer.status));
            return false;
    }
}

// Registers the user and the exchange folder with the data server (the addressing rule is
// applied by the call).
std::optional<bool> Tmain::RegisterWithDataServer()
{
    qm::RtcValue result;
    try {
        result = initUser();
    } catch (const qm::RtcCallError&) {
        ErrorBox(QStringLiteral(
            "Could not connect to the Quillmere Data Server.\r\rPlease ensure that your Firewall allows both "
            "outgoing and incoming traffic on port 96 for TCP & UDP."));
        return std::nullopt;
    }
    switch (result.isType()) {
        case qm::RtcType::Exception:
            if (result.asException().startsWith(QStringLiteral("Could not find user_id"),
                                                Qt::CaseInsensitive)) {
                ErrorBox(QStringLiteral("Invalid Username (SERVER)"));
                return std::nullopt;
            }
            // The session still opens; only the desktop's way back (the tether) is missing.
            ErrorBox(QStringLiteral("Server-side error:\r") + result.asException() + QStringLiteral("\r\r") +
                     QStringLiteral("This error will prevent the document export feature, however everything "
                                    "else should work!"));
            return false;
        case qm::RtcType::Integer:
            fUserID = result.asInteger();
            return true;
        default:  // any other kind: no user id, no tether client
            return false;
    }
}

// The tether client: local port 96, else the first free one of 49201 to 49260.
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
