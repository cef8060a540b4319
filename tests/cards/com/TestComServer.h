#pragma once
// What both test components share: the host's script hooks, UTF-8/UTF-16 texts, the class
// factory, registration and the module's object count.
#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <string>

#include "TestComHook.h"

namespace varnelle::testcom {

extern std::atomic<long> liveObjects;
extern HMODULE module;

std::wstring Widen(const std::string& utf8);
std::string Narrow(const wchar_t* text, size_t length);
std::string Narrow(BSTR text);
BSTR AllocBstr(const std::string& utf8);

struct Outcome {
    std::string text;
    int code = 0;
    std::string error;
    // "#XXXXXXXX": a bare failure status. 0 when the error is a description.
    HRESULT Status() const;
};

// The host's hooks; without a host (regsvr32) every call succeeds with an empty outcome.
Outcome HostCall(const char* component, const char* operation, int instance, const std::string& args);
int HostCreate(const char* component, std::string& error);
void HostDestroy(const char* component, int instance);
bool HostRefuses(const char* component, int instance, const std::string& event);

// Sets the thread's error information to description, as a component reports a failure.
void SetDescription(const std::string& description, REFIID source);

// What a refused creation returns: the scripted status, or E_FAIL with the scripted description.
HRESULT CreationFailure(const std::string& error, REFIID source);

// Writes or removes HKCR\CLSID\{clsid}\InprocServer32 for this module (apartment threaded).
HRESULT RegisterServer(REFCLSID clsid, const wchar_t* description);
HRESULT UnregisterServer(REFCLSID clsid);

// The class factory of one class; Create makes the object and returns it as IUnknown.
class ClassFactory final : public IClassFactory {
public:
    using Creator = HRESULT (*)(REFIID iid, void** out);
    explicit ClassFactory(Creator create) : create_(create) {}
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override;
    ULONG __stdcall AddRef() override;
    ULONG __stdcall Release() override;
    HRESULT __stdcall CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT __stdcall LockServer(BOOL lock) override;

private:
    Creator create_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace varnelle::testcom
