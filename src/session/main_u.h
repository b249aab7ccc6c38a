#pragma once
// The session window: the application's main window once a sign-in has succeeded, filled by the
// user's remote desktop. Its implementation is split by concern:
//   main_u.cpp          the window itself: creation, placement, cover, work-area fit, Info panel, closing
//   main_rdp.cpp        the remote desktop control's settings, resize follow-up, disconnect and fatal errors
//   main_dataserver.cpp the data server components, initUser and uploadDoc results
//   main_tether.cpp     the tether commands
//   main_connect.cpp    the connect sequence (Connect, ConnectWithSSO)
// Each area adds its members only in its own section below.
#include <QString>
#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;
class QTimer;
class QCloseEvent;
class QShowEvent;
class QResizeEvent;

namespace qm {
class TMsRdpClient;
}

class Tmain : public QWidget {
    Q_OBJECT
public:
    explicit Tmain(QWidget* parent = nullptr);
    ~Tmain() override;

    // ---- fields, in declaration order
    QString ServerIp;
    int32_t ServerTimeOut = 0;
    int32_t fUserID = 0;
    QString TempDir;
    int32_t fUploadSize = 0;
    double fUploaded = 0;
    bool fUsingSSO = false;
    QString sUserName;
    // TetherClient: declared in the tether section below.

    // ---- connect sequence (main_connect.cpp)
    bool Connect(bool UsingSSO);
    bool ConnectWithSSO(const QString& email);
    // The limit of each request to the administration service, in seconds. Tests shorten it
    // (0 or less restores 120) so that "no answer" takes a moment, not two minutes.
    static constexpr int AccountRequestTimeOut = 120;
    static void SetAccountRequestTimeOutForTests(int seconds);
    void StartTether();  // step 12 of Connect

    // ---- the window's parts (main_u.cpp)
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QWidget* InfoPanel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblTetherPort = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button3 = nullptr;
    qm::TMsRdpClient* MsRdpClient = nullptr;
    QLabel* CoverPanel = nullptr;
    QTimer* ResizeTimer = nullptr;
    QTimer* StartupTimer = nullptr;

    // ---- window handlers (main_u.cpp)
    void FormCreate();
    void FormShow();
    void FormResize();
    void FormClose();
    void StartupTimerTimer();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void WMSysCommand(int commandId);

    // ---- remote desktop handling (main_rdp.cpp)
    void StartRemoteDesktop();  // the connect step: the control's settings, then Connect
    void ResizeTimerTimer();
    void MsRdpClientDisconnected(int32_t disconnectReason);
    void MsRdpClientFatalError(int32_t errorCode);

    // ---- data server link (main_dataserver.cpp)

    // ---- document upload (main_upload.cpp)

    // ---- tether commands (main_tether.cpp)

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int MonitorAt(int X, int Y) const;
    void AddInfoMenu();
};
