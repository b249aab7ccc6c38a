#pragma once
// The remote desktop control of the session window: a widget that shows one RDP session and takes
// its input. The connection itself lives in a non-GUI session object on FreeRDP's own thread;
// this class only paints, forwards input and raises the events on the main thread.
#include <QWidget>

#include <cstdint>

namespace qm {

// The settings the session window writes before connecting (the control's advanced settings).
struct RdpAdvancedSettings {
    QString ClearTextPassword;    // never shown or logged
    int AuthenticationLevel = 0;  // 2: an unverified server certificate asks the user
    bool EnableCredSspSupport = false;
    int HotKeyCtrlAltDel = 0;  // virtual-key code: 109 keypad minus
    int HotKeyFullScreen = 0;  // virtual-key code: 122 F11
    bool RedirectDrives = false;
    bool RedirectPrinters = false;
    bool RedirectPorts = false;
};

class TMsRdpClient : public QWidget {
    Q_OBJECT
public:
    explicit TMsRdpClient(QWidget* parent = nullptr);
    ~TMsRdpClient() override;

    QString Server;
    QString UserName;
    int DesktopWidth = 0;
    int DesktopHeight = 0;
    RdpAdvancedSettings AdvancedSettings;

    // Starts the connection with the stored settings and returns at once.
    void Connect();
    // 0 not connected, 1 connected, 2 connecting.
    short Connected() const;
    // Changes the running session's resolution; throws std::runtime_error when it cannot.
    void UpdateSessionDisplaySettings(uint32_t ulDesktopWidth, uint32_t ulDesktopHeight,
                                      uint32_t ulPhysicalWidth, uint32_t ulPhysicalHeight,
                                      uint32_t ulOrientation, uint32_t ulDesktopScaleFactor,
                                      uint32_t ulDeviceScaleFactor);
    void Reconnect(uint32_t ulWidth, uint32_t ulHeight);

signals:
    void OnDisconnected(int32_t disconnectReason);
    void OnFatalError(int32_t errorCode);
};

}  // namespace qm
