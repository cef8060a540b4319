#pragma once
// The template designer: a modal window that edits a report's template in place and saves it
// to the report's file.
#include <QDialog>
#include <QImage>
#include <QString>

#include <functional>
#include <map>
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
class QStatusBar;
class QTreeWidget;
class QUndoStack;

namespace varnelle {

class TDesignView;
class TObjectItem;

// The clipboard's type for objects copied in the designer: a template file holding them.
inline constexpr char kObjectsMimeType[] = "application/x-varnelle-report-objects";

enum class TAlignEdge { Left, HCenter, Right, Top, VCenter, Bottom };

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
    // Selection on the current page. The primary object (the last one picked) fills the panel.
    void SelectObject(int index);  // just this one; -1 for none
    void SetSelection(std::vector<int> indices, int primary = -1);
    int SelectedObject() const { return selected_; }
    const std::vector<int>& Selection() const { return selection_; }
    int CurrentPage() const { return page_; }
    void SetCurrentPage(int index);
    // Applies an edit of the template as one undoable step; nothing when it changes nothing.
    void Change(const QString& what, const std::function<void(TReportTemplate&)>& edit,
                const QString& mergeKey = {});
    // The edit applies to the primary object.
    void EditSelected(const QString& what, const std::function<void(TReportObject&)>& edit,
                      const QString& mergeKey = {});
    // The edit applies to every selected object (font, alignment, frame, visibility, lock…).
    void EditSelection(const QString& what, const std::function<void(TReportObject&)>& edit,
                       const QString& mergeKey = {});
    void InsertVariable(const QString& name);
    // Moves (or resizes) every selected object that is not locked.
    void Nudge(double dx, double dy, bool resize);
    void AlignSelection(TAlignEdge edge);
    // Equal gaps between the selected objects, the outer two staying where they are.
    void DistributeSelection(Qt::Orientation orientation);
    void BringToFront();
    void SendToBack();
    void MoveInOrder(int step);  // +1 one step up (towards the front), -1 down
    void Copy();
    void Cut();
    void Paste();
    void Duplicate();
    void SetPicture(const QImage& image);  // into the primary picture object, sized for its box
    // Every picture with more pixels than its box needs stored again as SetPicture stores it
    // (templates made before pictures were sized for paper). The number of pictures made smaller.
    int ShrinkPictures();

    // Canvas picking, in millimetres of the printable area. Objects later in the list lie on top.
    // ObjectsAt: top first.
    std::vector<int> ObjectsAt(QPointF point) const;
    // A click: the topmost object; with Alt the one beneath the selected one; with Shift it
    // joins or leaves the selection.
    void ClickAt(QPointF point, Qt::KeyboardModifiers modifiers);
    void SelectInRect(const QRectF& rect, bool add);
    bool IsMovable(int index) const;

    bool Save();
    bool SaveAs(const QString& path);  // empty: ask for a name
    bool IsModified() const;
    void SetZoom(double zoom);
    double Zoom() const { return zoom_; }
    QUndoStack* UndoStack() const { return undo_; }
    QString StatusMessage() const;
    // The preview of the template as it stands, filled like a print; sample values given by the
    // author replace the placeholders they name.
    std::vector<TPreparedPage> PreparePreview() const;
    std::map<QString, QString>& SampleValues() { return samples_; }
    void ShowPreview();

    // From the canvas: an object was resized to rect, or the selection moved (mm, printable area).
    void CommitGeometry(int index, const QRectF& rect);
    void CommitMove(double dx, double dy);
    double GridStep() const;
    // The canvas item of an object on the current page; null when none.
    TObjectItem* ItemOf(int index) const;
    QPointF ContentPos(QPointF scenePos) const;

    // Used by the undo steps.
    void ApplyTemplate(const TReportTemplate& tpl);

    void reject() override;

private:
    void BuildUi();
    void RebuildScene();
    void RefreshPanel();
    void RefreshTitle();
    void RefreshVariables();
    void RefreshObjectList();
    void SyncSelection();
    void PageSettings();
    void PrinterSettings();
    void LoadPicture();
    int PictureDpi() const;
    void PasteObjects(std::vector<TReportObject> objects, double offset);
    std::vector<TReportObject> SelectedObjects() const;
    TReportObject* Selected();
    QString UniqueName(TObjectKind kind, const TReportTemplate& in) const;
    void ShowStatus(const QString& text);

    TReport& report_;
    PreviewFn preview_;
    QString proposedPath_;
    int page_ = 0;
    int selected_ = -1;
    std::vector<int> selection_;  // sorted
    double zoom_ = 2.0;
    bool refreshing_ = false;
    int pasteCount_ = 0;
    std::map<QString, QString> samples_;

    QUndoStack* undo_ = nullptr;
    QGraphicsScene* scene_ = nullptr;
    TDesignView* view_ = nullptr;
    QGraphicsRectItem* content_ = nullptr;
    std::vector<TObjectItem*> items_;
    QAction* snapAction_ = nullptr;
    QComboBox* pageBox_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QStatusBar* status_ = nullptr;
    QListWidget* variables_ = nullptr;
    QTreeWidget* objectList_ = nullptr;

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
    QComboBox* displayFormat_ = nullptr;
    QCheckBox* wordWrap_ = nullptr;
    QCheckBox* frame_ = nullptr;
    QCheckBox* sides_[4] = {};  // left, top, right, bottom
    QCheckBox* underline_ = nullptr;
    QCheckBox* strikeOut_ = nullptr;
    QComboBox* rotation_ = nullptr;
    QComboBox* frameStyle_ = nullptr;
    QComboBox* fill_ = nullptr;
    QComboBox* shape_ = nullptr;
    QPushButton* fontColor_ = nullptr;
    QDoubleSpinBox* lineWidth_ = nullptr;
    QCheckBox* visible_ = nullptr;
    QCheckBox* locked_ = nullptr;
    QPushButton* picture_ = nullptr;
};

}  // namespace varnelle
