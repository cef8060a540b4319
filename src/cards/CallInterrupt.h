#pragma once
// A call that another thread may end: a call into a reader host ends, with its failure, as soon as
// the host is ended. While one is alive on a thread, InterruptCallOn(that thread) runs its end
// function (at most once); a shutdown whose bound runs out uses it instead of leaving the thread.
#include <functional>
#include <thread>

namespace varnelle {

class TInterruptibleCall {
public:
    explicit TInterruptibleCall(std::function<void()> end);
    ~TInterruptibleCall();
    TInterruptibleCall(const TInterruptibleCall&) = delete;
    TInterruptibleCall& operator=(const TInterruptibleCall&) = delete;
};

// Ends the call in progress on thread; false when no call that can be ended runs there.
bool InterruptCallOn(std::thread::id thread);

}  // namespace varnelle
