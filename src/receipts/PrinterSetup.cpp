#include "receipts/PrinterSetup.h"

#include <QPrinter>
#include <QPrinterInfo>

#include <algorithm>
#include <set>
#include <utility>

#include "support/CodePage.h"
#include "support/Log.h"

namespace varnelle {

namespace {

// Paper sizes in drivers are given in points: a millimetre of rounding is the same paper.
constexpr double kSameSizeMm = 1.0;

QSizeF PortraitMm(const QPageSize& size) {
    const QSizeF s = size.size(QPageSize::Millimeter);
    return {std::min(s.width(), s.height()), std::max(s.width(), s.height())};
}

QString Describe(const QSizeF& mm) {
    return QStringLiteral("%1×%2 毫米").arg(mm.width(), 0, 'f', 1).arg(mm.height(), 0, 'f', 1);
}

QString Describe(const QPageSize& size) {
    return QStringLiteral("%1 (%2)").arg(size.name(), Describe(PortraitMm(size)));
}

void LogSetup(const QString& text) { WriteLog(" PrinterSetup - " + Utf8ToLocal(text.toStdString())); }

}  // namespace

TPaperChoice ChoosePaper(const TReportPage& page, const QList<QPageSize>& driverSizes, bool customSizes) {
    const QSizeF want(std::min(page.width, page.height), std::max(page.width, page.height));
    TPaperChoice choice;
    choice.orientation =
        page.PaperWidth() > page.PaperHeight() ? QPageLayout::Landscape : QPageLayout::Portrait;
    choice.size = QPageSize(want, QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
    if (customSizes || driverSizes.isEmpty()) return choice;

    const QPageSize* same = nullptr;
    const QPageSize* smallest = nullptr;
    const QPageSize* largest = nullptr;
    auto area = [](const QSizeF& s) { return s.width() * s.height(); };
    for (const QPageSize& size : driverSizes) {
        if (!size.isValid()) continue;
        const QSizeF have = PortraitMm(size);
        // A driver lists borderless twins ("A5.Fullbleed") after the plain size: the first wins.
        if (!same && std::abs(have.width() - want.width()) <= kSameSizeMm &&
            std::abs(have.height() - want.height()) <= kSameSizeMm)
            same = &size;
        if (have.width() + kSameSizeMm >= want.width() && have.height() + kSameSizeMm >= want.height() &&
            (!smallest || area(have) < area(PortraitMm(*smallest))))
            smallest = &size;
        if (!largest || area(have) > area(PortraitMm(*largest))) largest = &size;
    }
    if (same) {
        choice.size = *same;
        return choice;
    }
    if (smallest) {
        choice.size = *smallest;
        choice.note = QStringLiteral("没有 %1的纸张，改用能容下它的最小纸张 %2")
                          .arg(Describe(want), Describe(*smallest));
    } else if (largest) {
        choice.size = *largest;
        choice.note =
            QStringLiteral("没有能容下 %1的纸张，改用最大的纸张 %2").arg(Describe(want), Describe(*largest));
    }
    return choice;
}

QStringList SetUpPrinterPage(QPrinter& printer, const QPrinterInfo& info, const TReportPage& page) {
    const TPaperChoice choice = ChoosePaper(page, info.supportedPageSizes(), info.supportsCustomPageSizes());
    const QString name = info.printerName();
    if (!choice.note.isEmpty()) {
        // Every receipt makes the same choice: the log says it once per printer and page size.
        static std::set<std::pair<QString, QString>> told;
        const QString key = Describe(QSizeF(page.width, page.height));
        if (told.insert({name, key}).second) LogSetup(QStringLiteral("打印机 %1 %2").arg(name, choice.note));
    }

    // The whole layout in one call is refused by drivers with fixed sizes; one by one they take it.
    QStringList refused;
    printer.setFullPage(true);
    if (!printer.setPageSize(choice.size)) refused << QStringLiteral("纸张 %1").arg(Describe(choice.size));
    if (!printer.setPageOrientation(choice.orientation))
        refused << (choice.orientation == QPageLayout::Landscape ? QStringLiteral("横向")
                                                                 : QStringLiteral("纵向"));
    // The template's margins are drawn by the report itself; the paper's own are none.
    if (!printer.setPageMargins(QMarginsF(), QPageLayout::Millimeter)) refused << QStringLiteral("页边距 0");
    if (!refused.isEmpty())
        LogSetup(QStringLiteral("打印机 %1 不接受%2").arg(name, refused.join(QStringLiteral("、"))));
    return refused;
}

}  // namespace varnelle
