// A worker's call onto the main thread: the result comes back, a stop releases the worker at any
// point, an escaping error has one fate, and nothing runs for an owner that has stopped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/mainthreadcall.h"
#include "platform/mainwait.h"

using qm::MainThreadCall;
using qm::WaitUntil;

namespace {

// Runs `body` on a worker thread and services the main thread's events until it has returned.
template <class Body>
void OnWorker(Body body)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 10000));
    worker.join();
}

}  // namespace

TEST(MainThreadCall, RunsOnTheOwnersThreadAndReturnsItsResult)
{
    QObject owner;
    MainThreadCall calls(&owner);
    std::optional<int> result;
    QThread* ranOn = nullptr;
    OnWorker([&] {
        result = calls.Run<int>([&] {
            ranOn = QThread::currentThread();
            return 42;
        });
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, owner.thread());
}

TEST(MainThreadCall, AnEscapingErrorGoesToTheSinkAndTheWorkerGetsNothing)
{
    struct Case {
        const char* name;
        bool withSink;
    };
    for (const Case& c : {Case{"with a sink", true}, Case{"without a sink (logged)", false}}) {
        SCOPED_TRACE(c.name);
        QObject owner;
        MainThreadCall calls(&owner);
        QStringList errors;
        if (c.withSink) calls.SetErrorSink([&](const QString& text) { errors << text; });
        std::optional<int> result = 1;
        bool voidRan = true;
        OnWorker([&] {
            result = calls.Run<int>([]() -> int { throw std::runtime_error("handler failed"); });
            voidRan = calls.Run([] { throw 7; });
        });
        EXPECT_FALSE(result.has_value());
        EXPECT_FALSE(voidRan);
        if (c.withSink) {
            EXPECT_EQ(errors, QStringList({"handler failed", "unknown error"}));
        }
        // The event loop goes on and the next call works.
        std::optional<int> next;
        OnWorker([&] { next = calls.Run<int>([] { return 5; }); });
        EXPECT_EQ(next, 5);
    }
}

TEST(MainThreadCall, CancelReleasesAWorkerWhoseWorkHasNotStartedAndTheWorkNeverRuns)
{
    QObject owner;
    MainThreadCall calls(&owner);
    std::atomic<bool> posted{false};
    bool ran = false;
    std::optional<int> result = 1;
    // The main thread does not service events until the worker is waiting.
    std::thread worker([&] {
        posted = true;
        result = calls.Run<int>([&] {
            ran = true;
            return 3;
        });
    });
    while (!posted) QThread::msleep(1);
    QThread::msleep(50);
    calls.Cancel();
    worker.join();  // released without the main thread running anything
    EXPECT_FALSE(result.has_value());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(calls.Cancelled());
}

TEST(MainThreadCall, CancelWhileTheWorkRunsReleasesTheWorkerAtOnce)
{
    QObject owner;
    MainThreadCall calls(&owner);
    std::optional<int> result = 1;
    std::atomic<bool> workerBack{false};
    bool workFinished = false;
    std::thread worker([&] {
        result = calls.Run<int>([&] {
            // The owner stops while its question is open (a nested event loop, as a dialog has).
            calls.Cancel();
            EXPECT_TRUE(WaitUntil([&] { return workerBack.load(); }, 10000));
            workFinished = true;
            return 3;
        });
        workerBack = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return workFinished; }, 10000));
    worker.join();
    EXPECT_FALSE(result.has_value());
}

TEST(MainThreadCall, AfterCancelRunReturnsAtOnceUntilReopened)
{
    QObject owner;
    MainThreadCall calls(&owner);
    calls.Cancel();
    bool ran = false;
    std::optional<int> result = 1;
    std::thread worker([&] {
        result = calls.Run<int>([&] {
            ran = true;
            return 2;
        });
    });
    worker.join();  // the main thread serviced nothing meanwhile
    EXPECT_FALSE(result.has_value());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    calls.Reopen();
    EXPECT_FALSE(calls.Cancelled());
    OnWorker([&] { result = calls.Run<int>([] { return 2; }); });
    EXPECT_EQ(result, 2);
}
