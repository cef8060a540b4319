#pragma once
// Where the real older-format report files are: shared/frf-samples beside the checkout (CI),
// or beside the folder of worktrees, or FRF_SAMPLES_DIR.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnelle::frf::testing {

inline std::filesystem::path SamplesDir() {
    if (const char* env = std::getenv("FRF_SAMPLES_DIR")) return env;
    const std::filesystem::path source(VARNELLE_SOURCE_DIR);
    for (const std::filesystem::path& dir :
         {source.parent_path() / "shared" / "frf-samples", source.parent_path().parent_path() / "shared" / "frf-samples"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) return dir;
    }
    return {};
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace varnelle::frf::testing
