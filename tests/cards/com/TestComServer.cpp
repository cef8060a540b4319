/*
 * Connects a test component to the script in the test program and supplies the COM plumbing around
 * it. Each hook first looks for the function exported by the running program; if there is none, it
 * sends the same call through Relay, and without a relay it falls back to a harmless default.
 * Texts cross the hooks as UTF-8 and COM as UTF-16. DllMain stores the module handle that
 * RegisterServer needs for the path, and liveObjects, shared by objects and factory locks, decides
 * whether the module may be unloaded.
 */
#include "TestComServer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The protocol's SendMessage, not the window function's macro.
#undef SendMessage
#include "cards/host/HostProtocol.h"

namespace varnelle::testcom {

std::atomic<long> liveObjects{0};
// Set by DllMain. While it is null, GetModuleFileNameW would give the path of the running program
// instead of this module's.
HMODULE module = nullptr;

// The first conversion call measures and the second fills. The length is passed explicitly, so no
// closing null is counted and nulls inside the text survive. Empty text returns early because the
// conversion call fails on a length of zero; a failed conversion also gives an empty string.
std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
    if (text == nullptr || length == 0) return {};
    const int size = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    return out;
}

// A null BSTR stands for the empty string in COM. SysStringLen reads the stored length, so a null
// character inside the text does not cut it short.
std::string Narrow(BSTR text) { return text == nullptr ? std::string() : Narrow(text, SysStringLen(text)); }

// The receiver owns the result and frees it with SysFreeString. Empty text gives a BSTR of length
// zero, not a null pointer.
BSTR AllocBstr(const std::string& utf8) {
    const std::wstring wide = Widen(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// "#80004005" has nine characters and starts with '#', so its eight digits are read as 0x80004005,
// which is E_FAIL. A text of another length or beginning gives 0 and is treated as a description.
HRESULT Outcome::Status() const {
    if (error.size() != 9 || error[0] != '#') return 0;
    return static_cast<HRESULT>(std::strtoul(error.c_str() + 1, nullptr, 16));
}

namespace {

// Outside the test program (in a reader host) the script is reached through the test's relay pipe:
// the fields of one message each way, over one connection kept for the module's life. nullopt
// without a relay or when the test has gone.
std::optional<std::vector<std::string>> Relay(std::vector<std::string> fields) {
    // Held for the whole exchange, so two threads of the component cannot mix their messages or
    // take each other's replies. A call the script holds up therefore also holds up the others.
    static std::mutex lock;
    static std::unique_ptr<host::HandleStream> stream;
    std::lock_guard<std::mutex> guard(lock);
    if (!stream) {
        char name[256] = {};
        const DWORD length = GetEnvironmentVariableA(kTestComRelayVariable, name, sizeof name);
        if (length == 0 || length >= sizeof name) return std::nullopt;
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (;;) {
            pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) break;
            // A busy pipe is waited for up to ten seconds. Another client may take the freed
            // instance first, so the loop tries to open it again; other failures give up at once.
            if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name, 10000)) return std::nullopt;
        }
        stream = std::make_unique<host::HandleStream>(pipe, pipe, true);
    }
    host::Message request(host::Op::kOk);
    for (const std::string& f : fields) request.Text(f);
    host::Message reply;
    if (!host::SendMessage(*stream, request) || host::ReceiveMessage(*stream, reply) != host::ReceiveStatus::kOk) {
        // Dropping the broken connection makes the next call open a new one.
        stream.reset();
        return std::nullopt;
    }
    return std::move(reply.fields);
}

// Searches the program that started the process, not this module. Null means that the program does
// not export the hook, and callers then turn to the relay.
template <class Fn>
Fn HostFunction(const char* name) {
    FARPROC f = GetProcAddress(GetModuleHandleA(nullptr), name);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
}

// The text was allocated by the host program, so it must go back to the host's own free function
// after copying. Null gives an empty string, which is how a success arrives in the error field.
std::string Take(char* text) {
    if (text == nullptr) return {};
    std::string out(text);
    if (auto release = HostFunction<varnelle_test_com_free_fn>("varnelle_test_com_free")) release(text);
    return out;
}

}  // namespace

