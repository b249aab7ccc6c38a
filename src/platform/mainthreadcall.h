#pragma once
// A worker thread's way to have something run on its owner's thread (the main thread) and wait
// for it: the certificate question of an RDP connect, the data server link's result handlers,
// the web fetch's hand-over of an answer. One policy for all of them:
//  - the work is posted to the owner's event loop, and the worker waits until it has run;
//  - the owner's stop (Cancel) releases every waiting worker at once, and work that has not
//    started by then never runs; after Cancel, Run returns at once until Reopen;
//  - an error escaping the work is caught on the owner's thread, handed to the error sink (or
//    logged when there is none) and the worker gets no result; it never unwinds through the event
//    loop.
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QObject;

namespace qm {

class MainThreadCall {
public:
    using ErrorSink = std::function<void(const QString& text)>;

    // `owner` decides the thread the work runs on, and work still queued when it is destroyed is
    // dropped. The owner must outlive this object's Run calls (it normally holds this object).
    explicit MainThreadCall(QObject* owner);
    ~MainThreadCall();  // cancels
    MainThreadCall(const MainThreadCall&) = delete;
    MainThreadCall& operator=(const MainThreadCall&) = delete;

    // Called on the owner's thread with the text of an error that escaped a piece of work.
    void SetErrorSink(ErrorSink sink);

    // From a worker thread: runs `work` on the owner's thread and waits for it. Returns its result;
    // nothing when cancelled or when the work raised.
    template <class R>
    std::optional<R> Run(std::function<R()> work)
    {
        auto result = std::make_shared<std::optional<R>>();
        // The result lives apart from this frame: a cancelled wait may return while work runs.
        if (!RunAndWait([result, work = std::move(work)] { *result = work(); })) return std::nullopt;
        return std::move(*result);
    }
    // The same for work without a result: whether it ran to its end.
    bool Run(std::function<void()> work) { return RunAndWait(std::move(work)); }

    // Any thread: releases the waiting workers and drops work that has not started.
    void Cancel();
    // Owner's thread: takes work again after a Cancel (a new connection of the same owner).
    void Reopen();
    bool Cancelled() const;

private:
    struct Shared;
    bool RunAndWait(std::function<void()> work);

    QObject* owner_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qm
