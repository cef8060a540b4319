#pragma once
// Our report engine: loads a template, prepares it into pages (asking its owner for variable
// values and letting it adjust objects), renders and prints pages through QPainter/QPrinter.
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receipts/ReportTemplate.h"

class QPainter;
class QWidget;

namespace varnelle {

class TReport;

// One item of a prepared page, with its texts filled in.
struct TPreparedItem {
    TReportObject object;  // text holds the final text
};

struct TPreparedPage {
    TReportPage layout;  // size, orientation, margins (objects empty)
    std::vector<TPreparedItem> items;
};

// Draws a prepared page. The painter's units must be millimetres with the origin at the paper's
// top-left corner.
void RenderPage(QPainter& painter, const TPreparedPage& page);
// Draws one object (placeholders as they stand) in the same units, for the designer.
void RenderObject(QPainter& painter, const TReportObject& object);
// The height in millimetres a text object's text takes at its box's width.
double TextHeight(const TReportObject& object);
// The modules of a Code 128 (code set B) symbol of text, quiet zones left out: '1' bar, '0' space.
std::string Code128Modules(const QString& text);

class TReport {
public:
    using GetValueEvent = std::function<void(const std::string& name, std::optional<std::string>& value)>;
    using BeforePrintEvent = std::function<void(TReport& report, TReportObject& object)>;

    TReport();

    TReportTemplate Template;
    QString FileName;  // UTF-8 path of the last load or save; empty for a new report
    // The last load read a template of the older engine's binary format (converted to ours).
    bool ConvertedFromOlderFormat = false;
    GetValueEvent OnGetValue;
    BeforePrintEvent OnBeforePrint;
    QWidget* ProgressParent = nullptr;
    int ProgressDelayMs = 500;  // the progress window appears only for slower work

    // False when the file does not exist (the report is left as it was). Throws TReportError
    // when it cannot be opened; a file not in our format leaves a blank template and throws.
    bool LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path);

    // Builds the pages; false when the operator cancelled. Throws TReportError on failure.
    bool PrepareReport();
    const std::vector<TPreparedPage>& PreparedPages() const { return prepared_; }

    // Prints the listed pages ("1", "1,3-4") of the prepared report on the selected printer,
    // without a dialog. False when cancelled; throws TReportError on failure.
    bool PrintPreparedReport(const QString& pages, int copies, bool collate);

    // The first object whose name matches ignoring case, page by page; null when none.
    TReportObject* FindObject(const QString& name);

    // The printer prints go to: the template's printer when it names an installed one and does
    // not ask for the default, else the one selected before (the system default at first).
    QString SelectedPrinter() const { return printer_; }

    // The text of a placeholder: the owner's value first, then the template's own variables.
    QString ResolveVariable(const QString& name);
    QString FillPlaceholders(const QString& text);

private:
    void SelectPrinter();
    std::optional<QString> LookUp(const QString& name, int depth);
    QString FillExpressions(const QString& text, const QString& displayFormat, const QString& objectName,
                            QString* lastValue = nullptr);
    void ApplyHighlight(TReportObject& object, const QString& value);
    static void StretchTexts(TPreparedPage& page);

    QString printer_;
    std::vector<TPreparedPage> prepared_;
    std::set<QString> unevaluated_;  // expressions logged in this print
    int currentPage_ = 1;
    size_t totalPages_ = 1;
};

}  // namespace varnelle
