/*
 * Plays a card component whose answers come from a script, and records what was asked of it.
 * Creation, destruction and every other operation pass through Call, which journals the entry,
 * picks the outcome and may block at a hold. One mutex guards the private state, and one condition
 * variable wakes the waiting tests and the held call. Call gives up the mutex during a hold or a
 * delay, so a second caller can get in and be marked as an overlap.
 */
#include "ScriptedCard.h"

#include <algorithm>
#include <thread>

namespace varnelle::testing {

void ScriptedCard::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    script_.clear();
    used_.clear();
    journal_.clear();
    overlapped_ = false;
    // inside_ is not reset, because a call still in progress will take itself off that count.
    instances_ = 0;
    holdOperation_.clear();
    holding_ = held_ = false;
    delay_ = std::chrono::microseconds(0);
    abiVersion = 1;
}

void ScriptedCard::Load(const Script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [operation, outcomes] : script) {
        script_[operation] = outcomes;
        used_[operation] = 0;
    }
}

void ScriptedCard::SetDelay(std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> guard(lock_);
    delay_ = delay;
}

Outcome ScriptedCard::Call(const std::string& operation, int instance, const std::string& args) {
    std::unique_lock<std::mutex> guard(lock_);
    if (++inside_ > 1) overlapped_ = true;
    std::string entry = operation;
    if (!args.empty()) entry += "(" + args + ")";
    if (instance != 0) entry += "@" + std::to_string(instance);
    journal_.push_back(entry);
    Outcome outcome;
    const auto it = script_.find(operation);
    if (it != script_.end() && !it->second.empty()) {
        size_t& used = used_[operation];
        // Stops at the last outcome: with two scripted, calls one, two and three take indexes 0, 1
        // and 1.
        outcome = it->second[std::min(used, it->second.size() - 1)];
        ++used;
    }
    if (holding_ && holdOperation_ == operation) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !holding_; });
    }
    // Copied under the lock, since the sleep happens after it is released.
    const auto delay = delay_;
    changed_.notify_all();
    guard.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    guard.lock();
    --inside_;
    // WaitFor also needs inside_ to be 0, so its waiters must be woken after the count drops.
    changed_.notify_all();
    return outcome;
}

int ScriptedCard::Create(std::string& error) {
    const Outcome outcome = Call("create", 0);
    error = outcome.error;
    if (!error.empty()) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    // A failed creation returns earlier and uses up no number, so the first success is instance 1
    // and 0 stays free to mean failure.
    return ++instances_;
}

void ScriptedCard::Destroy(int instance) { Call("destroy", instance); }

std::vector<std::string> ScriptedCard::Journal() {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

bool ScriptedCard::Overlapped() {
    std::lock_guard<std::mutex> guard(lock_);
    return overlapped_;
}

bool ScriptedCard::WaitFor(const std::string& entry, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        // Recorded and finished: the caller may free the card once this returns.
        return inside_ == 0 && std::find(journal_.begin(), journal_.end(), entry) != journal_.end();
    });
}

void ScriptedCard::Hold(const std::string& operation) {
    std::lock_guard<std::mutex> guard(lock_);
    holdOperation_ = operation;
    holding_ = true;
    // Clears the mark of an earlier hold, which would let WaitHeld return before the new call
    // arrives.
    held_ = false;
}

bool ScriptedCard::WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return held_; });
}

void ScriptedCard::ReleaseHold() {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = false;
    changed_.notify_all();
}

}  // namespace varnelle::testing
