#include "receipts/Report.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProgressDialog>

#include <memory>

#include "receipts/PrinterSetup.h"
#include "support/Clock.h"
#include "support/CodePage.h"

namespace varnelle {

namespace {

// Text is laid out in hundredths of a millimetre, so that font metrics are taken at a large
// size and the layout is the same on the screen, in a preview and on the printer.
constexpr double kTextUnitsPerMm = 100;

Qt::Alignment AlignmentOf(const TReportObject& o) {
    Qt::Alignment a;
    switch (o.hAlign) {
        case THAlign::Left: a |= Qt::AlignLeft; break;
        case THAlign::Center: a |= Qt::AlignHCenter; break;
        case THAlign::Right: a |= Qt::AlignRight; break;
    }
    switch (o.vAlign) {
        case TVAlign::Top: a |= Qt::AlignTop; break;
        case TVAlign::Center: a |= Qt::AlignVCenter; break;
        case TVAlign::Bottom: a |= Qt::AlignBottom; break;
    }
    return a;
}

// Qt draws bold for a family without a bold face (the default one has none) on a printer, but
// on an image or a window it fills the regular outlines: there the text has to be made bold.
bool NeedsDrawnBold(const QPainter& painter, const QFont& font) {
    if (!font.bold() || !painter.device()) return false;
    if (painter.device()->devType() == QInternal::Printer) return false;
    const QString family = QFontInfo(font).family();
    for (const QString& style : QFontDatabase::styles(family))
        if (QFontDatabase::weight(family, style) >= QFont::DemiBold) return false;
    return true;
}

QPen PenOf(const TReportObject& o) {
    QPen pen(Qt::black);
    pen.setWidthF(o.lineWidth);
    pen.setCosmetic(false);
    return pen;
}

// A modal progress window that appears only once the work has taken longer than the delay,
// so a quick receipt never flashes one. While it is up, the window thread keeps dispatching.
class TProgress {
public:
    TProgress(QWidget* parent, int delayMs, QString label, int maximum)
        : parent_(parent), delayMs_(delayMs), label_(std::move(label)), maximum_(maximum) {
        clock_.start();
    }
    // True when the operator has cancelled.
    bool Step(int value) {
        if (!dialog_) {
            if (clock_.elapsed() < delayMs_ || !qobject_cast<QApplication*>(QCoreApplication::instance()))
                return false;
            dialog_ = std::make_unique<QProgressDialog>(label_, QStringLiteral("取消"), 0, maximum_, parent_);
            dialog_->setWindowTitle(QStringLiteral("请稍候"));
            dialog_->setWindowModality(Qt::ApplicationModal);
            dialog_->setMinimumDuration(0);
            dialog_->setAutoClose(false);
            dialog_->setAutoReset(false);
            dialog_->show();
        }
        dialog_->setValue(value);
        QCoreApplication::processEvents();
        return dialog_->wasCanceled();
    }

private:
    QWidget* parent_;
    int delayMs_;
    QString label_;
    int maximum_;
    QElapsedTimer clock_;
    std::unique_ptr<QProgressDialog> dialog_;
};

// "1", "1,3-4": page numbers from 1, those beyond the report left out.
std::vector<size_t> ParsePageList(const QString& list, size_t pageCount) {
    std::vector<size_t> pages;
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.trimmed().split(QLatin1Char('-'));
        bool ok1 = false, ok2 = false;
        const int from = range.value(0).trimmed().toInt(&ok1);
        const int to = range.size() == 2 ? range.value(1).trimmed().toInt(&ok2) : from;
        if (!ok1 || (range.size() == 2 && !ok2) || range.size() > 2 || from < 1 || to < from)
            throw TReportError(QStringLiteral("页码范围 \"%1\" 无效").arg(list).toStdString());
        for (int p = from; p <= to && static_cast<size_t>(p) <= pageCount; ++p)
            pages.push_back(static_cast<size_t>(p - 1));
    }
    return pages;
}

}  // namespace

