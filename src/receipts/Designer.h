#pragma once
// The template designer: a modal window that edits a report's template in place and saves it
// to the report's file.
#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

#include "receipts/Report.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFontComboBox;
class QGraphicsRectItem;
class QGraphicsScene;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QUndoStack;

namespace varnelle {

class TDesignView;
class TObjectItem;

class TDesigner : public QDialog {
    Q_OBJECT
public:
    // Prepares a template the way a print would (the owner's variables and objects rules).
    using PreviewFn = std::function<std::vector<TPreparedPage>(const TReportTemplate&)>;

    // proposedPath: offered by Save As when the report has no file name yet (UTF-8).
    TDesigner(TReport& report, PreviewFn preview, QString proposedPath, QWidget* parent = nullptr);
    ~TDesigner() override;

    // What the toolbar and the panels do, reachable for scripted use.
    void AddObject(TObjectKind kind);
    void DeleteSelected();
    void SelectObject(int index);  // on the current page; -1 for none
    int SelectedObject() const { return selected_; }
    int CurrentPage() const { return page_; }
    void SetCurrentPage(int index);
    // Applies an edit of the template as one undoable step; nothing when it changes nothing.
    void Change(const QString& what, const std::function<void(TReportTemplate&)>& edit,
                const QString& mergeKey = {});
    void EditSelected(const QString& what, const std::function<void(TReportObject&)>& edit,
                      const QString& mergeKey = {});
    void InsertVariable(const QString& name);
    void Nudge(double dx, double dy, bool resize);
    bool Save();
    bool SaveAs(const QString& path);  // empty: ask for a name
    bool IsModified() const;
    void SetZoom(double zoom);
    double Zoom() const { return zoom_; }
    QUndoStack* UndoStack() const { return undo_; }
    // The preview of the template as it stands, filled like a print.
    std::vector<TPreparedPage> PreparePreview() const;
    void ShowPreview();

    // From the canvas: an object was dragged or resized to rect (mm, printable area).
    void CommitGeometry(int index, const QRectF& rect);
    double GridStep() const;

    // Used by the undo steps.
    void ApplyTemplate(const TReportTemplate& tpl);

    void reject() override;

private:
    void BuildUi();
    void RebuildScene();
    void RefreshPanel();
    void RefreshTitle();
    void RefreshVariables();
    void PageSettings();
    void PrinterSettings();
    void LoadPicture();
    TReportObject* Selected();
    QString UniqueName(TObjectKind kind) const;

    TReport& report_;
    PreviewFn preview_;
    QString proposedPath_;
    int page_ = 0;
    int selected_ = -1;
    double zoom_ = 2.0;
    bool refreshing_ = false;

    QUndoStack* undo_ = nullptr;
    QGraphicsScene* scene_ = nullptr;
    TDesignView* view_ = nullptr;
    QGraphicsRectItem* content_ = nullptr;
    std::vector<TObjectItem*> items_;
    QAction* snapAction_ = nullptr;
    QComboBox* pageBox_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QListWidget* variables_ = nullptr;

    // Property panel
    QWidget* panel_ = nullptr;
    QLabel* kindLabel_ = nullptr;
    QLineEdit* name_ = nullptr;
    QDoubleSpinBox* x_ = nullptr;
    QDoubleSpinBox* y_ = nullptr;
    QDoubleSpinBox* w_ = nullptr;
    QDoubleSpinBox* h_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QFontComboBox* font_ = nullptr;
    QDoubleSpinBox* fontSize_ = nullptr;
    QCheckBox* bold_ = nullptr;
    QCheckBox* italic_ = nullptr;
    QComboBox* hAlign_ = nullptr;
    QComboBox* vAlign_ = nullptr;
    QCheckBox* wordWrap_ = nullptr;
    QCheckBox* frame_ = nullptr;
    QDoubleSpinBox* lineWidth_ = nullptr;
    QCheckBox* visible_ = nullptr;
    QPushButton* picture_ = nullptr;
};

}  // namespace varnelle
