// A stand-in for reader A's ActiveX control: the control's dispatch interface by DISPID, with
// just enough of IOleObject, IPersistStreamInit and IOleControl for a host to set it up. Every
// operation takes its outcome from the test's script.
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <string>

#include "TestComServer.h"

namespace {

using namespace varnelle::testcom;

// Answers a host's COM calls as an in-process control whose behaviour the test decides.
// DllGetClassObject hands out a class factory that runs CreateControl, and HostCreate gives the
// new object the instance number that its later reports carry. Set-up calls are reported through
// HostRefuses, which may also tell QueryInterface or InitNew to fail. Operations arrive at Invoke,
// which checks them against kOperations, passes them to HostCall and turns the outcome into a
// result or an exception. The reference count alone ends the object's life.
constexpr const char* kComponent = "A";
constexpr CLSID kControlClass = {0x8EAC0D85, 0xEE99, 0x49C3, {0xA5, 0x45, 0x3F, 0x63, 0x62, 0x13, 0xD3, 0x67}};
// The control's own dispatch interface. It adds no methods to IDispatch, so QueryInterface answers
// it with the same pointer.
constexpr IID kDispatchInterface = {0xD85A9544, 0xFE13, 0x4E4D, {0x97, 0x57, 0x61, 0xFC, 0x22, 0x78, 0xA2, 0xE6}};

struct Operation {
    DISPID id;
    const char* name;
    UINT arguments;  // texts first, then one integer when integer is set
    bool integer;
    // True: the answer is the outcome's integer code. False: it is the outcome's text as a BSTR.
    bool codeResult;
};

// The numbers are what a host calls by and have gaps: 12 and 14 are missing, and calling them
// gives DISP_E_MEMBERNOTFOUND. The argument count includes the integer, so WriteCard's 15 means
// fourteen texts and one integer, and OpenReader's 1 is the integer alone.
constexpr Operation kOperations[] = {
    {2, "OpenReader", 1, true, true},
    {3, "ReadFileText1", 0, false, false},
    {4, "ReadFileText2", 0, false, false},
    {5, "ReadFileText3", 0, false, false},
    {6, "ReadFileText4", 0, false, false},
    {7, "ReadFileText5", 0, false, false},
    {8, "ReadFileText6", 0, false, false},
    {9, "ReadFileText7", 0, false, false},
    {10, "ReadParamText1", 0, false, false},
    {11, "ReadParamText2", 0, false, false},
    {13, "ReadParamText3", 0, false, false},
    {15, "WriteCard", 15, true, true},
};

// Four interfaces share one object and one reference count; the single set of IUnknown methods
// here overrides those of all four bases.
class ElecControl final : public IOleObject, public IPersistStreamInit, public IOleControl, public IDispatch {
public:
    // The count starts at one, held by whoever called new, and liveObjects is raised here and
    // lowered in the destructor.
    explicit ElecControl(int instance) : instance_(instance) { ++liveObjects; }

