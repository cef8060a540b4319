// Windows: one card read through reader A's COM binding (OpenReader, ReadFileText1-7,
// ReadParamText1-3) with the test control, which answers at once when no test scripts it: in this
// process (32-bit builds) and through the 32-bit reader host, interleaved in the same run. The
// difference of the medians is what the host adds to a card read.
//
// usage (after the Windows suite registered the test components in the build's prefix):
//   WINEPREFIX=build/win32/wineprefix wine build/win32/bin/bench_com_host_round_trip.exe [reads]
//   WINEPREFIX=build/win64/wineprefix /usr/lib/wine/wine64 build/win64/bin/bench_com_host_round_trip.exe [reads]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cards/ComBindings.h"
#include "cards/host/HostBinding.h"

namespace {

double ReadOnce(varnelle::IElecActiveX& control) {
    const auto start = std::chrono::steady_clock::now();
    control.OpenReader(0);
    for (int i = 1; i <= 7; ++i) control.ReadFileText(i);
    for (int i = 1; i <= 3; ++i) control.ReadParamText(i);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnelle;
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    std::vector<std::pair<std::string, std::unique_ptr<IElecActiveX>>> bindings;
    try {
#ifndef _WIN64
        bindings.emplace_back("in-process", MakeElecComFactory()());
#endif
        bindings.emplace_back("reader host", host::MakeElecHostFactory(host::ReaderHostLauncher('a'))());
    } catch (const CardError& e) {
        std::fprintf(stderr, "cannot create the control: %s\n", e.what());
        return 1;
    }
    std::vector<std::vector<double>> times(bindings.size());
    for (int i = 0; i < reads + 100; ++i) {
        for (size_t b = 0; b < bindings.size(); ++b) {
            const double t = ReadOnce(*bindings[b].second);
            if (i >= 100) times[b].push_back(t);  // the first reads warm up
        }
    }
    std::printf("%s build, %d card reads each (OpenReader + 10 texts), median:\n",
                sizeof(void*) == 8 ? "64-bit" : "32-bit", reads);
    for (size_t b = 0; b < bindings.size(); ++b) {
        std::printf("  %-12s %8.1f us\n", bindings[b].first.c_str(), Median(times[b]));
    }
    if (bindings.size() == 2) {
        std::printf("  the host adds %.1f us to a card read\n", Median(times[1]) - Median(times[0]));
    }
    bindings.clear();
    CoUninitialize();
    return 0;
}
