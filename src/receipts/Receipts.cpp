#include "receipts/Receipts.h"

#include <QMessageBox>
#include <QWidget>

#include "receipts/Designer.h"
#include "receipts/ReceiptVariables.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/Log.h"

namespace varnelle {

namespace {

void WireEvents(TReport& report, TReceipts& owner) {
    report.OnGetValue = [&owner](const std::string& name, std::optional<std::string>& value) {
        owner.frQTJFGetValue(name, value);
    };
    report.OnBeforePrint = [&owner](TReport& r, TReportObject& object) { owner.frQTJFBeforePrint(r, object); };
}

}  // namespace

TReceipts::TReceipts(QWidget* mainWindow) : mainWindow_(mainWindow) {
    tmrPrint.setInterval(10);
    tmrPrint.setSingleShot(true);
    connect(&tmrPrint, &QTimer::timeout, this, &TReceipts::tmrPrintTimer);
    frQTJF.ProgressParent = mainWindow;
    WireEvents(frQTJF, *this);
}

TReceipts::~TReceipts() = default;

std::string TReceipts::TemplatePath() {
    return ExecutableDirectory() + "PayMoney.frf";
}

void TReceipts::RequestReceiptPrint(const Receipt& receipt) {
    // Only the window thread touches PendingReceipt and the timer: the copy travels there whole.
    QMetaObject::invokeMethod(this, [this, receipt] { ApplyReceipt(receipt); }, Qt::QueuedConnection);
}

void TReceipts::ApplyReceipt(const Receipt& receipt) {
    PendingReceipt = receipt;
    if (!tmrPrint.isActive()) tmrPrint.start();
}

void TReceipts::tmrPrintTimer() {
    tmrPrint.stop();
    // The progress window and the designer keep the window thread dispatching; a print that
    // comes in then waits for them, so frQTJF is never loaded anew underneath either.
    if (printing_ || designing_) {
        printDeferred_ = true;
        return;
    }
    printing_ = true;
    try {
        RunPrintStep();
    } catch (const std::exception& e) {
        WriteLog(" tmrPrintTimer - " + Utf8ToLocal(e.what()));
    } catch (...) {
        WriteLog(" tmrPrintTimer - " + Utf8ToLocal("未知错误"));
    }
    printing_ = false;
    emit printStepFinished();
    ResumeDeferredPrint();
}

void TReceipts::RunPrintStep() {
    const std::string path = TemplatePath();
    if (!frQTJF.LoadFromFile(path)) throw TReportError("找不到模板文件 " + LocalToUtf8(path));
    if (!frQTJF.PrepareReport()) return;  // cancelled by the operator
    frQTJF.PrintPreparedReport(QStringLiteral("1"), 1, true);
}

void TReceipts::ResumeDeferredPrint() {
    if (printDeferred_ && !printing_ && !designing_) {
        printDeferred_ = false;
        tmrPrint.start();
    }
}

void TReceipts::frQTJFGetValue(const std::string& ParName, std::optional<std::string>& ParValue) {
    if (auto value = ReceiptVariable(PendingReceipt, ParName)) ParValue = std::move(*value);
}

void TReceipts::frQTJFBeforePrint(TReport& Report, TReportObject& View) {
    if (AddressLineShown(PendingReceipt.typ)) return;
    if (TReportObject* address = Report.FindObject(QString::fromLatin1(kAddressObjectName)))
        address->visible = false;
}

void TReceipts::N2Click() {
    if (designing_ || printing_) return;
    designing_ = true;
    struct Done {
        TReceipts* self;
        ~Done() {
            self->designing_ = false;
            self->ResumeDeferredPrint();
        }
    } done{this};

    const std::string path = TemplatePath();
    try {
        if (!frQTJF.LoadFromFile(path)) {
            frQTJF.Template = TReportTemplate::Blank();
            frQTJF.FileName.clear();
        }
    } catch (const std::exception& e) {
        frQTJF.Template = TReportTemplate::Blank();
        frQTJF.FileName.clear();
        QMessageBox::warning(mainWindow_, QStringLiteral("单据设计"), QString::fromStdString(e.what()));
    }
    if (frQTJF.Template.pages.empty()) frQTJF.Template = TReportTemplate::Blank();

    // The preview fills a copy through the same handlers, so it shows the last print's texts
    // and never changes the template being edited.
    auto preview = [this](const TReportTemplate& tpl) {
        TReport report;
        report.Template = tpl;
        report.ProgressParent = mainWindow_;
        WireEvents(report, *this);
        report.PrepareReport();
        return report.PreparedPages();
    };
    TDesigner designer(frQTJF, preview, QString::fromStdString(LocalToUtf8(path)), mainWindow_);
    designer.exec();
}

}  // namespace varnelle
