#pragma once
// Shared steps of the tests that lose a running session's connection: cut the client's sockets as
// a change of network does, see which connections stand, wait for the control to take the
// connection up again.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include "platform/mainwait.h"
#include "support/testenv.h"

namespace qmtest {

// The local ports of the established connections to host:port.
inline QStringList EstablishedClientPorts(const QString& host, int port)
{
    QString out;
    runCommand(QStringLiteral("ss -Htn state established dst %1 dport = %2").arg(host).arg(port), &out);
    QStringList ports;
    static const QRegularExpression local(QStringLiteral("^\\S+\\s+\\S+\\s+\\S+:(\\d+)\\s"));
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = local.match(line.trimmed() + QLatin1Char(' '));
        if (m.hasMatch()) ports << m.captured(1);
    }
    return ports;
}

// Destroys the client's sockets to host:port, as a change of network or a NAT time-out does;
// returns the exit status of ss.
inline int CutConnections(const QString& host, int port)
{
    return runCommand(QStringLiteral("ss -K dst %1 dport = %2 >/dev/null").arg(host).arg(port));
}

// Waits up to timeoutMs until the control has taken its connection up again `count` times in all
// (`back` spies OnAutoReconnected) and has not ended meanwhile (`ended` spies OnDisconnected).
inline ::testing::AssertionResult TakenUpAgain(const QSignalSpy& back, const QSignalSpy& ended, int timeoutMs,
                                               int count = 1)
{
    qm::WaitUntil([&] { return back.count() >= count || !ended.isEmpty(); }, timeoutMs);
    if (!ended.isEmpty())
        return ::testing::AssertionFailure() << "the session ended, reason " << ended.first().first().toInt();
    if (back.count() < count)
        return ::testing::AssertionFailure()
               << "taken up again " << back.count() << " of " << count << " times in " << timeoutMs << " ms";
    return ::testing::AssertionSuccess();
}

}  // namespace qmtest
