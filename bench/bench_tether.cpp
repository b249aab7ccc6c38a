// Round trips on loopback: a service socket sends a command, the other side answers, N times.
// Baseline: two bare UDP sockets. Measured: the tether client, which parses the command, checks the
// sender, calls the handler, and answers with SendToServer.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "net/tethering.h"

namespace {

const QHostAddress kService(QStringLiteral("127.0.7.1"));

// Runs `rounds` exchanges (microseconds per exchange): the service sends, and sends again whenever an answer
// arrives.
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
    // The first free port above 20000.
    TTetherClient tether(nullptr, 20000, 20100);
    tether.SetListen(true);
    if (!tether.Listen()) return 1;
    tether.ServerIP = kService.toString();
    tether.ServerPort = service.localPort();
    tether.SetOnCmdReceived(
        [&](const QString&, const QString&, QStringList&) { tether.SendToServer("ack"); });
    const quint16 port = quint16(tether.ListeningPort);

    // Blocks of rounds, the two sides alternating which goes first; the median block of each.
    const int blocks = 9;
    const int perBlock = std::max(1, rounds / blocks);
    std::vector<double> bare, through;
    const auto bareBlock = [&] {
        bare.push_back(Run(
            service,
            [&] {
                service.writeDatagram("CMD|svc|XPORT|report.pdf", QHostAddress::LocalHost, echo.localPort());
            },
            perBlock));
    };
    const auto tetherBlock = [&] {
        through.push_back(Run(
            service,
            [&] { service.writeDatagram("CMD|svc|XPORT|report.pdf", QHostAddress::LocalHost, port); },
            perBlock));
    };
    for (int i = 0; i < blocks; ++i) {
        if (i % 2) {
            tetherBlock();
            bareBlock();
        } else {
            bareBlock();
            tetherBlock();
        }
    }
    std::sort(bare.begin(), bare.end());
    std::sort(through.begin(), through.end());
    const double b = bare[blocks / 2], t = through[blocks / 2];
    std::printf(
        "tether round trip: %.1f us (%.1f..%.1f), bare UDP: %.1f us (%.1f..%.1f), ratio %.2f "
        "(medians of %d alternating blocks of %d rounds)\n",
        t, through.front(), through.back(), b, bare.front(), bare.back(), t / b, blocks, perBlock);
    return 0;
}
