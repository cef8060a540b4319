#pragma once
// Receipt printing and the template designer of the main window: the print hand-over, the
// deferred print step and the handlers the report engine calls back while it prepares a receipt.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <string>

#include "domain/CommandHost.h"
#include "receipts/Report.h"

class QWidget;

namespace varnelle {

class TReceipts : public QObject {
    Q_OBJECT
public:
    // Lives on the window thread; mainWindow parents the progress window and the designer.
    explicit TReceipts(QWidget* mainWindow);
    ~TReceipts() override;
    TReceipts(const TReceipts&) = delete;
    TReceipts& operator=(const TReceipts&) = delete;

    // Any thread; returns at once. On the window thread the copy replaces PendingReceipt whole
    // and arms tmrPrint unless it is armed already (so its due time is kept).
    void RequestReceiptPrint(const Receipt& receipt);

    // Window thread: menu item N2 "单据设计". Opens the modal designer on the template.
    void N2Click();

    // The print step: tmrPrint's handler.
    void tmrPrintTimer();

    // The engine asks for a variable: sets ParValue (UTF-8) for the names the client supplies,
    // leaves it unset for every other name so the engine resolves it itself.
    void frQTJFGetValue(const std::string& ParName, std::optional<std::string>& ParValue);

    // The engine is about to output View of Report: leaves the address line out unless typ is "3".
    void frQTJFBeforePrint(TReport& Report, TReportObject& View);

    // The template beside the executable, built anew on every use.
    static std::string TemplatePath();

    QTimer tmrPrint;           // 10 ms, single shot, disarmed at creation
    TReport frQTJF;            // the report object: empty at creation
    Receipt PendingReceipt;    // window thread only; nine local code page texts

signals:
    // After each print step, whether it printed or not (tests and benchmarks wait on it).
    void printStepFinished();

private:
    void ApplyReceipt(const Receipt& receipt);
    void RunPrintStep();
    void ResumeDeferredPrint();

    QPointer<QWidget> mainWindow_;
    bool printing_ = false;
    bool designing_ = false;
    bool printDeferred_ = false;  // a trigger came while printing or designing
};

}  // namespace varnelle
