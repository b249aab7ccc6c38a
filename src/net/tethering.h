#pragma once
// The tether: a small UDP channel between the client and the tether service on the desktop host.
// The client binds a local port, registers the user with the service, keeps the registration alive
// with pings, registers again when the service stops answering, and hands the commands the service
// sends to its owner. Everything (datagrams, events, timer ticks) runs on the main thread.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class QTimer;
class QUdpSocket;

// Raised for a range given in the wrong order and for failed relaying sends.
class ETetherError : public std::runtime_error {
public:
    explicit ETetherError(const QString& message)
        : std::runtime_error(message.toStdString()), FMessage(message)
    {
    }
    const QString& Message() const { return FMessage; }

private:
    QString FMessage;
};

class TTetherClient;

using TCmdReceivedEvent =
    std::function<void(const QString& FromUser, const QString& Cmd, QStringList& param)>;
using TOnConfigReceived =
    std::function<void(const QString& ConfigReceived, const QString& ServerIP, int32_t ServerPort)>;
using TNotifyEvent = std::function<void(TTetherClient* Sender)>;

// The wire format, apart so the parser can be fuzzed and tested on its own.
namespace tether {

// Text out: every character outside 7-bit ASCII becomes "?" (one per character, not per UTF-16 unit).
QByteArray EncodeText(const QString& text);
// Text in: every byte of 128 or above becomes U+FFFD.
QString DecodeText(const QByteArray& bytes);

enum class MessageKind { Ignored, Command, PingOk, PingBad, RegOk, Config };

struct Message {
    MessageKind kind = MessageKind::Ignored;
    QStringList fields;  // every field, empty ones included
    // Command: FromUser, Cmd and the parameters (the fourth field on); Config: the configuration.
    QString fromUser;
    QString cmd;
    QStringList params;
    QString config;
};

// Decodes a datagram, cuts it at every "|" and classifies it.
Message ParseDatagram(const QByteArray& datagram);

// Largest datagram read; longer ones are cut (they lie outside the protocol).
constexpr int kMaxDatagram = 8192;

// The keep-alive intervals a new client starts with (5000 ms and 20000 ms). Tests shorten them;
// zero or negative restores the defaults.
void SetDefaultIntervalsForTests(int32_t autoReconnectMs, int32_t pingMs);

}  // namespace tether

class TTetherClient : public QObject {
    Q_OBJECT
public:
    TTetherClient(QObject* AOwner, int32_t aListenFromPort, int32_t aListenToPort);
    ~TTetherClient() override;

    TTetherClient(const TTetherClient&) = delete;
    TTetherClient& operator=(const TTetherClient&) = delete;

    // ---- properties
    bool Listen() const { return FListen; }
    // true binds (see Bind), false deregisters silently, which closes the socket when registered.
    void SetListen(bool value);
    const TCmdReceivedEvent& OnCmdReceived() const { return FOnCmdReceived; }
    void SetOnCmdReceived(TCmdReceivedEvent handler) { FOnCmdReceived = std::move(handler); }
    const TOnConfigReceived& OnConfigReceived() const { return FOnConfigReceived; }
    void SetOnConfigReceived(TOnConfigReceived handler) { FOnConfigReceived = std::move(handler); }
    const TNotifyEvent& OnConnected() const { return FOnConnected; }
    void SetOnConnected(TNotifyEvent handler) { FOnConnected = std::move(handler); }
    const TNotifyEvent& OnConnectionLost() const { return FOnConnectionLost; }
    void SetOnConnectionLost(TNotifyEvent handler) { FOnConnectionLost = std::move(handler); }

    // ---- operations
    void RegisterUser(const QString& aServerIP, int32_t aServerPort, int32_t aUser, bool silent);
    void RegisterUser(int32_t aServerPort, int32_t aUser, bool silent);
    void DeregisterUser(bool silent);
    void SendToPeers(const QString& aMsg);
    void SendToServer(const QString& aMsg);
    void SendToUser(int32_t aUser, const QString& aMsg);
    void RequestAutoConfig(const QString& ConfigName, int32_t OnPort, const QString& atAddress, bool Force);

private:
    TCmdReceivedEvent FOnCmdReceived;
    TOnConfigReceived FOnConfigReceived;
    TNotifyEvent FOnConnected;
    TNotifyEvent FOnConnectionLost;

protected:
    // The socket on all IPv4 addresses and, where the system offers IPv6, the one on all IPv6
    // addresses at the same port.
    struct TUdpServer {
        std::unique_ptr<QUdpSocket> V4;
        std::unique_ptr<QUdpSocket> V6;
        bool Active() const;
    };
    TUdpServer UDPServer;
    QTimer* FTimer = nullptr;
    bool FGotPingResponse = true;
    bool FListen = false;
    int32_t FFromPort = 0;
    int32_t FToPort = 0;
    QString FWinUser;
    QString FProcName;

public:
    bool Registered = false;
    QString ServerIP;
    int32_t ServerPort = 0;
    int32_t UserId = 0;
    int32_t ListeningPort = 0;
    int32_t AutoReconnectInterval = 5000;
    int32_t PingInterval = 20000;

protected:
    void Bind();
    bool OpenPort(int32_t port);
    void CloseSocket();
    void TimerTick();
    void HandleDatagram(const QByteArray& data, const QHostAddress& sender, quint16 senderPort);
    bool FromTetherService(const QHostAddress& sender);
    // Sends to host:port from the bound socket; false when it could not be sent.
    bool SendText(const QString& host, int32_t port, const QString& text, bool broadcast = false);
    void SendOrRaise(const QString& text);

private:
    void ReadPending();
    bool EnsureOpen();

    // A handler may close or destroy the client while its datagram is being handled; the close is
    // done after the handler has returned, and later datagrams wait until then.
    int FHandling = 0;
    int FReading = 0;
    bool FCloseDeferred = false;
    // The addresses ServerIP named when it was last resolved, for the sender check.
    QString FResolvedFor;
    QList<QHostAddress> FResolved;
};
