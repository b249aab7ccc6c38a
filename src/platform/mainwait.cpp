#include "mainwait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace qm {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs)
{
    QDeadlineTimer deadline =
        timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    if (done()) return true;
    // A repeating timer wakes the loop so the condition is checked even when no event comes.
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(pollMs > 0 ? pollMs : 1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    tick.start();
    while (!done() && !deadline.hasExpired()) {
        loop.exec(QEventLoop::AllEvents);
    }
    return done();
}

}  // namespace qm
