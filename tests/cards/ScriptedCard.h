#pragma once
// A scriptable card component shared by the fake bindings and the test drivers: every operation
// takes the next scripted outcome, is written to a journal, and is checked for overlapping calls.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace varnelle::testing {

struct Outcome {
    std::string text;   // a text result, in the binding's own encoding
    int code = 0;       // an integer result
    std::string error;  // not empty: the operation fails with this message

    static Outcome Text(std::string t) { return {std::move(t), 0, {}}; }
    static Outcome Code(int c) { return {{}, c, {}}; }
    static Outcome Error(std::string m) { return {{}, 0, std::move(m)}; }
};

using Script = std::map<std::string, std::vector<Outcome>>;

class ScriptedCard {
public:
    // Forgets scripts, journal, instances, holds and the overlap mark.
    void Reset();
    // Outcomes used in turn by successive calls of the operation; the last one repeats.
    // An operation without a script gives an empty text and code 0.
    void Load(const Script& script);
    void SetDelay(std::chrono::microseconds delay);

    // One operation on instance (0: none yet). Journals "op(args)@instance".
    Outcome Call(const std::string& operation, int instance, const std::string& args = {});
    // "create": the new instance's number, or 0 with error set when the script says it fails.
    int Create(std::string& error);
    void Destroy(int instance);

    std::vector<std::string> Journal();
    bool Overlapped();
    // Waits until the journal holds entry and no call is inside the card any more; false when
    // that has not happened within timeout.
    bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout);

    // The next call of operation blocks inside the component until ReleaseHold().
    void Hold(const std::string& operation);
    bool WaitHeld(std::chrono::milliseconds timeout);
    void ReleaseHold();

    int abiVersion = 1;  // what a test driver reports

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<Outcome>> script_;
    std::map<std::string, size_t> used_;
    std::vector<std::string> journal_;
    int inside_ = 0;
    bool overlapped_ = false;
    int instances_ = 0;
    std::string holdOperation_;
    bool holding_ = false;
    bool held_ = false;
    std::chrono::microseconds delay_{0};
};

}  // namespace varnelle::testing
