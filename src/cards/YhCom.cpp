// Reader B through its COM server: the running object or a new one, an event sink when the server
// offers events, and early-bound calls through MyCom_Interface's table.
#include <ole2.h>
#include <ocidl.h>
#include <oleauto.h>

#include <atomic>
#include <memory>
#include <string>

#include "cards/ComBindings.h"
#include "cards/ComSupport.h"

namespace varnelle {

// COM objects end through Release, never through delete on an interface, so interfaces have no
// virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace com {

// MyCom_Interface as its table lays it out: IDispatch's seven slots, then these five. Declared
// outside the unnamed namespace: the object behind it is the server's, so the compiler must not
// conclude from this file alone that no implementation exists.
struct MyCom_Interface : public IDispatch {
    virtual HRESULT __stdcall InitReader(BSTR arg, BSTR* result) = 0;         // 7
    virtual HRESULT __stdcall CloseReader(BSTR* result) = 0;                  // 8
    virtual HRESULT __stdcall ReadFilesText(BSTR* result) = 0;                // 9
    virtual HRESULT __stdcall ReadParameterText(BSTR* result) = 0;            // 10
    virtual HRESULT __stdcall WriteCardInfo(BSTR info, BSTR* result) = 0;     // 11

protected:
    ~MyCom_Interface() = default;
};

}  // namespace com

namespace {

using com::Bstr;
using com::Ref;

// {714B5802-67B8-4DB3-8940-D91119CF6D54}
constexpr CLSID kServerClass = {0x714B5802, 0x67B8, 0x4DB3, {0x89, 0x40, 0xD9, 0x11, 0x19, 0xCF, 0x6D, 0x54}};
// MyCom_Interface {7F6D4EC1-253D-402F-AC4B-CE307B464020}
constexpr IID kServerInterface = {0x7F6D4EC1, 0x253D, 0x402F, {0xAC, 0x4B, 0xCE, 0x30, 0x7B, 0x46, 0x40, 0x20}};
// The server's event interface {12D9BC87-F184-45AE-BF50-52F41141A08C}
constexpr IID kEventInterface = {0x12D9BC87, 0xF184, 0x45AE, {0xBF, 0x50, 0x52, 0xF4, 0x11, 0x41, 0xA0, 0x8C}};

// Takes the server's events and handles none of them.
class EventSink final : public IDispatch {
public:
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kEventInterface)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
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
    HRESULT __stdcall Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                             UINT*) override {
        if (result != nullptr) VariantInit(result);
        return S_OK;
    }

private:
    ~EventSink() = default;
    std::atomic<ULONG> refs_{1};
};

#pragma GCC diagnostic pop

class TYhCardReaderCom final : public IYhCardReader {
public:
    TYhCardReaderCom() = default;
    ~TYhCardReaderCom() override { Disconnect(); }
    TYhCardReaderCom(const TYhCardReaderCom&) = delete;
    TYhCardReaderCom& operator=(const TYhCardReaderCom&) = delete;

    std::string InitReader(const std::string& arg) override {
        com::MyCom_Interface& s = Begin();
        Bstr in(arg);
        Bstr out;
        Check(s.InitReader(in.get(), out.put()));
        return out.Local();
    }
    std::string CloseReader() override {
        com::MyCom_Interface& s = Begin();
        Bstr out;
        Check(s.CloseReader(out.put()));
        return out.Local();
    }
    std::string ReadFilesText() override {
        com::MyCom_Interface& s = Begin();
        Bstr out;
        Check(s.ReadFilesText(out.put()));
        return out.Local();
    }
    std::string ReadParameterText() override {
        com::MyCom_Interface& s = Begin();
        Bstr out;
        Check(s.ReadParameterText(out.put()));
        return out.Local();
    }
    std::string WriteCardInfo(const std::string& info) override {
        com::MyCom_Interface& s = Begin();
        Bstr in(info);
        Bstr out;
        Check(s.WriteCardInfo(in.get(), out.put()));
        return out.Local();
    }

private:
    // An error description left on this thread by an earlier call must not be taken for this one's.
    com::MyCom_Interface& Begin() {
        SetErrorInfo(0, nullptr);
        return Server();
    }

    // Connects on the first call; a failed attempt leaves nothing behind, so the next call tries
    // again from the start.
    com::MyCom_Interface& Server() {
        if (server_) return *server_.get();
        Ref<IUnknown> object;
        HRESULT hr = GetActiveObject(kServerClass, nullptr, object.put());
        if (FAILED(hr) || !object) {
            SetErrorInfo(0, nullptr);
            hr = CoCreateInstance(kServerClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  object.put_void());
            if (FAILED(hr)) com::FailWithErrorInfo(hr);
        }
        Advise(*object.get());
        hr = object->QueryInterface(kServerInterface, server_.put_void());
        if (FAILED(hr) || !server_) {
            server_.Reset();
            Disconnect();
            com::FailStatus(FAILED(hr) ? hr : E_NOINTERFACE);
        }
        return *server_.get();
    }

    // A server without connection points, or without this event interface, is accepted as is.
    void Advise(IUnknown& object) {
        Ref<IConnectionPointContainer> container;
        if (FAILED(object.QueryInterface(IID_IConnectionPointContainer, container.put_void())) || !container) return;
        Ref<IConnectionPoint> point;
        if (FAILED(container->FindConnectionPoint(kEventInterface, point.put())) || !point) return;
        auto* sink = new EventSink;
        DWORD cookie = 0;
        const HRESULT hr = point->Advise(sink, &cookie);
        sink->Release();
        if (FAILED(hr)) return;
        point_ = std::move(point);
        cookie_ = cookie;
    }

    void Disconnect() {
        if (point_) point_->Unadvise(cookie_);
        point_.Reset();
        cookie_ = 0;
        server_.Reset();
    }

    // The server's own description when it set one for this call, else the system's text.
    static void Check(HRESULT hr) {
        if (FAILED(hr)) com::FailWithErrorInfo(hr);
    }

    Ref<com::MyCom_Interface> server_;
    Ref<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace

YhFactory MakeYhComFactory() {
    return [] { return std::unique_ptr<IYhCardReader>(std::make_unique<TYhCardReaderCom>()); };
}

}  // namespace varnelle