    // IUnknown
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const char* name = nullptr;
        // With four bases a cast to IUnknown is ambiguous, so it goes through IOleObject each
        // time; COM requires the same IUnknown pointer on every request. The name stays null, so
        // this request is neither journaled nor refusable.
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<IOleObject*>(this);
        } else if (IsEqualIID(iid, IID_IOleObject)) {
            name = "IOleObject";
            *out = static_cast<IOleObject*>(this);
        } else if (IsEqualIID(iid, IID_IPersistStreamInit)) {
            name = "IPersistStreamInit";
            *out = static_cast<IPersistStreamInit*>(this);
        } else if (IsEqualIID(iid, IID_IOleControl)) {
            name = "IOleControl";
            *out = static_cast<IOleControl*>(this);
        } else if (IsEqualIID(iid, IID_IDispatch)) {
            name = "IDispatch";
            *out = static_cast<IDispatch*>(this);
        } else if (IsEqualIID(iid, kDispatchInterface)) {
            // Same pointer as IDispatch but a name of its own, so a test can refuse one and grant
            // the other.
            name = "_DElecActiveX";
            *out = static_cast<IDispatch*>(this);
        }
        if (*out == nullptr) return E_NOINTERFACE;
        // The call also writes the journal entry, so it is made for each named interface and not
        // only when a refusal is expected. No reference has been taken yet, so refusing only has
        // to clear the pointer.
        if (name != nullptr && HostRefuses(kComponent, instance_, std::string("QueryInterface(") + name + ")")) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        // Kept in a local, because the member no longer exists once the object is deleted.
        const ULONG n = --refs_;
        if (n == 0) {
            // Reported before the delete, while the instance number can still be read.
            HostDestroy(kComponent, instance_);
            delete this;
        }
        return n;
    }

    // IOleObject: a control that is never shown needs little of it.
    HRESULT __stdcall SetClientSite(IOleClientSite* site) override {
        // Called for its journal entry; the answer is ignored, so a test cannot make this step
        // fail. The site is not stored, so no reference to it is taken.
        HostRefuses(kComponent, instance_, site == nullptr ? "SetClientSite(null)" : "SetClientSite");
        return S_OK;
    }
    HRESULT __stdcall GetClientSite(IOleClientSite** site) override {
        if (site != nullptr) *site = nullptr;
        return E_NOTIMPL;
    }
    HRESULT __stdcall SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT __stdcall Close(DWORD option) override {
        // "Close(save)" stands for every option other than OLECLOSE_NOSAVE, prompting included.
        HostRefuses(kComponent, instance_, option == OLECLOSE_NOSAVE ? "Close(nosave)" : "Close(save)");
        return S_OK;
    }
    HRESULT __stdcall SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT __stdcall GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT __stdcall InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT __stdcall GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    HRESULT __stdcall DoVerb(LONG, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) override { return E_NOTIMPL; }
    HRESULT __stdcall EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
    HRESULT __stdcall Update() override { return S_OK; }
    HRESULT __stdcall IsUpToDate() override { return S_OK; }
    HRESULT __stdcall GetUserClassID(CLSID* clsid) override {
        if (clsid == nullptr) return E_POINTER;
        *clsid = kControlClass;
        return S_OK;
    }
    HRESULT __stdcall GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT __stdcall SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT __stdcall GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT __stdcall Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT __stdcall Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT __stdcall EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    // No flags set, so among other things the host is not asked to set the client site before
    // initialising.
    HRESULT __stdcall GetMiscStatus(DWORD, DWORD* status) override {
        if (status == nullptr) return E_POINTER;
        *status = 0;
        return S_OK;
    }
    HRESULT __stdcall SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IPersistStreamInit: no state of its own.
    HRESULT __stdcall GetClassID(CLSID* clsid) override { return GetUserClassID(clsid); }
    HRESULT __stdcall IsDirty() override { return S_FALSE; }
    HRESULT __stdcall Load(LPSTREAM) override {
        // Has an entry apart from InitNew, so a host that loads state instead of starting fresh is
        // seen in the journal.
        HostRefuses(kComponent, instance_, "Load");
        return S_OK;
    }
    HRESULT __stdcall Save(LPSTREAM, BOOL) override { return S_OK; }
    HRESULT __stdcall GetSizeMax(ULARGE_INTEGER* size) override {
        if (size == nullptr) return E_POINTER;
        size->QuadPart = 0;
        return S_OK;
    }
    HRESULT __stdcall InitNew() override {
        // Unlike Close and SetClientSite, this step passes a refusal on to the host as a failure.
        return HostRefuses(kComponent, instance_, "InitNew") ? E_UNEXPECTED : S_OK;
    }

    // IOleControl
    HRESULT __stdcall GetControlInfo(CONTROLINFO*) override { return E_NOTIMPL; }
    HRESULT __stdcall OnMnemonic(MSG*) override { return E_NOTIMPL; }
    HRESULT __stdcall OnAmbientPropertyChange(DISPID) override { return S_OK; }
    HRESULT __stdcall FreezeEvents(BOOL) override { return S_OK; }

    // IDispatch: by DISPID only, as the control's host calls it.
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

    // Identifier, call kind, named arguments, count and types are checked before HostCall, so a
    // malformed call neither uses up a scripted outcome nor reaches the journal.
    HRESULT __stdcall Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* exception, UINT* badArgument) override {
        const Operation* op = nullptr;
        for (const Operation& candidate : kOperations) {
            if (candidate.id == id) op = &candidate;
        }
        if (op == nullptr) return DISP_E_MEMBERNOTFOUND;
        // Tests the bit rather than equality, so a host that combines the method flag with
        // property-get is accepted.
        if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
        if (params == nullptr || params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        if (params->cArgs != op->arguments) return DISP_E_BADPARAMCOUNT;

        // Arguments arrive last first; the journal lists them in call order, joined by ",".
        std::string args;
        for (UINT i = 0; i < params->cArgs; ++i) {
            // For WriteCard, i = 0 reads rgvarg[14], the first text, and i = 14 reads rgvarg[0],
            // the integer.
            const UINT at = params->cArgs - 1 - i;
            const VARIANT& a = params->rgvarg[at];
            const bool wantInteger = op->integer && i + 1 == params->cArgs;
            // Types must match exactly and nothing is converted: an integer sent as VT_I2 is
            // refused.
            if (wantInteger ? a.vt != VT_I4 : a.vt != VT_BSTR) {
                // The index reported is the position in rgvarg, counted from the last argument, as
                // IDispatch callers expect.
                if (badArgument != nullptr) *badArgument = at;
                return DISP_E_TYPEMISMATCH;
            }
            if (i > 0) args += ",";
            args += wantInteger ? std::to_string(a.lVal) : Narrow(a.bstrVal);
        }

        const Outcome outcome = HostCall(kComponent, op->name, instance_, args);
        if (!outcome.error.empty()) {
            const HRESULT status = outcome.Status();
            if (exception != nullptr) {
                *exception = EXCEPINFO{};
                exception->bstrSource = SysAllocString(L"ElecTestControl");
                // A non-zero Status() means the script gave a bare status: the description stays
                // null and scode carries it. Otherwise the text is the description and scode is
                // E_FAIL. The caller owns and frees both strings.
                exception->bstrDescription = status != 0 ? nullptr : AllocBstr(outcome.error);
                exception->scode = status != 0 ? status : E_FAIL;
            }
            return DISP_E_EXCEPTION;
        }
        // A caller that wants no result may pass null; the operation has been carried out by then
        // all the same.
        if (result != nullptr) {
            // Sets the variant to empty without freeing old contents, so the caller must not pass
            // one that still owns something.
            VariantInit(result);
            if (op->codeResult) {
                // One operation answers VT_I4 and the other VT_I2, so that a host's coercion of
                // both is seen.
                if (op->id == 2) {
                    result->vt = VT_I4;
                    result->lVal = outcome.code;
                } else {
                    result->vt = VT_I2;
                    // Keeps the low 16 bits, so codes must lie between -32768 and 32767; 40000
                    // would arrive as -25536.
                    result->iVal = static_cast<SHORT>(outcome.code);
                }
            } else {
                result->vt = VT_BSTR;
                // Ownership of the string passes to the caller, who frees it by clearing the
                // variant.
                result->bstrVal = AllocBstr(outcome.text);
            }
        }
        return S_OK;
    }

private:
    // Private, so that outside code cannot delete the control or put it on the stack; Release is
    // the way out.
    ~ElecControl() { --liveObjects; }
    int instance_;
    std::atomic<ULONG> refs_{1};
};

HRESULT CreateControl(REFIID iid, void** out) {
    std::string error;
    const int instance = HostCreate(kComponent, error);
    // Instance 0 means the test scripted a failed creation; no object is made and the error text
    // decides the status returned.
    if (instance == 0) return CreationFailure(error, kDispatchInterface);
    auto* control = new ElecControl(instance);
    const HRESULT hr = control->QueryInterface(iid, out);
    // Gives up the creator's reference. After a successful QueryInterface the caller's remains;
    // after a refused one this was the last, so the control is destroyed and its "destroy" entry
    // written.
    control->Release();
    return hr;
}

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kControlClass)) return CLASS_E_CLASSNOTAVAILABLE;
    // Same ownership pattern as CreateControl: the factory survives the Release below only if
    // QueryInterface gave the caller a reference.
    auto* factory = new ClassFactory(CreateControl);
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

extern "C" HRESULT WINAPI DllRegisterServer() { return RegisterServer(kControlClass, L"Reader A test control"); }
extern "C" HRESULT WINAPI DllUnregisterServer() { return UnregisterServer(kControlClass); }
