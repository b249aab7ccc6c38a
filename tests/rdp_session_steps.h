#pragma once
// Shared steps of the tests that run a session against a real server: wait for the control's
// signal unless the session ends first, cut the client's sockets as a change of network does, see
// which connections stand.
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

// Waits up to timeoutMs until `spy` (OnConnected, OnAutoReconnected, ...) holds `count` signals,
// and fails when the session ends first (`ended` spies OnDisconnected) or the time runs out.
inline ::testing::AssertionResult SignalBeforeTheEnd(const QSignalSpy& spy, const QSignalSpy& ended,
                                                     int timeoutMs, int count = 1)
{
    qm::WaitUntil([&] { return spy.count() >= count || !ended.isEmpty(); }, timeoutMs);
    if (!ended.isEmpty())
        return ::testing::AssertionFailure() << "the session ended, reason " << ended.first().first().toInt();
    if (spy.count() < count)
        return ::testing::AssertionFailure()
               << spy.count() << " of " << count << " signals in " << timeoutMs << " ms";
    return ::testing::AssertionSuccess();
}

}  // namespace qmtest