void RenderObject(QPainter& painter, const TReportObject& o) {
    const QRectF rect(o.x, o.y, o.width, o.height);
    switch (o.kind) {
        case TObjectKind::Text: {
            if (o.frame && o.lineWidth > 0) {
                painter.setPen(PenOf(o));
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(rect.normalized());
            }
            painter.save();
            painter.scale(1 / kTextUnitsPerMm, 1 / kTextUnitsPerMm);
            QFont font(o.fontFamily);
            font.setPixelSize(qMax(1, qRound(o.fontSize * 25.4 / 72 * kTextUnitsPerMm)));
            font.setBold(o.bold);
            font.setItalic(o.italic);
            font.setHintingPreference(QFont::PreferNoHinting);
            painter.setFont(font);
            painter.setPen(Qt::black);
            const QRectF textRect(rect.normalized().topLeft() * kTextUnitsPerMm,
                                  rect.normalized().size() * kTextUnitsPerMm);
            int flags = static_cast<int>(AlignmentOf(o));
            if (o.wordWrap) flags |= Qt::TextWordWrap;
            painter.drawText(textRect, flags, o.text);
            if (NeedsDrawnBold(painter, font))  // struck again a little to the right
                painter.drawText(textRect.translated(font.pixelSize() / 24.0, 0), flags, o.text);
            painter.restore();
            break;
        }
        case TObjectKind::Line:
            if (o.lineWidth <= 0) break;
            painter.setPen(PenOf(o));
            painter.drawLine(QPointF(o.x, o.y), QPointF(o.x + o.width, o.y + o.height));
            break;
        case TObjectKind::Rect:
            if (o.lineWidth <= 0) break;
            painter.setPen(PenOf(o));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(rect.normalized());
            break;
        case TObjectKind::Picture: {
            QImage image;
            if (o.png.isEmpty() || !image.loadFromData(o.png)) break;
            // Keeps the picture's proportions, centred in its box.
            QSizeF size = image.size().toSizeF().scaled(rect.normalized().size(), Qt::KeepAspectRatio);
            QRectF target(QPointF(), size);
            target.moveCenter(rect.normalized().center());
            painter.drawImage(target, image);
            break;
        }
    }
}

void RenderPage(QPainter& painter, const TPreparedPage& page) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(page.layout.marginLeft, page.layout.marginTop);
    for (const TPreparedItem& item : page.items) RenderObject(painter, item.object);
    painter.restore();
}

TReport::TReport() = default;

bool TReport::LoadFromFile(const std::string& path) {
    QByteArray bytes;
    if (!ReadTemplateFile(path, bytes)) return false;
    FileName = QString::fromStdString(LocalToUtf8(path));
    prepared_.clear();
    try {
        Template = ParseTemplate(bytes);
    } catch (const TReportError& e) {
        Template = TReportTemplate::Blank();
        throw TReportError(QStringLiteral("模板文件 %1 无法读取：%2")
                               .arg(FileName, QString::fromStdString(e.what()))
                               .toStdString());
    }
    SelectPrinter();
    return true;
}

void TReport::SaveToFile(const std::string& path) {
    WriteTemplateFile(path, SerializeTemplate(Template));
    FileName = QString::fromStdString(LocalToUtf8(path));
}

QString TReport::ResolveVariable(const QString& name) {
    std::optional<std::string> value;
    if (OnGetValue) OnGetValue(name.toStdString(), value);
    if (value) return QString::fromStdString(*value);
    if (auto it = Template.variables.find(name); it != Template.variables.end()) return it->second;
    const LocalDateTime now = Now();
    const std::string stamp = FormatDateTime(now);
    if (name == u"Date") return QString::fromStdString(stamp.substr(0, 10));
    if (name == u"Time") return QString::fromStdString(stamp.substr(11));
    return {};
}

QString TReport::FillPlaceholders(const QString& text) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char(']'), open + 1);
        const qsizetype nested = text.indexOf(QLatin1Char('['), open + 1);
        if (close < 0) break;
        if (nested >= 0 && nested < close) {  // "[[Name]": the first bracket is plain text
            out += text.mid(i, nested - i);
            i = nested;
            continue;
        }
        out += text.mid(i, open - i);
        out += ResolveVariable(text.mid(open + 1, close - open - 1));
        i = close + 1;
    }
    out += text.mid(i);
    return out;
}

