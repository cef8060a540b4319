// varnelle-reader-host.exe <a|b> <folder> [<client process id>]: runs one card reader's COM
// component for the client, in a 32-bit process of its own, serving the reader's binding over its
// standard input and output (two anonymous pipes). The main thread is the component's
// single-threaded apartment: it creates, calls and frees the component, and dispatches the
// apartment's window messages while it waits for the next request. The host ends when the client
// closes the stream, or with the client.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cards/ComBindings.h"
#include "cards/host/HostServer.h"

namespace {

using varnelle::host::HandleStream;
using varnelle::host::IByteStream;

// A crash in the component ends the host at once with the exception's code (0xC0000005), which
// the client reports; no debugger, no dialog.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Reads the requests on a thread of its own, so the apartment's thread can dispatch messages while
// it waits for them; writes the replies directly.
class ApartmentStream final : public IByteStream {
public:
    ApartmentStream(HANDLE in, HANDLE out) : in_(in), out_(in, out, true), ready_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        reader_ = std::thread([this] { Pull(); });
    }
    ~ApartmentStream() override {
        // The reader thread has seen the end of the stream whenever the host returns normally.
        if (reader_.joinable()) reader_.detach();
    }
    ApartmentStream(const ApartmentStream&) = delete;
    ApartmentStream& operator=(const ApartmentStream&) = delete;

    bool WriteAll(const char* data, size_t size) override { return out_.WriteAll(data, size); }

    bool ReadAll(char* data, size_t size) override {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (pending_.size() >= size) {
                    std::memcpy(data, pending_.data(), size);
                    pending_.erase(0, size);
                    return true;
                }
                if (ended_) return false;
            }
            if (MsgWaitForMultipleObjects(1, &ready_, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&message);
                    DispatchMessageA(&message);
                }
            }
        }
    }

private:
    void Pull() {
        char buffer[64 * 1024];
        for (;;) {
            DWORD n = 0;
            const bool got = ReadFile(in_, buffer, sizeof buffer, &n, nullptr) && n > 0;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (got) {
                    pending_.append(buffer, n);
                } else {
                    ended_ = true;
                }
            }
            SetEvent(ready_);
            if (!got) return;
        }
    }

    HANDLE in_;
    HandleStream out_;  // owns both handles
    HANDLE ready_;
    std::mutex lock_;
    std::string pending_;
    bool ended_ = false;
    std::thread reader_;
};

HANDLE Own(DWORD which) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnelle;
    const std::string reader = argc == 3 || argc == 4 ? argv[1] : "";
    if (reader != "a" && reader != "b") {
        std::fprintf(stderr, "usage: %s <a|b> <folder> [<client process id>]\n", argv[0]);
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    if (argc == 4) {
        // Never outlive the client, even when a component call hangs.
        const DWORD client = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, client);
        if (process == nullptr) return 3;
        std::thread([process] {
            WaitForSingleObject(process, INFINITE);
            TerminateProcess(GetCurrentProcess(), 1);
        }).detach();
    }
    // The stream moves off the standard handles: what a component prints goes to standard error
    // and never into the protocol.
    HANDLE in = Own(STD_INPUT_HANDLE);
    HANDLE out = Own(STD_OUTPUT_HANDLE);
    if (in == nullptr || out == nullptr) return 3;
    const int null = _open("NUL", _O_RDONLY);
    if (null >= 0) _dup2(null, 0);
    _dup2(2, 1);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));

    const bool joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    int result = 0;
    {
        ApartmentStream stream(in, out);
        result = reader == "a" ? host::ServeElec(stream, MakeElecComFactory())
                               : host::ServeYh(stream, MakeYhComFactory());
    }
    if (joined) CoUninitialize();
    return result;
}
