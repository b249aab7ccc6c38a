/*
 * Hands work from a worker thread to the owner's event loop and blocks the worker until the work
 * ends or is cancelled. RunAndWait notes the current epoch and posts the work, which starts only
 * if the epoch is still the same. Cancel raises the epoch and wakes the waiters. The posted work
 * holds the shared state itself, so it may outlast the MainThreadCall.
 */
#include "mainthreadcall.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <exception>

Q_LOGGING_CATEGORY(lcMainThreadCall, "qm.mainthread", QtWarningMsg)

namespace qm {

struct MainThreadCall::Shared {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t epoch = 0;   // counts the Cancels: work of an older epoch never starts
    bool closed = false;  // cancelled and not reopened
    ErrorSink errorSink;  // owner's thread only
};

MainThreadCall::MainThreadCall(QObject* owner) : owner_(owner), shared_(std::make_shared<Shared>()) {}

MainThreadCall::~MainThreadCall()
{
    Cancel();
}

void MainThreadCall::SetErrorSink(ErrorSink sink)
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->errorSink = std::move(sink);
}

void MainThreadCall::Cancel()
{
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        ++shared_->epoch;
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

void MainThreadCall::Reopen()
{
    // The epoch stays raised, so work dropped by the earlier Cancel does not come back to life.
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->closed = false;
}

bool MainThreadCall::Cancelled() const
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->closed;
}

// Must not be called on the owner's thread: the wait would block the very loop that has to run the
// work.
bool MainThreadCall::RunAndWait(std::function<void()> work)
{
    struct Call {
        bool done = false;  // the work has returned (or raised)
        bool ok = false;    // ... and returned
    };
    auto call = std::make_shared<Call>();
    // Our own hold on the shared state: the owner may be taken apart while we wait (its stop
    // releases us first).
    const std::shared_ptr<Shared> shared = shared_;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->closed) return false;
        epoch = shared->epoch;
    }
    QMetaObject::invokeMethod(
        owner_,
        [shared, call, epoch, work = std::move(work)] {
            ErrorSink sink;
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                if (shared->epoch != epoch) return;  // cancelled before it started
                // Copied under the lock but called without it, so the work and the sink may
                // themselves call Cancel or Cancelled without a deadlock.
                sink = shared->errorSink;
            }
            bool ok = false;
            QString error;
            try {
                work();
                ok = true;
            } catch (const std::exception& e) {
                error = QString::fromLocal8Bit(e.what());
            } catch (...) {
                error = QStringLiteral("unknown error");
            }
            if (!ok) {
                if (sink)
                    sink(error);
                else
                    qCWarning(lcMainThreadCall) << "work handed to the main thread failed:" << error;
            }
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                call->done = true;
                call->ok = ok;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(shared->lock);
    // The predicate is tested before sleeping, so a wake-up that came before the wait is not
    // missed.
    shared->changed.wait(lock, [&] { return call->done || shared->epoch != epoch; });
    // Work that had finished when a Cancel came still counts as run; work still running then gives
    // false, though it goes on to its end.
    return call->done && call->ok;
}

}  // namespace qm
