// A stand-in for reader B's COM server: MyCom_Interface with its five operations in table slots
// 7 to 11, errors described through SetErrorInfo, and a connection point for the event interface.
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

#include <atomic>
#include <string>

#include "TestComServer.h"

namespace {

using namespace varnelle::testcom;

// The host picks the script and the journal by this letter.
constexpr const char* kComponent = "B";
constexpr CLSID kServerClass = {0x714B5802, 0x67B8, 0x4DB3, {0x89, 0x40, 0xD9, 0x11, 0x19, 0xCF, 0x6D, 0x54}};
constexpr IID kServerInterface = {0x7F6D4EC1, 0x253D, 0x402F, {0xAC, 0x4B, 0xCE, 0x30, 0x7B, 0x46, 0x40, 0x20}};
constexpr IID kEventInterface = {0x12D9BC87, 0xF184, 0x45AE, {0xBF, 0x50, 0x52, 0xF4, 0x11, 0x41, 0xA0, 0x8C}};

// The order of these declarations is the binary contract. IUnknown's three methods and IDispatch's
// four fill slots 0 to 6, so InitReader lands in slot 7 and WriteCardInfo in slot 11; inserting or
// moving one would make callers reach the wrong method.
struct MyCom_Interface : public IDispatch {
    virtual HRESULT __stdcall InitReader(BSTR arg, BSTR* result) = 0;
    virtual HRESULT __stdcall CloseReader(BSTR* result) = 0;
    virtual HRESULT __stdcall ReadFilesText(BSTR* result) = 0;
    virtual HRESULT __stdcall ReadParameterText(BSTR* result) = 0;
    virtual HRESULT __stdcall WriteCardInfo(BSTR info, BSTR* result) = 0;
};

class YhServer;

// The one connection point: the event interface, one sink at a time.
class EventPoint final : public IConnectionPoint {
public:
    // The container pointer is stored without a reference. The point is a member of its server, so
    // a counted one would keep the server alive for ever.
    EventPoint(IConnectionPointContainer* container, int instance) : container_(container), instance_(instance) {}

    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
            *out = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives as long as its server, which holds it.
    ULONG __stdcall AddRef() override { return container_->AddRef(); }
    // This may destroy the server and this point with it, so nothing of the object may be used
    // afterwards.
    ULONG __stdcall Release() override { return container_->Release(); }

    HRESULT __stdcall GetConnectionInterface(IID* iid) override {
        if (iid == nullptr) return E_POINTER;
        *iid = kEventInterface;
        return S_OK;
    }
    HRESULT __stdcall GetConnectionPointContainer(IConnectionPointContainer** out) override {
        if (out == nullptr) return E_POINTER;
        *out = container_;
        // The caller receives a counted pointer and must release it.
        container_->AddRef();
        return S_OK;
    }
    HRESULT __stdcall Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) return E_POINTER;
        // A second sink is turned away until the first has been removed.
        if (sink_ != nullptr) return CONNECT_E_ADVISELIMIT;
        IDispatch* events = nullptr;
        // A sink must take the event interface (as IDispatch, the events being a dispinterface).
        if (FAILED(sink->QueryInterface(kEventInterface, reinterpret_cast<void**>(&events))) || events == nullptr) {
            return CONNECT_E_CANNOTCONNECT;
        }
        // Keeps the reference that QueryInterface returned; Unadvise or Drop releases it.
        sink_ = events;
        *cookie = 1;
        // The answer is ignored, so a test can see "Advise" in the journal but cannot refuse it
        // here.
        HostRefuses(kComponent, instance_, "Advise");
        return S_OK;
    }
    HRESULT __stdcall Unadvise(DWORD cookie) override {
        // Advise hands out cookie 1 and no other, so a different number, or a second Unadvise,
        // finds no connection.
        if (cookie != 1 || sink_ == nullptr) return CONNECT_E_NOCONNECTION;
        sink_->Release();
        sink_ = nullptr;
        HostRefuses(kComponent, instance_, "Unadvise");
        return S_OK;
    }
    HRESULT __stdcall EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // An event to the sink, to show that one it does not handle does no harm.
    void Fire() {
        if (sink_ == nullptr) return;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        // Calls the sink's member 1 without arguments. The returned status is ignored, so a sink
        // that does not know the member leaves the operation's outcome unchanged.
        sink_->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
        // Frees whatever the sink may have put in the result.
        VariantClear(&result);
    }

    // For a client that lets go of the server without calling Unadvise: releases the sink without
    // reporting an event. Calling it with no sink does nothing.
    void Drop() {
        if (sink_ != nullptr) sink_->Release();
        sink_ = nullptr;
    }

private:
    IConnectionPointContainer* container_;
    int instance_;
    IDispatch* sink_ = nullptr;
};

