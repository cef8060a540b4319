// The receipt template loader on arbitrary file bytes (our format, or the older engine's
// converted): it either refuses with TReportError or gives a template that saves and loads back
// equal to itself.
#include <cstdint>
#include <cstdlib>

#include "receipts/OlderFormat.h"
#include "receipts/ReportTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    varnelle::TReportTemplate loaded;
    try {
        loaded = varnelle::IsOlderFormatTemplate(bytes) ? varnelle::ConvertOlderFormat(bytes, QString())
                                                        : varnelle::ParseTemplate(bytes);
    } catch (const varnelle::TReportError&) {
        return 0;
    }
    varnelle::TReportTemplate again;
    try {
        again = varnelle::ParseTemplate(varnelle::SerializeTemplate(loaded));
    } catch (const varnelle::TReportError&) {
        std::abort();  // a template we wrote ourselves must load
    }
    if (!(again == loaded)) std::abort();
    return 0;
}
