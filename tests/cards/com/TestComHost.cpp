/*
 * Answers the test components' hook calls, which arrive either as direct calls to the exported
 * functions or as messages on the relay pipe. Both ways end in the same ScriptedCard and
 * ComEvents, picked by the component's letter, and both note the thread an operation ran on.
 * StartComRelay has to run before a reader host is started, because the host inherits the pipe's
 * name from this process's environment. One thread accepts connections and each connection is
 * answered on a thread of its own, so ComEvents guards its state with a lock.
 */
#include "TestComHost.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TestComHook.h"
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage
#include "cards/host/HostProtocol.h"

namespace varnelle::testing {

namespace {

// Allocated with malloc because the component hands the text back through varnelle_test_com_free,
// which calls free. The copy includes the closing null; when memory runs out the result is null.
char* Give(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Null and any name that does not begin with a capital B count as reader A.
char Which(const char* component) { return component != nullptr && component[0] == 'B' ? 'B' : 'A'; }

int Number(const std::string& text) { return std::atoi(text.c_str()); }

// One relayed hook call: the reply's fields, as TestComHook.h lists them.
host::Message Answer(const host::Message& request) {
    const std::vector<std::string>& f = request.fields;
    host::Message reply(host::Op::kOk);
    // A valid request has at least a call name and a component, so this check must come before
    // f[1] is read.
    if (f.size() < 2) return host::Message(host::Op::kError).Text("malformed relay request");
    const char component = Which(f[1].c_str());
    if (f[0] == "call" && f.size() == 6) {
        // The thread number is taken from the message, since the thread running here belongs to
        // the relay and not to the component.
        ComEventsOf(component).NoteThread(static_cast<unsigned long>(std::strtoul(f[5].c_str(), nullptr, 10)));
        const auto outcome = ComCard(component).Call(f[2], Number(f[3]), f[4]);
        return reply.Text(outcome.text).Text(std::to_string(outcome.code)).Text(outcome.error);
    }
    if (f[0] == "create" && f.size() == 2) {
        std::string error;
        const int instance = ComCard(component).Create(error);
        return reply.Text(std::to_string(instance)).Text(error);
    }
    if (f[0] == "destroy" && f.size() == 3) {
        ComCard(component).Destroy(Number(f[2]));
        return reply;
    }
    if (f[0] == "event" && f.size() == 4) {
        return reply.Text(ComEventsOf(component).Report(Number(f[2]), f[3]) ? "1" : "0");
    }
    // Reached by an unknown call name or a wrong number of fields, such as a "call" with five.
    return host::Message(host::Op::kError).Text("malformed relay request");
}

HANDLE NewRelayPipe(const std::string& name) {
    return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
}

// A connection: requests until the component closes it (a scripted call may be held for long,
// so each connection has a thread of its own).
void ServeRelay(HANDLE pipe) {
    host::HandleStream stream(pipe, pipe, true);
    host::Message request;
    while (host::ReceiveMessage(stream, request) == host::ReceiveStatus::kOk) {
        if (!host::SendMessage(stream, Answer(request))) break;
    }
}

}  // namespace

// The static runs the set-up once: later calls find the relay started, or throw again if the first
// attempt failed.
void StartComRelay() {
    static const bool started = [] {
        const std::string name = "\\\\.\\pipe\\varnelle-test-com-" + std::to_string(GetCurrentProcessId());
        HANDLE first = NewRelayPipe(name);
        if (first == INVALID_HANDLE_VALUE) return false;
        // Set only once the pipe exists, so a host that finds the name also finds a pipe to open.
        SetEnvironmentVariableA(kTestComRelayVariable, name.c_str());
        // One instance always waits, so a component finds the pipe busy at worst, never missing.
        std::thread([name, first] {
            for (HANDLE next = first; next != INVALID_HANDLE_VALUE;) {
                // A component may connect between the pipe's creation and this call.
                // ConnectNamedPipe then returns zero with ERROR_PIPE_CONNECTED, although the
                // connection is good.
                const bool connected = ConnectNamedPipe(next, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
                const HANDLE got = next;
                next = NewRelayPipe(name);
                if (connected) {
                    std::thread(ServeRelay, got).detach();
                } else {
                    CloseHandle(got);
                }
            }
        }).detach();
        return true;
    }();
    if (!started) throw std::runtime_error("the test components' relay pipe cannot be created");
}

std::string ProgramDirectory() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    // Keeps everything up to and including the last backslash: C:\t\x.exe becomes C:\t\.
    return dir.erase(dir.find_last_of('\\') + 1);
}

host::HostLauncher TestHostLauncher(char reader) {
    return [reader] {
        const std::string dir = ProgramDirectory();
        // The reader letter is lower case and the name takes its capital: 'b' - 'a' + 'A' is 'B',
        // which gives "reader B".
        const std::string name = std::string("reader ") + static_cast<char>(reader - 'a' + 'A');
        return host::StartHostProcess(dir + "varnelle-reader-host.exe",
                                      {std::string(1, reader), dir, std::to_string(GetCurrentProcessId())}, name);
    };
}

// Each card is built at its first use and kept, so the reference stays valid between calls. Only a
// capital 'B' picks the second card; the launcher's lower-case 'b' would get reader A's.
ScriptedCard& ComCard(char component) {
    static ScriptedCard a;
    static ScriptedCard b;
    return component == 'B' ? b : a;
}

ComEvents& ComEventsOf(char component) {
    static ComEvents a;
    static ComEvents b;
    return component == 'B' ? b : a;
}

void ComEvents::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    refused_.clear();
    journal_.clear();
    threads_.clear();
}

void ComEvents::NoteThread(unsigned long thread) {
    std::lock_guard<std::mutex> guard(lock_);
    threads_.insert(thread);
}

// Returns a copy, so the caller can go through it while other threads add to the set.
std::set<unsigned long> ComEvents::Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
}

