// Replacing the settings file as a whole on Windows: written beside it, flushed, then moved over
// it in one step, so that a crash leaves either the old file or the new one.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace varnelle {

namespace {

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// A file that someone is reading (opened without delete sharing, as the C runtime opens files)
// cannot be replaced until it is closed again; readers hold it only briefly, so the move is tried
// again for a while.
bool MoveOver(const std::string& from, const std::string& to) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
        if (GetTickCount() - start > 5000) return false;
        Sleep(5);
    }
}

}  // namespace

// While the file is being replaced it cannot be opened for a moment (the move holds it without
// sharing); a reader waits that out rather than taking the file for missing.
std::FILE* OpenProfileForReading(const std::string& fileName) {
    const DWORD start = GetTickCount();
    for (;;) {
        std::FILE* f = std::fopen(fileName.c_str(), "rb");
        if (f != nullptr) return f;
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return nullptr;
        if (GetTickCount() - start > 1000) return nullptr;
        Sleep(1);
    }
}

bool ReplaceFileAtomically(const std::string& fileName, std::string_view bytes) {
    // One temporary name per settings file: a file left there by a process killed mid-write is
    // removed and replaced by the next write instead of piling up; CREATE_NEW never writes through
    // anything that is already there.
    const std::string tempName = fileName + ".tmp";
    DeleteFileA(tempName.c_str());
    HANDLE file = CreateFileA(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;

    const bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
    const bool closed = CloseHandle(file) != 0;
    if (!written || !closed || !MoveOver(tempName, fileName)) {
        DeleteFileA(tempName.c_str());
        return false;
    }
    return true;
}

}  // namespace varnelle
