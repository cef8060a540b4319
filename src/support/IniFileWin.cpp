// Replacing the settings file as a whole on Windows: written beside it, flushed, then moved over
// it in one step, so that a crash leaves either the old file or the new one.
#include <windows.h>

#include <atomic>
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

}  // namespace

bool ReplaceFileAtomically(const std::string& fileName, std::string_view bytes) {
    static std::atomic<unsigned> sequence{0};
    std::string tempName;
    HANDLE file = INVALID_HANDLE_VALUE;
    // A name of its own per attempt: CREATE_NEW never writes through a file that is already there.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        tempName = fileName + "." + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(sequence++) + ".tmp";
        file = CreateFileA(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;

    const bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
    const bool closed = CloseHandle(file) != 0;
    if (!written || !closed ||
        !MoveFileExA(tempName.c_str(), fileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(tempName.c_str());
        return false;
    }
    return true;
}

}  // namespace varnelle