// The text must match the reported event exactly, and the refusal holds until Reset.
void ComEvents::Refuse(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    refused_.insert(event);
}

std::vector<std::string> ComEvents::Journal() {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

// Refused events are journalled too. With "InitNew" refused, a report from instance 2 adds
// "InitNew@2" and returns true.
bool ComEvents::Report(int instance, const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back(event + "@" + std::to_string(instance));
    return refused_.count(event) != 0;
}

}  // namespace varnelle::testing

using varnelle::testing::ComCard;
using varnelle::testing::ComEventsOf;

extern "C" {

// Components look this up by its exact name. It runs on the component's own thread, so the current
// thread's number is the one to note. The caller returns *text and *error through
// varnelle_test_com_free; a null *error means success.
__declspec(dllexport) void varnelle_test_com_call(const char* component, const char* operation, int instance,
                                                  const char* args, char** text, int* code, char** error) {
    ComEventsOf(varnelle::testing::Which(component)).NoteThread(GetCurrentThreadId());
    const auto outcome = ComCard(varnelle::testing::Which(component)).Call(operation, instance, args);
    *text = varnelle::testing::Give(outcome.text);
    *code = outcome.code;
    *error = outcome.error.empty() ? nullptr : varnelle::testing::Give(outcome.error);
}

__declspec(dllexport) int varnelle_test_com_create(const char* component, char** error) {
    std::string message;
    const int instance = ComCard(varnelle::testing::Which(component)).Create(message);
    *error = message.empty() ? nullptr : varnelle::testing::Give(message);
    return instance;
}

__declspec(dllexport) void varnelle_test_com_destroy(const char* component, int instance) {
    ComCard(varnelle::testing::Which(component)).Destroy(instance);
}

__declspec(dllexport) int varnelle_test_com_event(const char* component, int instance, const char* event) {
    return ComEventsOf(varnelle::testing::Which(component)).Report(instance, event) ? 1 : 0;
}

__declspec(dllexport) void varnelle_test_com_free(char* text) { std::free(text); }

}  // extern "C"
