/*
 * Keeps one end function per thread in a map under a lock, registered and removed by the object's
 * lifetime and run by InterruptCallOn from another thread.
 */
#include "cards/CallInterrupt.h"

#include <map>
#include <mutex>

namespace varnelle {

namespace {
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::thread::id, std::function<void()>>& Registry() {
    static std::map<std::thread::id, std::function<void()>> calls;
    return calls;
}
}  // namespace

TInterruptibleCall::TInterruptibleCall(std::function<void()> end) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry()[std::this_thread::get_id()] = std::move(end);
}

TInterruptibleCall::~TInterruptibleCall() {
    // Under the lock: once this returns, the end function never runs for this call.
    std::lock_guard<std::mutex> guard(RegistryLock());
    // The key is the current thread, so the object must be destroyed on the thread that created
    // it.
    Registry().erase(std::this_thread::get_id());
}

bool InterruptCallOn(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(thread);
    if (it == Registry().end() || !it->second) return false;
    std::function<void()> end = std::move(it->second);
    it->second = nullptr;
    // The lock is still held and is not recursive, so end must not call back into this registry.
    end();
    return true;
}

}  // namespace varnelle
