// Round trips on loopback: a service socket sends a command, the other side answers, N times.
// Baseline: two bare UDP sockets. Measured: the tether client, which parses the command, checks the
// sender, calls the handler, and answers with SendToServer.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdio>
#include <functional>

#include "net/tethering.h"

namespace {

const QHostAddress kService(QStringLiteral("127.0.7.1"));

// Runs `rounds` exchanges: the service sends, and sends again whenever an answer arrives.
double Run(QUdpSocket& service, const std::function<void()>& sendOne, int rounds)
{
    int done = 0;
    QObject::connect(&service, &QUdpSocket::readyRead, [&] {
        while (service.hasPendingDatagrams()) {
            service.receiveDatagram();
            if (++done < rounds) sendOne();
        }
    });
    QElapsedTimer t;
    t.start();
    sendOne();
    while (done < rounds) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QObject::disconnect(&service, nullptr, nullptr, nullptr);
    return double(t.nsecsElapsed()) / 1000.0 / rounds;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? atoi(argv[1]) : 20000;

    QUdpSocket service, echo;
    if (!service.bind(kService, 0) || !echo.bind(QHostAddress::LocalHost, 0)) return 1;
    QObject::connect(&echo, &QUdpSocket::readyRead, [&] {
        while (echo.hasPendingDatagrams()) {
            const QNetworkDatagram d = echo.receiveDatagram();
            echo.writeDatagram("CMD#SVR#ack", d.senderAddress(), quint16(d.senderPort()));
        }
    });
    const double bare = Run(
        service,
        [&] { service.writeDatagram("CMD|svc|XPORT|report.pdf", QHostAddress::LocalHost, echo.localPort()); },
        rounds);

    // The first free port above 20000.
    TTetherClient tether(nullptr, 20000, 20100);
    tether.SetListen(true);
    if (!tether.Listen()) return 1;
    tether.ServerIP = kService.toString();
    tether.ServerPort = service.localPort();
    tether.SetOnCmdReceived(
        [&](const QString&, const QString&, QStringList&) { tether.SendToServer("ack"); });
    const quint16 port = quint16(tether.ListeningPort);
    const double through = Run(
        service, [&] { service.writeDatagram("CMD|svc|XPORT|report.pdf", QHostAddress::LocalHost, port); },
        rounds);

    std::printf("tether round trip: %.1f us, bare UDP: %.1f us, ratio %.2f (%d rounds)\n", through, bare,
                through / bare, rounds);
    return 0;
}
