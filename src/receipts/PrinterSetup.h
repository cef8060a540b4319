#pragma once
// Page setup for a printer driver: which of the driver's paper sizes a template page prints on,
// and setting it on a QPrinter so that drivers with a fixed list of sizes (many PPDs) take it.
#include <QList>
#include <QPageLayout>
#include <QPageSize>
#include <QString>
#include <QStringList>

#include "receipts/ReportTemplate.h"

class QPrinter;
class QPrinterInfo;

namespace varnelle {

struct TPaperChoice {
    QPageSize size;  // the paper as it stands in portrait
    QPageLayout::Orientation orientation = QPageLayout::Portrait;
    // Why the driver's own size differs from the page's; empty when the page's own size is used.
    QString note;
};

// The page's own size where the driver takes custom sizes (or lists none at all, as a raw queue);
// else the driver's size of the same dimensions, else the smallest of its sizes that holds the
// page, else its largest.
TPaperChoice ChoosePaper(const TReportPage& page, const QList<QPageSize>& driverSizes, bool customSizes);

// Sets the chosen paper on the printer: full page, then size, orientation and margins one at a
// time, each result checked. Returns the refusals, empty when the printer took everything. The
// choice's note and the refusals go to the daily log (a note once per printer and page size).
QStringList SetUpPrinterPage(QPrinter& printer, const QPrinterInfo& info, const TReportPage& page);

}  // namespace varnelle
