#pragma once
// Receipt printing and the template designer of the main window: the print hand-over, the queue
// of receipts waiting to print, the print step and the handlers the report engine calls back
// while it prepares a receipt.
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "domain/CommandHost.h"
#include "receipts/PrintSpool.h"
#include "receipts/Report.h"

class QWidget;

namespace varnelle {

class TReceipts : public QObject {
    Q_OBJECT
public:
    // At most this many receipts wait to print; one more is refused with a log line.
    static constexpr size_t kQueueCapacity = 100;

    // Lives on the window thread; mainWindow parents the progress window, the designer and the
    // failure message. Receipts left waiting by an earlier run are queued to print first.
    explicit TReceipts(QWidget* mainWindow);
    ~TReceipts() override;
    TReceipts(const TReceipts&) = delete;
    TReceipts& operator=(const TReceipts&) = delete;

    // Any thread; returns once the receipt is on disk in the spool. Stamps the arrival time,
    // then queues the copy on the window thread, in the order of the calls, and arms tmrPrint
    // unless it is armed already (so its due time is kept).
    void RequestReceiptPrint(const Receipt& receipt);

    // Window thread: menu item N2 "单据设计". Opens the modal designer on the template. Receipts
    // keep printing while it is open, from the template as saved.
    void N2Click();

    // The print step: tmrPrint's handler. Prints the oldest waiting receipt, then arms the timer
    // again while more wait.
    void tmrPrintTimer();

    // The engine asks for a variable: sets ParValue (UTF-8) for the names the client supplies,
    // leaves it unset for every other name so the engine resolves it itself.
    void frQTJFGetValue(const std::string& ParName, std::optional<std::string>& ParValue);

    // The engine is about to output View of Report: leaves the address line out unless typ is "3".
    void frQTJFBeforePrint(TReport& Report, TReportObject& View);

    // The template beside the executable, built anew on every use.
    static std::string TemplatePath();
    // The spool folder beside the executable.
    static std::string SpoolFolder();

    // The message shown after a print step could not use the template; null when none is up.
    QMessageBox* PrintFailureBox() const { return failureBox_; }

    QTimer tmrPrint;         // 10 ms, single shot, disarmed at creation
    TReport frQTJF;          // the designer's report object: empty at creation
    TReport frPrint;         // the print step's own, so printing never disturbs the designer
    Receipt PendingReceipt;  // window thread only: the receipt printing or printed last

signals:
    // After each print step, whether it printed or not (tests and benchmarks wait on it).
    void printStepFinished();

private:
    enum class TStepResult { Handed, Cancelled };
    void Enqueue(const TSpooledReceipt& entry);
    TStepResult RunPrintStep();
    void ShowPrintFailure(const QString& reason);

    QPointer<QWidget> mainWindow_;
    TPrintSpool spool_;
    std::mutex handOver_;  // keeps spool order and window-thread order the same
    std::deque<TSpooledReceipt> queue_;
    QPointer<QMessageBox> failureBox_;
    int failuresShown_ = 0;
    bool printing_ = false;
    bool designing_ = false;
};

}  // namespace varnelle