class YhServer final : public MyCom_Interface, public IConnectionPointContainer {
public:
    // The object counts as live from here until its destructor, which keeps the module loaded
    // meanwhile.
    explicit YhServer(int instance) : instance_(instance), point_(this, instance) { ++liveObjects; }

    // Requests for IUnknown and IDispatch leave name null, so they are neither journalled nor
    // refusable. The others are reported first, for example as "QueryInterface(MyCom_Interface)",
    // and a refusal looks to the client like a missing interface. Both base classes contain an
    // IUnknown, so IUnknown must always come from the same one: COM clients compare that pointer
    // to tell whether two interfaces belong to one object.
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const char* name = nullptr;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<MyCom_Interface*>(this);
        } else if (IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<MyCom_Interface*>(this);
        } else if (IsEqualIID(iid, kServerInterface)) {
            name = "MyCom_Interface";
            *out = static_cast<MyCom_Interface*>(this);
        } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
            name = "IConnectionPointContainer";
            *out = static_cast<IConnectionPointContainer*>(this);
        }
        if (*out == nullptr) return E_NOINTERFACE;
        if (name != nullptr && HostRefuses(kComponent, instance_, std::string("QueryInterface(") + name + ")")) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // Counted only after the refusal check, so a refused request leaves the count unchanged.
        AddRef();
        return S_OK;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            // The sink is released first, while the point still exists; then the script hears of
            // the end, and last the memory goes.
            point_.Drop();
            HostDestroy(kComponent, instance_);
            delete this;
        }
        return n;
    }

    HRESULT __stdcall GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT __stdcall GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT __stdcall GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Calls by name or number are not supported: clients have to use the table slots of
    // MyCom_Interface.
    HRESULT __stdcall Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    HRESULT __stdcall InitReader(BSTR arg, BSTR* result) override { return Run("InitReader", Narrow(arg), result); }
    HRESULT __stdcall CloseReader(BSTR* result) override { return Run("CloseReader", {}, result); }
    HRESULT __stdcall ReadFilesText(BSTR* result) override { return Run("ReadFilesText", {}, result); }
    HRESULT __stdcall ReadParameterText(BSTR* result) override { return Run("ReadParameterText", {}, result); }
    HRESULT __stdcall WriteCardInfo(BSTR info, BSTR* result) override {
        return Run("WriteCardInfo", Narrow(info), result);
    }

    HRESULT __stdcall EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT __stdcall FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, kEventInterface)) return CONNECT_E_NOCONNECTION;
        *out = &point_;
        // The point passes this on to the server, so a client holding just the connection point
        // keeps the whole server alive.
        point_.AddRef();
        return S_OK;
    }

private:
    // Private, so the object cannot be put on the stack or deleted from outside; it ends through
    // Release.
    ~YhServer() { --liveObjects; }

    // The shared path of the five operations: it clears the result, asks the script, fires the
    // event and then turns the outcome into a status. On failure *result stays null; on success
    // the caller owns the string.
    HRESULT Run(const char* operation, const std::string& args, BSTR* result) {
        if (result == nullptr) return E_POINTER;
        *result = nullptr;
        const Outcome outcome = HostCall(kComponent, operation, instance_, args);
        // Fired before the outcome is examined, so the sink is called during failing operations
        // too, on the caller's thread.
        point_.Fire();
        if (!outcome.error.empty()) {
            const HRESULT status = outcome.Status();
            if (status != 0) {
                // Clears a description left on this thread by an earlier failure, which the client
                // could otherwise take for the explanation of this bare status.
                SetErrorInfo(0, nullptr);
                return status;
            }
            SetDescription(outcome.error, kServerInterface);
            return E_FAIL;
        }
        *result = AllocBstr(outcome.text);
        return S_OK;
    }

    int instance_;
    // Starts at 1 for the creator, which CreateServer gives up once the client has its own
    // reference.
    std::atomic<ULONG> refs_{1};
    EventPoint point_;
};

// Instance 0 means that the script refused the object, so none is built. Otherwise a successful
// QueryInterface raises the count to 2 and Release brings it back to 1, the client's. If the
// interface is refused, Release reaches 0 and destroys the object, and the script is told of that
// as well.
HRESULT CreateServer(REFIID iid, void** out) {
    std::string error;
    const int instance = HostCreate(kComponent, error);
    if (instance == 0) return CreationFailure(error, kServerInterface);
    auto* server = new YhServer(instance);
    const HRESULT hr = server->QueryInterface(iid, out);
    server->Release();
    return hr;
}

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kServerClass)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new ClassFactory(CreateServer);
    const HRESULT hr = factory->QueryInterface(iid, out);
    // The same hand-over as in CreateServer: an unsupported interface leaves no reference, and the
    // factory is deleted here.
    factory->Release();
    return hr;
}

extern "C" HRESULT WINAPI DllRegisterServer() { return RegisterServer(kServerClass, L"Reader B test server"); }
extern "C" HRESULT WINAPI DllUnregisterServer() { return UnregisterServer(kServerClass); }