Outcome HostCall(const char* component, const char* operation, int instance, const std::string& args) {
    Outcome outcome;
    auto call = HostFunction<varnelle_test_com_call_fn>("varnelle_test_com_call");
    if (call == nullptr) {
        const auto reply = Relay({"call", component, operation, std::to_string(instance), args,
                                  std::to_string(GetCurrentThreadId())});
        // With no reply, or one of another size, the outcome keeps its defaults: empty text, code
        // 0 and no error.
        if (reply && reply->size() == 3) {
            outcome.text = (*reply)[0];
            outcome.code = std::atoi((*reply)[1].c_str());
            outcome.error = (*reply)[2];
        }
        // A component that fails its host: a crash, or an exit in the middle of a call.
        if (outcome.error == kTestComCrash) *static_cast<volatile int*>(nullptr) = 0;
        if (outcome.error == kTestComExit) ExitProcess(3);
        if (outcome.error == kTestComPrint) {
            // Noise on standard output, by the C runtime and by the handle, then a plain success.
            std::printf("component noise\n");
            // Flushed so that the runtime's buffered text is written before the direct write to
            // the handle below.
            std::fflush(stdout);
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "noise\n", 6, &written, nullptr);
            // Only the error is cleared; the scripted text and code still reach the caller.
            outcome.error.clear();
        }
        return outcome;
    }
    char* text = nullptr;
    char* error = nullptr;
    call(component, operation, instance, args.c_str(), &text, &outcome.code, &error);
    outcome.text = Take(text);
    outcome.error = Take(error);
    return outcome;
}

int HostCreate(const char* component, std::string& error) {
    // Numbers objects when no script can be reached. It counts from 1, because 0 would mean that
    // the creation was refused.
    static std::atomic<int> standalone{0};
    auto create = HostFunction<varnelle_test_com_create_fn>("varnelle_test_com_create");
    if (create == nullptr) {
        const auto reply = Relay({"create", component});
        if (!reply || reply->size() != 2) return ++standalone;
        error = (*reply)[1];
        return std::atoi((*reply)[0].c_str());
    }
    char* text = nullptr;
    const int instance = create(component, &text);
    error = Take(text);
    return instance;
}

void HostDestroy(const char* component, int instance) {
    if (auto destroy = HostFunction<varnelle_test_com_destroy_fn>("varnelle_test_com_destroy")) {
        destroy(component, instance);
    } else {
        Relay({"destroy", component, std::to_string(instance)});
    }
}

// Reports the event and asks for the verdict in one step, so a caller that only wants it
// journalled ignores the result. Nothing is refused when no test answers.
bool HostRefuses(const char* component, int instance, const std::string& event) {
    auto onEvent = HostFunction<varnelle_test_com_event_fn>("varnelle_test_com_event");
    if (onEvent == nullptr) {
        const auto reply = Relay({"event", component, std::to_string(instance), event});
        return reply && reply->size() == 1 && (*reply)[0] == "1";
    }
    return onEvent(component, instance, event.c_str()) != 0;
}

void SetDescription(const std::string& description, REFIID source) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
    const std::wstring text = Widen(description);
    create->SetGUID(source);
    create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
        // SetErrorInfo keeps a reference of its own, so both of the references held here are
        // released.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

HRESULT CreationFailure(const std::string& error, REFIID source) {
    // A temporary Outcome lends its parsing of "#XXXXXXXX". An empty error ends as E_FAIL with an
    // empty description.
    const HRESULT status = Outcome{{}, 0, error}.Status();
    if (status != 0) return status;
    SetDescription(error, source);
    return E_FAIL;
}

namespace {

std::wstring ClassKey(REFCLSID clsid) {
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    return std::wstring(L"CLSID\\") + text;
}

HRESULT SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    LONG rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(rc));
    // A null name writes the key's default value. The size is in bytes and includes the closing
    // null: "Apartment" takes (9 + 1) * 2 = 20.
    rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(rc));
}

}  // namespace

// Stops at the first failure and returns it; values already written stay in the registry.
HRESULT RegisterServer(REFCLSID clsid, const wchar_t* description) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring key = ClassKey(clsid);
    HRESULT hr = SetValue(HKEY_CLASSES_ROOT, key, nullptr, description);
    if (SUCCEEDED(hr)) hr = SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr, path);
    if (SUCCEEDED(hr)) hr = SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    return hr;
}

HRESULT UnregisterServer(REFCLSID clsid) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(clsid).c_str());
    // A key that is already gone counts as success, so unregistering twice does no harm.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(rc));
}

HRESULT ClassFactory::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() { return ++refs_; }

// The count is kept in a local because the members no longer exist after the delete.
ULONG ClassFactory::Release() {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(iid, out);
}

// Locks count like live objects, so DllCanUnloadNow answers S_FALSE while a client holds one.
HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock) {
        ++liveObjects;
    } else {
        --liveObjects;
    }
    return S_OK;
}

}  // namespace varnelle::testcom

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        varnelle::testcom::module = instance;
        // Nothing here needs to know of threads starting or ending, so those notifications are
        // turned off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return varnelle::testcom::liveObjects == 0 ? S_OK : S_FALSE; }
