#pragma once
// The thread that owns one card reader's instance. Every card command on that reader is queued to
// it (a bounded queue) and completes there, so two commands never overlap and the instance is
// created, called and freed on one thread (one COM apartment on Windows).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace varnelle {

// Run on the worker thread around its whole life: the Windows binding joins a single-threaded COM
// apartment in ThreadEnter and leaves it in ThreadExit. Either may be empty; on Windows a worker
// given no hooks at all gets the COM apartment's (MakeComWorkerHooks).
struct WorkerHooks {
    std::function<void()> ThreadEnter;
    std::function<void()> ThreadExit;
    // When set, the idle worker waits in WaitForWork (which may return early) instead of on its
    // condition variable, and Wake is called whenever work or the shutdown arrives: the COM
    // binding dispatches its apartment's window messages there.
    std::function<void()> WaitForWork;
    std::function<void()> Wake;
};

class TCardWorker {
public:
    // Commands that may wait behind the one in progress; one more is refused as busy.
    static constexpr std::size_t kDefaultQueueLimit = 32;

    explicit TCardWorker(WorkerHooks hooks = {}, std::size_t queueLimit = kDefaultQueueLimit);
    // Shuts down with a short bound when Shutdown was not called.
    ~TCardWorker();
    TCardWorker(const TCardWorker&) = delete;
    TCardWorker& operator=(const TCardWorker&) = delete;

    // Runs task on the worker thread and waits for it. An exception the task raises is raised
    // here. False, without running the task, once Shutdown has begun; a task still queued when
    // Shutdown begins is refused the same way.
    bool Run(std::function<void()> task);

    enum class Posted { Queued, Busy, Closed };
    // Queues task and returns at once. Busy when queueLimit tasks already wait, Closed once
    // Shutdown has begun; task is not kept then. A queued task that Shutdown refuses is not run:
    // refused is run instead, on the thread that shuts down.
    Posted Post(std::function<void()> task, std::function<void()> refused);

    // Refuses new tasks, waits up to bound for the task in progress, then runs finalTask on the
    // worker thread (freeing the instance) and ends the thread. True when that happened within the
    // bound. When the bound runs out under a call that can be ended (TInterruptibleCall: a reader
    // host), it is ended and the thread gets a short grace to finish. Under a call that hangs
    // otherwise, the thread is left to itself: it runs finalTask only once the call has returned,
    // never while it runs. Only the first call acts.
    bool Shutdown(std::chrono::milliseconds bound, std::function<void()> finalTask);

    static constexpr std::chrono::milliseconds kDefaultShutdownBound{2000};

    struct State;  // shared with the thread, which may outlive this object

private:
    std::shared_ptr<State> state_;
};

}  // namespace varnelle
