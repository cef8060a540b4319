// Reader A through its ActiveX control: created by CLSID, set up as a new control at the first
// call, and called late-bound through IDispatch::Invoke by DISPID.
#include <ole2.h>
#include <olectl.h>
#include <ocidl.h>

#include <array>
#include <memory>
#include <string>

#include "cards/ComBindings.h"
#include "cards/ComSupport.h"

namespace varnelle {

namespace {

using com::Bstr;
using com::Ref;

// {8EAC0D85-EE99-49C3-A545-3F636213D367}
constexpr CLSID kControlClass = {0x8EAC0D85, 0xEE99, 0x49C3, {0xA5, 0x45, 0x3F, 0x63, 0x62, 0x13, 0xD3, 0x67}};
// _DElecActiveX {D85A9544-FE13-4E4D-9757-61FC2278A2E6}
constexpr IID kDispatchInterface = {0xD85A9544, 0xFE13, 0x4E4D, {0x97, 0x57, 0x61, 0xFC, 0x22, 0x78, 0xA2, 0xE6}};

constexpr DISPID kOpenReader = 2;
constexpr std::array<DISPID, 7> kReadFileText = {3, 4, 5, 6, 7, 8, 9};
// The ids skip 12, so index 3 means DISPID 13; hence a table instead of arithmetic.
constexpr std::array<DISPID, 3> kReadParamText = {10, 11, 13};
constexpr DISPID kWriteCard = 15;

// A VARIANT cleared when it goes.
struct Variant {
    VARIANT v;
    // Starts as VT_EMPTY, so clearing it is valid even when no call has filled it.
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// The exception information a control may fill in; its texts freed when it goes.
struct ExceptionInfo {
    // Zeroed, so the texts a control leaves unset are null, which SysFreeString ignores.
    EXCEPINFO e{};
    ~ExceptionInfo() {
        SysFreeString(e.bstrSource);
        SysFreeString(e.bstrDescription);
        SysFreeString(e.bstrHelpFile);
    }
};

// One instance of the control, to be created, called and freed on the same worker thread. Each
// operation packs its arguments, goes through Call and converts the VARIANT that comes back.
class TElecActiveXCom final : public IElecActiveX {
public:
    TElecActiveXCom() {
        // Drops error information left by earlier calls, which FailWithErrorInfo would otherwise
        // report as the reason for this failure.
        SetErrorInfo(0, nullptr);
        const HRESULT hr = CoCreateInstance(kControlClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                            IID_IOleObject, object_.put_void());
        if (FAILED(hr)) com::FailWithErrorInfo(hr);
        // If this throws, the destructor body does not run: Ref releases the object, but Close is
        // not called.
        Require(object_->QueryInterface(IID_IPersistStreamInit, persist_.put_void()));
    }

    ~TElecActiveXCom() override {
        // Closed without saving and detached from its (absent) site; no operation is called.
        if (object_) {
            // Runs before the members are destroyed, so the references are still held while the
            // control closes.
            object_->Close(OLECLOSE_NOSAVE);
            object_->SetClientSite(nullptr);
        }
    }

    TElecActiveXCom(const TElecActiveXCom&) = delete;
    TElecActiveXCom& operator=(const TElecActiveXCom&) = delete;

    int16_t OpenReader(int32_t arg) override {
        std::array<VARIANT, 1> args{};
        args[0].vt = VT_I4;
        args[0].lVal = arg;
        return ToShort(Call(kOpenReader, args.data(), static_cast<UINT>(args.size())));
    }

    std::string ReadFileText(int index) override {
        // Index 1 reads DISPID 3 and index 7 reads DISPID 9. Outside 1 to 7, at throws
        // std::out_of_range before the control is called.
        return ToText(Call(kReadFileText.at(static_cast<size_t>(index - 1)), nullptr, 0));
    }

