// A stand-in tether service to run as a host (for instance on UDP port 96 of a loopback address):
//   tether_peer --listen ADDR:PORT [--no-answer] [--ping-answer TEXT] [--after-reg TEXT]...
// Answers "RES|REGok" to registrations and the ping answer (default "RES|PINGok") to pings, prints
// "listening ADDR:PORT" once bound, then one line per datagram: "<from-ip>:<from-port> <text>".
// Each --after-reg TEXT is pushed to the client right after every registration's answer.
// Lines on standard input: "push TEXT" sends TEXT to the registered client, "quit" ends.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "tether_peer.h"

namespace {

bool SplitHostPort(const QString& s, QHostAddress* address, quint16* port)
{
    const qsizetype colon = s.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = s.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = s.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || !address->setAddress(host)) return false;
    *port = quint16(p);
    return true;
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: tether_peer --listen ADDR:PORT [--no-answer] [--ping-answer TEXT] [--after-reg TEXT]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QHostAddress address;
    quint16 port = 0;
    bool haveListen = false, answer = true;
    QByteArray pingAnswer = "RES|PINGok";
    QList<QByteArray> afterReg;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--listen") && hasValue) {
            if (!SplitHostPort(args[++i], &address, &port)) return Usage();
            haveListen = true;
        } else if (a == QLatin1String("--no-answer")) {
            answer = false;
        } else if (a == QLatin1String("--ping-answer") && hasValue) {
            pingAnswer = args[++i].toLatin1();
        } else if (a == QLatin1String("--after-reg") && hasValue) {
            afterReg.append(args[++i].toLatin1());
        } else {
            return Usage();
        }
    }
    if (!haveListen) return Usage();

    qmtest::TetherPeer peer;
    if (!answer) {
        peer.registrationAnswer.clear();
        pingAnswer.clear();
    }
    peer.pingAnswer = pingAnswer;
    peer.onDatagram = [&](const qmtest::TetherPeer::Datagram& d) {
        std::printf("%s:%u %s\n", d.from.toString().toLatin1().constData(), unsigned(d.port),
                    d.data.constData());
        std::fflush(stdout);
        if (d.data.startsWith("CMD#REG#"))
            for (const QByteArray& text : afterReg) peer.push(text);
    };
    if (!peer.listen(address, port)) {
        std::fprintf(stderr, "tether_peer: cannot bind %s:%u\n", address.toString().toLatin1().constData(),
                     unsigned(port));
        return 1;
    }
    std::printf("listening %s:%u\n", peer.address().toString().toLatin1().constData(), unsigned(peer.port()));
    std::fflush(stdout);

    // Commands on standard input, read unbuffered so that each wake-up sees whole lines.
    QByteArray pending;
    QSocketNotifier input(0, QSocketNotifier::Read);
    input.setEnabled(fcntl(0, F_GETFD) != -1);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);  // no more input: keep serving
            return;
        }
        pending.append(buf, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            const QByteArray l = pending.left(nl);
            pending.remove(0, nl + 1);
            if (l == "quit") app.quit();
            if (l.startsWith("push ")) peer.push(l.mid(5));
        }
    });
    return app.exec();
}
