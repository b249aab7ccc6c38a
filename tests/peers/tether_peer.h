#pragma once
// A scriptable tether service for tests: answers registrations and pings like the desktop host's
// service, records every datagram, and pushes commands to the registered client.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>

class QUdpSocket;

namespace qmtest {

class TetherPeer : public QObject {
    Q_OBJECT
public:
    struct Datagram {
        QByteArray data;
        QHostAddress from;
        quint16 port = 0;
    };

    explicit TetherPeer(QObject* parent = nullptr);
    ~TetherPeer() override;

    // Binds address:port (port 0: any free port). Without address sharing.
    bool listen(const QHostAddress& address, quint16 port = 0);
    QHostAddress address() const;
    quint16 port() const;

    // The answers the service gives; an empty answer means silence.
    QByteArray registrationAnswer = "RES|REGok";
    QByteArray pingAnswer = "RES|PINGok";

    // Every datagram received, in order, and those starting with a prefix.
    QList<Datagram> received;
    QList<Datagram> withPrefix(const QByteArray& prefix) const;
    int count(const QByteArray& prefix) const { return int(withPrefix(prefix).size()); }
    // Called after a datagram was recorded and answered.
    std::function<void(const Datagram&)> onDatagram;

    // Where the last registration came from (the client's address and port).
    QHostAddress clientAddress;
    quint16 clientPort = 0;

    // Sends to the registered client; false when none registered yet or the send failed.
    bool push(const QByteArray& text);
    bool sendTo(const QHostAddress& address, quint16 port, const QByteArray& text);

private:
    void readPending();
    QUdpSocket* socket_ = nullptr;
};

}  // namespace qmtest