    std::string ReadParamText(int index) override {
        return ToText(Call(kReadParamText.at(static_cast<size_t>(index - 1)), nullptr, 0));
    }

    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) override {
        // Owns the strings for the whole call. The VARIANTs below only borrow them and are not
        // cleared, as that would free each string twice.
        std::array<Bstr, 14> texts;
        for (size_t i = 0; i < fields.size(); ++i) texts[i] = Bstr(fields[i]);
        // Invoke takes positional arguments last first.
        std::array<VARIANT, 15> args{};
        for (size_t i = 0; i < fields.size(); ++i) {
            // Field 0 goes to args[14] and field 13 to args[1], which leaves args[0] for the final
            // argument.
            VARIANT& a = args[fields.size() - i];
            a.vt = VT_BSTR;
            a.bstrVal = texts[i].get();
        }
        args[0].vt = VT_I4;
        args[0].lVal = last;
        return ToShort(Call(kWriteCard, args.data(), static_cast<UINT>(args.size())));
    }

private:
    static void Require(HRESULT hr) {
        if (FAILED(hr)) com::FailStatus(hr);
    }

    // The set-up a host completes at the first call: a new control (no saved state), its control
    // and dispatch interfaces, and the control's own dispatch interface that every call goes to.
    IDispatch& Dispatch() {
        // dispatch_ is set only after every step has succeeded, so a failed set-up is tried again
        // at the next call.
        if (dispatch_) return *dispatch_.get();
        // Remembered separately, so a retry after a failed QueryInterface does not initialise the
        // control a second time.
        if (!initialised_) {
            Require(persist_->InitNew());
            initialised_ = true;
        }
        Ref<IOleControl> control;
        // This interface and the plain IDispatch only have to exist: both are released on return,
        // and a control lacking either is refused.
        Require(object_->QueryInterface(IID_IOleControl, control.put_void()));
        Ref<IDispatch> plain;
        Require(object_->QueryInterface(IID_IDispatch, plain.put_void()));
        Ref<IDispatch> own;
        Require(object_->QueryInterface(kDispatchInterface, own.put_void()));
        dispatch_ = std::move(own);
        return *dispatch_.get();
    }

    std::unique_ptr<Variant> Call(DISPID id, VARIANT* args, UINT count) {
        IDispatch& target = Dispatch();
        // All arguments are positional, so there are no named ones.
        DISPPARAMS params{args, nullptr, count, 0};
        auto result = std::make_unique<Variant>();
        ExceptionInfo info;
        UINT badArgument = 0;
        const HRESULT hr = target.Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                         &result->v, &info.e, &badArgument);
        if (hr == DISP_E_EXCEPTION) {
            // A control may put off filling in its error texts until asked, so this comes before
            // the description is read.
            if (info.e.pfnDeferredFillIn != nullptr) info.e.pfnDeferredFillIn(&info.e);
            if (info.e.bstrDescription != nullptr && SysStringLen(info.e.bstrDescription) > 0) {
                com::Fail(com::BstrToLocal(info.e.bstrDescription));
            }
            // scode is used only if it is itself a failure; otherwise the general exception status
            // supplies the text.
            com::FailStatus(FAILED(info.e.scode) ? info.e.scode : hr);
        }
        Require(hr);
        return result;
    }

    static int16_t ToShort(const std::unique_ptr<Variant>& value) {
        Variant converted;
        // Converts whatever type the control returned. A 32-bit 70000 does not fit 16 bits, so it
        // raises CardError instead of being cut short.
        Require(VariantChangeType(&converted.v, &value->v, 0, VT_I2));
        return converted.v.iVal;
    }

    static std::string ToText(const std::unique_ptr<Variant>& value) {
        Variant converted;
        // A numeric result is accepted too: 12 becomes "12". The converted BSTR is freed with its
        // Variant after the copy is made.
        Require(VariantChangeType(&converted.v, &value->v, 0, VT_BSTR));
        return com::BstrToLocal(converted.v.bstrVal);
    }

    Ref<IOleObject> object_;
    Ref<IPersistStreamInit> persist_;
    Ref<IDispatch> dispatch_;
    bool initialised_ = false;
};

}  // namespace

ElecFactory MakeElecComFactory() {
    // The control is created on the thread that calls the factory, so that call belongs on the
    // reader's worker.
    return [] { return std::unique_ptr<IElecActiveX>(std::make_unique<TElecActiveXCom>()); };
}

}  // namespace varnelle
