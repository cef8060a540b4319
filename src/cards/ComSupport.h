#pragma once
// What the two COM bindings share: owned interface pointers, BSTR texts in the local code page,
// error texts, and the single-threaded apartment of a reader's worker thread.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <utility>

#include "cards/CardWorker.h"
#include "cards/ElecBinding.h"

namespace varnelle::com {

// One reference to a COM interface, released when it goes.
template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        Reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void Reset() {
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

// A BSTR owned by this object.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& local);  // from the local code page
    ~Bstr() { SysFreeString(s_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) {
            SysFreeString(s_);
            s_ = std::exchange(other.s_, nullptr);
        }
        return *this;
    }

    BSTR get() const { return s_; }
    BSTR* put() {
        SysFreeString(s_);
        s_ = nullptr;
        return &s_;
    }
    std::string Local() const;  // to the local code page

private:
    BSTR s_ = nullptr;
};

std::string BstrToLocal(BSTR text);

// The system's message text for a status, in the local code page; a fixed text with the number
// when the system has none.
std::string SystemMessage(HRESULT status);

// Throw CardError with message, or with the system's text for status.
[[noreturn]] void Fail(const std::string& message);
[[noreturn]] void FailStatus(HRESULT status);
// For a failed call or creation: the component's description from IErrorInfo when it set one,
// else the system's text for status. Clear the thread's error information before the call.
[[noreturn]] void FailWithErrorInfo(HRESULT status);

// The worker-thread hooks for a reader: a single-threaded apartment for the thread's whole life,
// and a wait for work that dispatches the apartment's window messages.
WorkerHooks ApartmentHooks();

}  // namespace varnelle::com
