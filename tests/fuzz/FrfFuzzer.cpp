// The older-format template reader on arbitrary bytes: it either refuses with TFrfError or gives
// a report whose every text is UTF-8 and whose objects lie on pages it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frf/FrfReader.h"
#include "support/CodePage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    varnelle::frf::TReport report;
    try {
        report = varnelle::frf::Read(bytes);
    } catch (const varnelle::frf::TFrfError&) {
        return 0;
    }
    if (report.pages.empty()) std::abort();
    for (const auto& page : report.pages)
        for (const auto& view : page.objects) {
            if (view.page < 0 || static_cast<size_t>(view.page) >= report.pages.size()) std::abort();
            for (const auto& line : view.memo)
                if (!varnelle::IsWellFormedUtf8(line)) std::abort();
        }
    return 0;
}
