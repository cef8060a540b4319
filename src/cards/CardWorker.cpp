#include "cards/CardWorker.h"

#include "cards/CallInterrupt.h"

#ifdef _WIN32
#include "cards/ComBindings.h"
#endif

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace varnelle {

namespace {
// After a call in progress has been ended: time for the command to finish and the instance to be
// freed.
constexpr std::chrono::milliseconds kInterruptGrace{1500};

struct Job {
    std::function<void()> task;
    std::function<void()> refusedTask;  // for a posted job: what a refusal runs instead
    bool done = false;
    bool refused = false;
    std::exception_ptr error;
};
}  // namespace

struct TCardWorker::State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;  // no new jobs; the loop ends once the current one is done
    bool finished = false;  // finalTask has run and the thread is about to end
    std::function<void()> finalTask;
    std::function<void()> wake;  // WorkerHooks::Wake
    std::size_t queueLimit = 0;
    std::thread thread;
};

namespace {
void WorkerLoop(const std::shared_ptr<TCardWorker::State>& s, const WorkerHooks& hooks);
}

TCardWorker::TCardWorker(WorkerHooks hooks, std::size_t queueLimit) : state_(std::make_shared<State>()) {
    state_->queueLimit = queueLimit;
#ifdef _WIN32
    // On Windows every reader's worker is the COM apartment of its component.
    if (!hooks.ThreadEnter && !hooks.ThreadExit && !hooks.WaitForWork) hooks = MakeComWorkerHooks();
#endif
    state_->wake = hooks.Wake;
    // The thread holds the state itself, so it outlives this object when the thread is left to
    // finish a hung call.
    state_->thread = std::thread([s = state_, h = std::move(hooks)] { WorkerLoop(s, h); });
}

TCardWorker::~TCardWorker() { Shutdown(kDefaultShutdownBound, {}); }

bool TCardWorker::Run(std::function<void()> task) {
    // Our own hold on the state: a caller may still wait here for a hung call after the owner
    // has given the thread up.
    const std::shared_ptr<State> s = state_;
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    {
        std::unique_lock<std::mutex> guard(s->lock);
        if (s->stopping) return false;
        s->queue.push_back(job);
        s->changed.notify_all();
        if (s->wake) s->wake();
        s->changed.wait(guard, [&] { return job->done || job->refused; });
        if (job->refused) return false;
    }
    if (job->error) std::rethrow_exception(job->error);
    return true;
}

TCardWorker::Posted TCardWorker::Post(std::function<void()> task, std::function<void()> refused) {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    job->refusedTask = std::move(refused);
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->stopping) return Posted::Closed;
    if (state_->queue.size() >= state_->queueLimit) return Posted::Busy;
    state_->queue.push_back(std::move(job));
    state_->changed.notify_all();
    if (state_->wake) state_->wake();
    return Posted::Queued;
}

bool TCardWorker::Shutdown(std::chrono::milliseconds bound, std::function<void()> finalTask) {
    std::unique_lock<std::mutex> guard(state_->lock);
    if (state_->stopping) return false;
    state_->stopping = true;
    state_->finalTask = std::move(finalTask);
    std::deque<std::shared_ptr<Job>> refused = std::move(state_->queue);
    state_->queue.clear();
    for (auto& job : refused) job->refused = true;
    state_->changed.notify_all();
    if (state_->wake) state_->wake();
    // Posted jobs learn of their refusal here; what they run may take the worker's lock.
    guard.unlock();
    for (auto& job : refused) {
        if (!job->refusedTask) continue;
        try {
            job->refusedTask();
        } catch (...) {
            // A refusal has no one else to report to.
        }
        job->refusedTask = nullptr;
        job->task = nullptr;
    }
    refused.clear();
    guard.lock();
    bool ended = state_->changed.wait_for(guard, bound, [&] { return state_->finished; });
    if (!ended && InterruptCallOn(state_->thread.get_id())) {
        // The call runs in a reader host, which has just been ended: it returns with its failure.
        ended = state_->changed.wait_for(guard, kInterruptGrace, [&] { return state_->finished; });
    }
    std::thread thread = std::move(state_->thread);
    guard.unlock();
    if (ended) {
        thread.join();
    } else {
        thread.detach();
    }
    return ended;
}

namespace {
void WorkerLoop(const std::shared_ptr<TCardWorker::State>& s, const WorkerHooks& hooks) {
    if (hooks.ThreadEnter) hooks.ThreadEnter();
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        const auto ready = [&] { return s->stopping || !s->queue.empty(); };
        if (hooks.WaitForWork) {
            while (!ready()) {
                guard.unlock();
                hooks.WaitForWork();
                guard.lock();
            }
        } else {
            s->changed.wait(guard, ready);
        }
        if (s->queue.empty()) break;  // stopping
        std::shared_ptr<Job> job = s->queue.front();
        s->queue.pop_front();
        guard.unlock();
        try {
            job->task();
        } catch (...) {
            job->error = std::current_exception();
        }
        job->task = nullptr;  // what the task captured is released here, on this thread
        job->refusedTask = nullptr;
        guard.lock();
        job->done = true;
        s->changed.notify_all();
    }
    std::function<void()> finalTask = std::move(s->finalTask);
    guard.unlock();
    if (finalTask) {
        try {
            finalTask();
        } catch (...) {
            // Freeing an instance has no one to report to.
        }
        finalTask = nullptr;
    }
    if (hooks.ThreadExit) hooks.ThreadExit();
    guard.lock();
    s->finished = true;
    s->changed.notify_all();
}
}  // namespace

}  // namespace varnelle
