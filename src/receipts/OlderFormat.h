#pragma once
// Templates of the older band-report engine's binary files, converted into our model: the
// engine's layout of one receipt (one record, page 1) becomes positioned objects.
#include <QByteArray>
#include <QString>

#include "receipts/ReportTemplate.h"

namespace varnelle {

// True when the bytes are a file of the older engine (its version byte first).
bool IsOlderFormatTemplate(const QByteArray& bytes);

// Reads and converts such a file; fileName names it in the log. Throws TReportError for a file
// that cannot be read.
TReportTemplate ConvertOlderFormat(const QByteArray& bytes, const QString& fileName);

}  // namespace varnelle
