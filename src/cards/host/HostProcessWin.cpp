// Reader hosts as child processes (Windows): the host's standard input and output are two
// anonymous pipes, and only their child ends (and standard error) are inherited by it.
#include <windows.h>
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage

#include <cstdio>
#include <mutex>
#include <vector>

#include "cards/host/HostBinding.h"
#include "support/ExeDir.h"

namespace varnelle::host {

namespace {

// How long a host gets to free its instance and exit once its stream is closed, and to be gone
// once its stream has failed, before it is ended.
constexpr DWORD kExitBoundMs = 1000;
// The exit code of a host the client ended.
constexpr DWORD kKilledCode = 0xC000013A;

// Exit codes from an exception (0xC0000005) read best in hexadecimal.
std::string Describe(DWORD code) {
    if (code == kKilledCode) return "ended by the client";
    if (code < 0x10000) return "exit code " + std::to_string(code);
    char text[32];
    std::snprintf(text, sizeof text, "exit code 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

std::string SystemError(DWORD error) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// One argument as the C runtime parses it back: quoted, backslashes before a quote doubled.
std::string Quote(const std::string& arg) {
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

class HostProcess final : public IHostProcess {
public:
    HostProcess(HANDLE process, HANDLE read, HANDLE write) : process_(process), stream_(read, write, true) {}
    ~HostProcess() override {
        stream_.ShutdownWrite();
        Wait(kExitBoundMs);
        CloseHandle(process_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    IByteStream& Stream() override { return stream_; }

    // The process handle stays open until this object goes, so the call is always safe.
    void Kill() override { TerminateProcess(process_, kKilledCode); }

    std::string Ended() override { return Describe(Wait(kExitBoundMs)); }

private:
    DWORD Wait(DWORD bound) {
        if (WaitForSingleObject(process_, bound) != WAIT_OBJECT_0) {
            TerminateProcess(process_, kKilledCode);
            WaitForSingleObject(process_, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    HANDLE process_;
    HandleStream stream_;
};

// Handles made inheritable for one child exist only while that child is created, so a host
// started at the same time by the other reader never inherits them.
std::mutex& SpawnLock() {
    static std::mutex lock;
    return lock;
}

HANDLE Inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

}  // namespace

std::unique_ptr<IHostProcess> StartHostProcess(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& readerName) {
    const auto fail = [&](DWORD error) -> std::unique_ptr<IHostProcess> {
        throw CardError(readerName + ": the reader host " + program + " cannot be started (" + SystemError(error) +
                        ")");
    };
    HANDLE toHostRead = nullptr, toHostWrite = nullptr, fromHostRead = nullptr, fromHostWrite = nullptr;
    if (!CreatePipe(&toHostRead, &toHostWrite, nullptr, 0)) return fail(GetLastError());
    if (!CreatePipe(&fromHostRead, &fromHostWrite, nullptr, 0)) {
        const DWORD error = GetLastError();
        CloseHandle(toHostRead);
        CloseHandle(toHostWrite);
        return fail(error);
    }
    std::string commandLine = Quote(program);
    for (const std::string& a : args) commandLine += " " + Quote(a);

    PROCESS_INFORMATION info{};
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(SpawnLock());
        HANDLE childIn = Inheritable(toHostRead);
        HANDLE childOut = Inheritable(fromHostWrite);
        HANDLE childErr = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
        std::vector<HANDLE> inherited;
        for (HANDLE h : {childIn, childOut, childErr}) {
            if (h != nullptr) inherited.push_back(h);
        }
        // Only these handles reach the host (the client's listening socket above all stays here).
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        const bool listed = size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                      inherited.data(), inherited.size() * sizeof(HANDLE),
                                                      nullptr, nullptr);
        STARTUPINFOEXA startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = childIn;
        startup.StartupInfo.hStdOutput = childOut;
        startup.StartupInfo.hStdError = childErr;
        DWORD flags = CREATE_NO_WINDOW;
        if (listed) {
            startup.lpAttributeList = attributes;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
        const bool started = childIn != nullptr && childOut != nullptr &&
                             CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                            nullptr, nullptr, &startup.StartupInfo, &info);
        error = started ? 0 : (childIn == nullptr || childOut == nullptr ? ERROR_INVALID_HANDLE : GetLastError());
        if (listed) DeleteProcThreadAttributeList(attributes);
        for (HANDLE h : inherited) CloseHandle(h);
    }
    CloseHandle(toHostRead);
    CloseHandle(fromHostWrite);
    if (error != 0) {
        CloseHandle(toHostWrite);
        CloseHandle(fromHostRead);
        return fail(error);
    }
    CloseHandle(info.hThread);
    return std::make_unique<HostProcess>(info.hProcess, fromHostRead, toHostWrite);
}

HostLauncher ReaderHostLauncher(char reader) {
    const std::string name = std::string("reader ") + static_cast<char>(reader - 'a' + 'A');
    return [reader, name]() {
        const std::string dir = ExecutableDirectory();
        // The client's process id: the host ends when the client does, even under a hung call.
        return StartHostProcess(dir + "varnelle-reader-host.exe",
                                {std::string(1, reader), dir, std::to_string(GetCurrentProcessId())}, name);
    };
}

}  // namespace varnelle::host
