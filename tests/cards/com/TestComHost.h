#pragma once
// The test program's side of the test components: the script each component follows (the same
// ScriptedCard the fake bindings use) and the COM-level events each object reports.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../ScriptedCard.h"
#include "cards/host/HostBinding.h"

namespace varnelle::testing {

// 'A': reader A's control, 'B': reader B's server.
ScriptedCard& ComCard(char component);

class ComEvents {
public:
    void Reset();
    // The objects refuse event from now on ("QueryInterface(IOleControl)", "InitNew", ...).
    void Refuse(const std::string& event);
    // "event@instance" in the order reported.
    std::vector<std::string> Journal();

    bool Report(int instance, const std::string& event);

    // The threads the object's operations ran on.
    void NoteThread(unsigned long thread);
    std::set<unsigned long> Threads();

private:
    std::mutex lock_;
    std::set<unsigned long> threads_;
    std::set<std::string> refused_;
    std::vector<std::string> journal_;
};

ComEvents& ComEventsOf(char component);

// Serves the components' hook calls from other processes (a reader host this test starts, which
// inherits the pipe's name through the environment) on threads of this process, until it ends.
void StartComRelay();

// This test program's folder (with its final backslash), where the reader host lies.
std::string ProgramDirectory();

// Starts the reader host beside this program for reader 'a' or 'b', as the client's launcher does
// beside the client (the tests move the executable's directory to folders of their own).
host::HostLauncher TestHostLauncher(char reader);

}  // namespace varnelle::testing