bool TReport::PrepareReport() {
    prepared_.clear();
    SelectPrinter();
    int total = 0;
    for (const TReportPage& p : Template.pages) total += static_cast<int>(p.objects.size());
    TProgress progress(ProgressParent, ProgressDelayMs, QStringLiteral("正在准备报表…"), total);
    std::vector<TPreparedPage> pages;
    int done = 0;
    for (size_t pi = 0; pi < Template.pages.size(); ++pi) {
        TPreparedPage page;
        page.layout = Template.pages[pi];
        page.layout.objects.clear();
        for (size_t k = 0; k < Template.pages[pi].objects.size(); ++k) {
            TReportObject& object = Template.pages[pi].objects[k];
            // The owner may hide any object here, the one at hand included.
            if (OnBeforePrint) OnBeforePrint(*this, object);
            if (object.visible) {
                TPreparedItem item{object};
                if (object.kind == TObjectKind::Text) item.object.text = FillPlaceholders(object.text);
                page.items.push_back(std::move(item));
            }
            if (progress.Step(++done)) return false;
        }
        pages.push_back(std::move(page));
    }
    prepared_ = std::move(pages);
    return true;
}

bool TReport::PrintPreparedReport(const QString& pageList, int copies, bool collate) {
    if (prepared_.empty()) throw TReportError("报表没有可打印的页面");
    const std::vector<size_t> pages = ParsePageList(pageList, prepared_.size());
    if (pages.empty())
        throw TReportError(QStringLiteral("报表中没有第 %1 页").arg(pageList).toStdString());
    if (printer_.isEmpty()) SelectPrinter();
    if (printer_.isEmpty()) {
        throw TReportError(QPrinterInfo::availablePrinterNames().isEmpty()
                               ? "没有安装打印机"
                               : "没有选定打印机，系统也未设置默认打印机");
    }
    const QPrinterInfo info = QPrinterInfo::printerInfo(printer_);
    if (info.isNull()) throw TReportError(QStringLiteral("打印机 %1 未安装").arg(printer_).toStdString());

    QPrinter printer(info, QPrinter::HighResolution);
    printer.setDocName(FileName.isEmpty() ? QStringLiteral("report") : FileName.section(QLatin1Char('/'), -1));
    printer.setCopyCount(1);
    printer.setCollateCopies(collate);
    SetUpPrinterPage(printer, info, prepared_[pages.front()].layout);

    // With collate on, copies are made by printing the pages again.
    const int rounds = collate ? qMax(1, copies) : 1;
    if (!collate) printer.setCopyCount(qMax(1, copies));
    TProgress progress(ProgressParent, ProgressDelayMs, QStringLiteral("正在打印…"),
                       rounds * static_cast<int>(pages.size()));
    // The printer begins only once the first page is due, so a Cancel before it sends nothing;
    // once it has begun, not every print system can take a job back (CUPS through Qt cannot).
    QPainter painter;
    int done = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t index : pages) {
            if (progress.Step(done)) {
                if (painter.isActive()) {
                    printer.abort();
                    painter.end();
                }
                return false;
            }
            if (done == 0) {
                if (!painter.begin(&printer))
                    throw TReportError(QStringLiteral("无法在打印机 %1 上开始打印").arg(printer_).toStdString());
            } else {
                SetUpPrinterPage(printer, info, prepared_[index].layout);
                printer.newPage();
            }
            painter.save();
            painter.scale(painter.device()->logicalDpiX() / 25.4, painter.device()->logicalDpiY() / 25.4);
            RenderPage(painter, prepared_[index]);
            painter.restore();
            ++done;
        }
    }
    if (!painter.end() || printer.printerState() == QPrinter::Error)
        throw TReportError(QStringLiteral("打印机 %1 打印失败").arg(printer_).toStdString());
    return true;
}

TReportObject* TReport::FindObject(const QString& name) {
    for (TReportPage& page : Template.pages)
        for (TReportObject& object : page.objects)
            if (object.name.compare(name, Qt::CaseInsensitive) == 0) return &object;
    return nullptr;
}

void TReport::SelectPrinter() {
    const QStringList installed = QPrinterInfo::availablePrinterNames();
    if (!Template.useDefaultPrinter && installed.contains(Template.printerName)) {
        printer_ = Template.printerName;
    } else if (printer_.isEmpty() || !installed.contains(printer_)) {
        // At first, and when the one selected has gone, the system's default.
        printer_ = QPrinterInfo::defaultPrinterName();
    }
}

}  // namespace varnelle
