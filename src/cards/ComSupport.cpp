/*
 * Carries texts, failures and threading between COM and the bindings. A text goes through UTF-8 on
 * its way between a BSTR and the local code page. Failures end in Fail, which throws CardError
 * with the component's description, else the system's message, else the bare number.
 * ApartmentHooks supplies what a TCardWorker runs: ThreadEnter, WaitForWork and ThreadExit on the
 * worker thread, Wake on the thread that brings work, joined by one event.
 */
#include "cards/ComSupport.h"

#include <objbase.h>

#include <cstdio>
#include <memory>

#include "support/CodePage.h"

namespace varnelle::com {

namespace {

// UTF-16 <-> UTF-8 here; UTF-8 <-> local through the shared code page, so the process's code
// page (and its test seam) decides the local side.
std::wstring Utf8ToWide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // The first call only measures. The explicit length means no terminator is counted: the two
    // bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int size = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

Bstr::Bstr(const std::string& local) {
    const std::wstring wide = Utf8ToWide(LocalToUtf8(local));
    // An empty text still gets an allocated BSTR of length 0, so null here means that memory ran
    // out.
    s_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (s_ == nullptr) FailStatus(E_OUTOFMEMORY);
}

std::string Bstr::Local() const { return BstrToLocal(s_); }

std::string BstrToLocal(BSTR text) {
    // By COM convention a null BSTR is an empty text.
    if (text == nullptr) return {};
    return Utf8ToLocal(WideToUtf8(text, SysStringLen(text)));
}

std::string SystemMessage(HRESULT status) {
    char* buffer = nullptr;
    // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
    // arguments are passed for them.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(status), 0,
                                   reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        char number[32];
        std::snprintf(number, sizeof number, "COM error 0x%08lX", static_cast<unsigned long>(status));
        text = number;
    }
    return text;
}

void Fail(const std::string& message) { throw CardError(message); }

void FailStatus(HRESULT status) { Fail(SystemMessage(status)); }

void FailWithErrorInfo(HRESULT status) {
    Ref<IErrorInfo> info;
    // GetErrorInfo succeeds with S_FALSE when there is no error object, so SUCCEEDED would not be
    // enough.
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        Bstr description;
        if (SUCCEEDED(info->GetDescription(description.put())) && description.get() != nullptr &&
            SysStringLen(description.get()) > 0) {
            Fail(description.Local());
        }
    }
    FailStatus(status);
}

namespace {

// Per worker thread: whether it joined an apartment (and so must leave it), and the event that
// wakes its wait for work.
struct ApartmentState {
    bool joined = false;
    HANDLE wake = nullptr;
};

void DispatchPending() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

}  // namespace

WorkerHooks ApartmentHooks() {
    auto state = std::make_shared<ApartmentState>();
    // Auto-reset: a wake that comes before the wait is kept until the wait sees it.
    state->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Owns the event through the copies of WaitForWork and Wake. It is not closed in ThreadExit,
    // because Wake runs on other threads.
    std::shared_ptr<void> closer(state->wake, [](HANDLE h) {
        if (h != nullptr) CloseHandle(h);
    });

    WorkerHooks hooks;
    hooks.ThreadEnter = [state] {
        // S_FALSE also counts as joined and needs its CoUninitialize; a failed join must not be
        // balanced by one.
        state->joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    };
    hooks.ThreadExit = [state] {
        DispatchPending();
        if (state->joined) CoUninitialize();
        state->joined = false;
    };
    hooks.WaitForWork = [state, closer] {
        if (state->wake == nullptr) {
            // No event: still serve the apartment's messages, at a short interval.
            DispatchPending();
            Sleep(10);
            return;
        }
        // Returns for the event or for a message; either way WorkerLoop then checks its queue
        // again. Waiting without limit relies on Wake following each queued job and the shutdown.
        const DWORD r = MsgWaitForMultipleObjects(1, &state->wake, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 + 1) DispatchPending();
    };
    hooks.Wake = [state, closer] {
        if (state->wake != nullptr) SetEvent(state->wake);
    };
    return hooks;
}

}  // namespace varnelle::com
