#include "TestComHost.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TestComHook.h"

namespace varnelle::testing {

namespace {

char* Give(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char Which(const char* component) { return component != nullptr && component[0] == 'B' ? 'B' : 'A'; }

}  // namespace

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

std::set<unsigned long> ComEvents::Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
}

void ComEvents::Refuse(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    refused_.insert(event);
}

std::vector<std::string> ComEvents::Journal() {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

bool ComEvents::Report(int instance, const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back(event + "@" + std::to_string(instance));
    return refused_.count(event) != 0;
}

}  // namespace varnelle::testing

using varnelle::testing::ComCard;
using varnelle::testing::ComEventsOf;

extern "C" {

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
