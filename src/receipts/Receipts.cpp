#include "receipts/Receipts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QWidget>

#include "receipts/Designer.h"
#include "receipts/ReceiptVariables.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/Log.h"

namespace varnelle {

namespace {

void WireEvents(TReport& report, TReceipts& owner) {
    report.OnGetValue = [&owner](const std::string& name, std::optional<std::string>& value) {
        owner.frQTJFGetValue(name, value);
    };
    report.OnBeforePrint = [&owner](TReport& r, TReportObject& object) {
        owner.frQTJFBeforePrint(r, object);
    };
}

}  // namespace

TReceipts::TReceipts(QWidget* mainWindow) : mainWindow_(mainWindow), spool_(SpoolFolder(), kQueueCapacity) {
    tmrPrint.setInterval(10);
    tmrPrint.setSingleShot(true);
    connect(&tmrPrint, &QTimer::timeout, this, &TReceipts::tmrPrintTimer);
    frQTJF.ProgressParent = mainWindow;
    frPrint.ProgressParent = mainWindow;
    WireEvents(frQTJF, *this);
    WireEvents(frPrint, *this);
    for (const TSpooledReceipt& entry : spool_.Recover()) Enqueue(entry);
}

TReceipts::~TReceipts() = default;

std::string TReceipts::TemplatePath() { return ExecutableDirectory() + "PayMoney.frf"; }

std::string TReceipts::SpoolFolder() { return ExecutableDirectory() + "PrintSpool"; }

void TReceipts::RequestReceiptPrint(const Receipt& receipt) {
    Receipt stamped = receipt;
    stamped.Arrived = FormatDateTime(Now());
    // Held while posting, so the window thread queues receipts in the spool's order.
    std::lock_guard lock(handOver_);
    TSpooledReceipt entry;
    if (spool_.Add(stamped, entry) == TPrintSpool::TAddResult::Full) {
        WriteLog(" RequestReceiptPrint - " +
                 Utf8ToLocal("已有 " + std::to_string(kQueueCapacity) + " 张单据等待打印，这张不打印：") +
                 receipt.Title + " " + receipt.TelNo + " " + receipt.PayMoney + " " + stamped.Arrived);
        return;
    }
    // Only the window thread touches the queue and the timer: the copy travels there whole.
    QMetaObject::invokeMethod(
        this, [this, entry] { Enqueue(entry); }, Qt::QueuedConnection);
}

void TReceipts::Enqueue(const TSpooledReceipt& entry) {
    queue_.push_back(entry);
    if (!tmrPrint.isActive()) tmrPrint.start();
}

void TReceipts::tmrPrintTimer() {
    tmrPrint.stop();
    // The progress window keeps the window thread dispatching: a trigger then waits for the
    // running step, which arms the timer again when it ends.
    if (printing_ || queue_.empty()) return;
    printing_ = true;
    const TSpooledReceipt entry = queue_.front();
    queue_.pop_front();
    PendingReceipt = entry.receipt;
    try {
        RunPrintStep();
        spool_.Remove(entry);  // handed to the printer, or cancelled by the operator
    } catch (const std::exception& e) {
        WriteLog(" tmrPrintTimer - " + Utf8ToLocal(e.what()));
        spool_.SetAside(entry);
    } catch (...) {
        WriteLog(" tmrPrintTimer - " + Utf8ToLocal("未知错误"));
        spool_.SetAside(entry);
    }
    printing_ = false;
    emit printStepFinished();
    if (!queue_.empty() && !tmrPrint.isActive()) tmrPrint.start();
}

TReceipts::TStepResult TReceipts::RunPrintStep() {
    const std::string path = TemplatePath();
    try {
        if (!frPrint.LoadFromFile(path)) throw TReportError("找不到模板文件 " + LocalToUtf8(path));
    } catch (const std::exception& e) {
        ShowPrintFailure(QString::fromStdString(e.what()));
        throw;
    }
    if (!frPrint.PrepareReport()) return TStepResult::Cancelled;
    return frPrint.PrintPreparedReport(QStringLiteral("1"), 1, true) ? TStepResult::Handed
                                                                     : TStepResult::Cancelled;
}

void TReceipts::ShowPrintFailure(const QString& reason) {
    // One box for a burst: a failure while it is up updates it instead of stacking another.
    ++failuresShown_;
    QString text = QStringLiteral("单据没有打印：%1").arg(reason);
    if (failureBox_) {
        if (failuresShown_ > 1) text += QStringLiteral("\n\n（共 %1 张单据没有打印）").arg(failuresShown_);
        failureBox_->setText(text);
        return;
    }
    failuresShown_ = 1;
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("单据打印"), text, QMessageBox::Ok, mainWindow_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);  // the window and the endpoint keep going
    box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    failureBox_ = box;
    box->show();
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
        ~Done() { self->designing_ = false; }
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
