/*
 * Runs a modal editor for receipt templates, in which a millimetre canvas, an object list and a
 * property panel all show the current page of report_.Template. User edits run on a copy of the
 * template inside Change, which pushes the before and after states onto the undo stack.
 * ApplyTemplate puts a template in place and rebuilds the views. selection_ holds sorted object
 * indices of the current page and selected_ the primary one; SyncSelection copies both into the
 * views with refreshing_ set, so that the resulting signals are not taken for edits. Saving checks
 * the size, asks before replacing a file and keeps a backup where one is planned.
 */
#include "receipts/Designer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QFormLayout>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUndoStack>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "receipts/designer/DesignView.h"
#include "receipts/designer/DesignerCommon.h"
#include "receipts/designer/ObjectItem.h"
#include "receipts/designer/PictureStore.h"
#include "receipts/designer/SnapshotCommand.h"
#include "receipts/designer/TemplateBackup.h"
#include "support/CodePage.h"

namespace varnelle {

namespace {

// These names appear in the variable list and as the first rows of the preview's sample table. The
// spelling is what goes between the brackets of a placeholder, so changing a name here changes the
// text that gets inserted into templates.
const char* const kClientVariables[] = {"Title",    "JFXM",   "TelNo",    "PayMoney",  "TelName", "RestMoney",
                                        "BillMemo", "Adress", "NameFile", "MoneyFile", "JFDate"};

// A tooltip never holds a whole huge value: laying out megabytes of text stalls the window.
QString ShortTip(const QString& text) {
    constexpr qsizetype kMaxChars = 300;
    constexpr int kMaxLines = 8;
    // The cut by length comes first, so the scan for line breaks below looks at no more than 300
    // characters however long the text is.
    QString tip = text.left(kMaxChars);
    int lines = 0;
    for (qsizetype i = 0; i < tip.size(); ++i) {
        // The scan stops at the eighth line break and cuts just before it, which leaves exactly
        // eight lines.
        if (tip[i] == QLatin1Char('\n') && ++lines == kMaxLines) {
            tip.truncate(i);
            break;
        }
    }
    // A size smaller than the original means that one of the two cuts took place. A text of 1000
    // characters without line breaks shows its first 300, followed by a note giving the full count
    // of 1000.
    return tip.size() < text.size() ? tip + QStringLiteral("…（共 %1 字）").arg(text.size()) : tip;
}

double Round2(double v) { return std::round(v * 100) / 100; }

// Projects p onto the line through a and b and holds the foot of the projection between the two
// ends. For a=(0,0) and b=(10,0), the point (5,3) gives t=0.5 and distance 3, while (14,3) gives
// t=1.4, held to 1, and so distance 5 from the end b.
double DistanceToSegment(QPointF p, QPointF a, QPointF b) {
    const QPointF d = b - a;
    const double len2 = QPointF::dotProduct(d, d);
    // A segment of zero length would divide by zero here; t=0 turns the result into the distance
    // to the single point a.
    const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
    const QPointF q = a + t * d - p;
    return std::sqrt(QPointF::dotProduct(q, q));
}

// A question with our own captions on its buttons, so it reads in Chinese whatever Qt's language.
QMessageBox::StandardButton Ask(
    QWidget* parent, const QString& title, const QString& text,
    std::initializer_list<std::pair<QMessageBox::StandardButton, QString>> buttons,
    QMessageBox::StandardButton byDefault) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QMessageBox::StandardButtons all;
    for (const auto& b : buttons) all |= b.first;
    // The standard buttons have to be set before the next loop, because box.button() can only
    // return a button that already exists in the box.
    box.setStandardButtons(all);
    for (const auto& [button, caption] : buttons) box.button(button)->setText(caption);
    box.setDefaultButton(byDefault);
    // Each caller offers a Cancel button, which Qt uses as the escape button, so closing the box
    // or pressing Esc comes back as Cancel.
    const int answer = box.exec();
    return static_cast<QMessageBox::StandardButton>(answer);
}

// The objects at the sorted indices go to the top (the end of the list) or to the bottom, in
// their own order; the others keep theirs.
void Restack(std::vector<TReportObject>& objects, const std::vector<int>& moved, bool toTop) {
    std::vector<TReportObject> picked, rest;
    // The binary search needs moved in ascending order, which selection_ guarantees. With objects
    // A B C D and moved {0, 2}, picked is A C and rest is B D, so the result is B D A C for the
    // top and A C B D for the bottom.
    for (size_t k = 0; k < objects.size(); ++k)
        (std::binary_search(moved.begin(), moved.end(), static_cast<int>(k)) ? picked : rest)
            .push_back(objects[k]);
    // Only one of the two vectors is moved from here; the tail chosen on the next line is the
    // other one, which is still intact.
    objects = toTop ? std::move(rest) : std::move(picked);
    auto& tail = toTop ? picked : rest;
    objects.insert(objects.end(), tail.begin(), tail.end());
}

// File functions here work with paths in the local code page; messages need Unicode, so a path is
// converted before it is shown.
QString Shown(const std::string& localPath) { return QString::fromStdString(LocalToUtf8(localPath)); }

}  // namespace

TDesigner::TDesigner(TReport& report, PreviewFn preview, QString proposedPath, QWidget* parent)
    : QDialog(parent), report_(report), preview_(std::move(preview)), proposedPath_(std::move(proposedPath)) {
    setObjectName(QStringLiteral("TDesigner"));
    setModal(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    // The rest of the class indexes pages[page_] without testing for an empty list, so a template
    // without pages gets a blank one before any view is built. This bypasses the undo stack and so
    // does not count as a modification.
    if (report_.Template.pages.empty()) report_.Template = TReportTemplate::Blank();
    // The stack must exist before BuildUi runs, because the undo and redo actions are connected to
    // its signals there.
    undo_ = new QUndoStack(this);
    connect(undo_, &QUndoStack::cleanChanged, this, [this] { RefreshTitle(); });
    BuildUi();
    // The canvas comes before the object list, because RefreshObjectList ends in SyncSelection,
    // which walks the items that RebuildScene has just created.
    RebuildScene();
    RefreshObjectList();
    RefreshPanel();
    RefreshTitle();
    qsizetype pictureBytes = 0;
    for (const TReportPage& page : report_.Template.pages)
        for (const TReportObject& o : page.objects) pictureBytes += o.png.size();
    // Above one mebibyte of picture data the author is pointed to the shrink command. The size is
    // rounded up to whole KB, so 1048577 bytes are reported as 1025 KB.
    if (pictureBytes > 1024 * 1024)
        ShowStatus(QStringLiteral("模板中的图片共 %1 KB，可用“压缩图片”按打印分辨率缩小")
                       .arg((pictureBytes + 1023) / 1024));
    // The status bar shows one message at a time, so when both conditions hold this notice
    // replaces the one about picture size.
    if (report_.ConvertedFromOlderFormat)
        ShowStatus(QStringLiteral("此模板由旧格式转换而来；保存时写为本程序的格式，原文件另存为备份"));
    resize(1180, 760);
}

TDesigner::~TDesigner() = default;

// Builds the widgets once and wires them to the editing methods. Handlers on signals that also
// fire when code sets a value (valueChanged, toggled, textChanged, itemChanged and the like)
// return at once while refreshing_ is set; without that, showing an object in the panel would
// write its values back as edits. Handlers on activated and clicked need no such test, because Qt
// emits activated only for a user's choice, and nothing here clicks the buttons by code.
void TDesigner::BuildUi() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* tools = new QToolBar(this);
    tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
    root->addWidget(tools);
    // Canvas shortcuts (copy, paste, delete…) act only while the canvas or the object list has
    // the focus, so the same keys keep working in the text fields.
    std::vector<QAction*> canvasActions;
    // make creates an action without placing it anywhere, and add also puts it on the current
    // toolbar. A shortcut works only through a widget the action belongs to: the toolbar serves
    // for window-wide keys, while canvas actions are collected here and attached to the canvas and
    // the object list once both exist.
    auto make = [&](const char* name, const QString& text, const QKeySequence& key, auto fn,
                    bool canvas = false) {
        auto* a = new QAction(text, this);
        a->setObjectName(QLatin1String(name));
        if (!key.isEmpty()) {
            a->setShortcut(key);
            a->setShortcutContext(canvas ? Qt::WidgetWithChildrenShortcut : Qt::WindowShortcut);
        }
        if (canvas) canvasActions.push_back(a);
        connect(a, &QAction::triggered, this, fn);
        return a;
    };
    auto add = [&](const char* name, const QString& text, const QKeySequence& key, auto fn,
                   bool canvas = false) {
        QAction* a = make(name, text, key, fn, canvas);
        tools->addAction(a);
        return a;
    };
    add("actAddText", QStringLiteral("文本"), {}, [this] { AddObject(TObjectKind::Text); });
    add("actAddLine", QStringLiteral("直线"), {}, [this] { AddObject(TObjectKind::Line); });
    add("actAddRect", QStringLiteral("矩形"), {}, [this] { AddObject(TObjectKind::Rect); });
    add("actAddPicture", QStringLiteral("图片"), {}, [this] { AddObject(TObjectKind::Picture); });
    add("actShrinkPictures", QStringLiteral("压缩图片"), {}, [this] { ShrinkPictures(); });
    add(
        "actDelete", QStringLiteral("删除"), QKeySequence::Delete, [this] { DeleteSelected(); }, true);
    tools->addSeparator();
    add(
        "actCut", QStringLiteral("剪切"), QKeySequence::Cut, [this] { Cut(); }, true);
    add(
        "actCopy", QStringLiteral("复制"), QKeySequence::Copy, [this] { Copy(); }, true);
    add(
        "actPaste", QStringLiteral("粘贴"), QKeySequence::Paste, [this] { Paste(); }, true);
    add(
        "actDuplicate", QStringLiteral("再制"), QKeySequence(Qt::CTRL | Qt::Key_D), [this] { Duplicate(); },
        true);
    QAction* selectAll = make(
        "actSelectAll", QStringLiteral("全选"), QKeySequence::SelectAll,
        [this] {
            // Passing selected_ as the primary keeps the present one. If nothing was selected it
            // is -1, which is not among the indices, and SetSelection then makes the topmost
            // object the primary.
            std::vector<int> all(report_.Template.pages[static_cast<size_t>(page_)].objects.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
            SetSelection(all, selected_);
        },
        true);
    (void)selectAll;  // reached by its shortcut on the canvas and the object list
    tools->addSeparator();
    add("actToFront", QStringLiteral("置于顶层"), {}, [this] { BringToFront(); });
    add("actToBack", QStringLiteral("置于底层"), {}, [this] { SendToBack(); });
    auto* alignButton = new QToolButton(this);
    alignButton->setText(QStringLiteral("对齐"));
    alignButton->setPopupMode(QToolButton::InstantPopup);
    auto* alignMenu = new QMenu(alignButton);
    const std::pair<const char*, TAlignEdge> edges[] = {
        {"左对齐", TAlignEdge::Left},  {"水平居中", TAlignEdge::HCenter}, {"右对齐", TAlignEdge::Right},
        {"顶端对齐", TAlignEdge::Top}, {"垂直居中", TAlignEdge::VCenter}, {"底端对齐", TAlignEdge::Bottom},
    };
    for (const auto& [caption, edge] : edges) {
        // The lambda outlives the loop, so it needs its own copy of the value. The copy goes
        // through a named constant because a structured binding is not an ordinary variable and
        // not every compiler accepts it in a capture.
        const TAlignEdge e = edge;
        alignMenu->addAction(QString::fromUtf8(caption), this, [this, e] { AlignSelection(e); });
    }
    alignMenu->addSeparator();
    alignMenu->addAction(QStringLiteral("横向等距分布"), this,
                         [this] { DistributeSelection(Qt::Horizontal); });
    alignMenu->addAction(QStringLiteral("纵向等距分布"), this, [this] { DistributeSelection(Qt::Vertical); });
    alignButton->setMenu(alignMenu);
    tools->addWidget(alignButton);
    tools->addSeparator();
    // Fixed captions (the step's name goes to the tooltip), so the toolbar does not jump.
    QAction* undoAction =
        add("actUndo", QStringLiteral("撤销"), QKeySequence::Undo, [this] { undo_->undo(); });
    QAction* redoAction =
        add("actRedo", QStringLiteral("重做"), QKeySequence::Redo, [this] { undo_->redo(); });
    // The stack signals only changes of state, so the initial disabled state has to be set by
    // hand; from then on the connections below keep it right.
    undoAction->setEnabled(false);
    redoAction->setEnabled(false);
    connect(undo_, &QUndoStack::canUndoChanged, undoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::canRedoChanged, redoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::undoTextChanged, undoAction,
            [undoAction](const QString& t) { undoAction->setToolTip(QStringLiteral("撤销 ") + t); });
    connect(undo_, &QUndoStack::redoTextChanged, redoAction,
            [redoAction](const QString& t) { redoAction->setToolTip(QStringLiteral("重做 ") + t); });
    // A second row, so that nothing hides behind the toolbar's overflow on a smaller window.
    tools = new QToolBar(this);
    // The helper add captures tools by reference, so with the pointer reassigned the actions that
    // follow land in this second row.
    tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
    root->addWidget(tools);
    // The two factors are reciprocal: zooming in and then out goes from 1.0 to 1.25 and back to
    // 1.0, unless SetZoom's limits cut one of the steps.
    add("actZoomIn", QStringLiteral("放大"), QKeySequence::ZoomIn, [this] { SetZoom(zoom_ * 1.25); });
    add("actZoomOut", QStringLiteral("缩小"), QKeySequence::ZoomOut, [this] { SetZoom(zoom_ * 0.8); });
    add("actZoom100", QStringLiteral("实际大小"), {}, [this] { SetZoom(1.0); });
    snapAction_ = tools->addAction(QStringLiteral("对齐网格"));
    snapAction_->setCheckable(true);
    snapAction_->setChecked(true);
    tools->addSeparator();
    pageBox_ = new QComboBox(this);
    tools->addWidget(pageBox_);
    connect(pageBox_, &QComboBox::activated, this, [this](int i) { SetCurrentPage(i); });
    add("actAddPage", QStringLiteral("加页"), {}, [this] {
        Change(QStringLiteral("加页"), [this](TReportTemplate& t) {
            // The new page starts as a copy of the current one, so that it takes over paper size,
            // orientation and margins; its objects are then cleared.
            t.pages.push_back(t.pages.empty() ? TReportPage{} : t.pages[static_cast<size_t>(page_)]);
            t.pages.back().objects.clear();
        });
        SetCurrentPage(static_cast<int>(report_.Template.pages.size()) - 1);
    });
    add("actDeletePage", QStringLiteral("删页"), {}, [this] {
        // The last page cannot be deleted, as one page must remain for page_ to point at.
        if (report_.Template.pages.size() <= 1) return;
        const int p = page_;
        Change(QStringLiteral("删页"), [p](TReportTemplate& t) { t.pages.erase(t.pages.begin() + p); });
    });
    add("actPage", QStringLiteral("页面设置"), {}, [this] { PageSettings(); });
    add("actPrinter", QStringLiteral("打印机"), {}, [this] { PrinterSettings(); });
    tools->addSeparator();
    add("actPreview", QStringLiteral("预览"), {}, [this] { ShowPreview(); });
    add("actSave", QStringLiteral("保存"), QKeySequence::Save, [this] { Save(); });
    // The empty path makes SaveAs ask for a file name, even when the report already has one.
    add("actSaveAs", QStringLiteral("另存为"), {}, [this] { SaveAs({}); });

    auto* split = new QSplitter(this);
    root->addWidget(split, 1);

    auto* leftSplit = new QSplitter(Qt::Vertical, split);
    auto* objectsBox = new QWidget(leftSplit);
    auto* objectsLayout = new QVBoxLayout(objectsBox);
    objectsLayout->setContentsMargins(4, 4, 0, 0);
    objectsLayout->addWidget(new QLabel(QStringLiteral("对象（上面的在前）"), objectsBox));
    objectList_ = new QTreeWidget(objectsBox);
    objectList_->setObjectName(QStringLiteral("objects"));
    objectList_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("可见"), QStringLiteral("锁定")});
    objectList_->setRootIsDecorated(false);
    objectList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    objectList_->header()->setStretchLastSection(false);
    objectList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    objectList_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    objectList_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    objectsLayout->addWidget(objectList_);
    auto* orderRow = new QHBoxLayout;
    auto orderButton = [&](const QString& caption, auto fn) {
        auto* b = new QPushButton(caption, objectsBox);
        // In a dialog, an auto-default button may be pressed by the Enter key while another widget
        // has the focus.
        b->setAutoDefault(false);  // Enter in a field must not reorder objects
        connect(b, &QPushButton::clicked, this, fn);
        orderRow->addWidget(b);
    };
    // Later objects in the vector lie higher in the stack, so moving up means a step of +1 in the
    // index, although the list shows that object nearer to its first row.
    orderButton(QStringLiteral("上移"), [this] { MoveInOrder(+1); });
    orderButton(QStringLiteral("下移"), [this] { MoveInOrder(-1); });
    orderButton(QStringLiteral("置顶"), [this] { BringToFront(); });
    orderButton(QStringLiteral("置底"), [this] { SendToBack(); });
    objectsLayout->addLayout(orderRow);
    connect(objectList_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Rebuilding or syncing the list changes its selection too. Taking those signals for
        // clicks would overwrite selection_ with a half-finished state.
        if (refreshing_) return;
        std::vector<int> picked;
        for (QTreeWidgetItem* item : objectList_->selectedItems())
            picked.push_back(item->data(0, Qt::UserRole).toInt());
        // The current row need not be a selected one, for example after a Ctrl+click that
        // deselects it. SetSelection then replaces it with a row that is selected.
        const int current =
            objectList_->currentItem() ? objectList_->currentItem()->data(0, Qt::UserRole).toInt() : -1;
        SetSelection(picked, current);
    });
    connect(objectList_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // Column 0 holds only the caption. A tick in column 1 or 2 changes the object of its own
        // row, whichever objects are selected at the time.
        if (refreshing_ || column == 0) return;
        const int index = item->data(0, Qt::UserRole).toInt();
        const bool on = item->checkState(column) == Qt::Checked;
        const size_t p = static_cast<size_t>(page_);
        Change(column == 1 ? QStringLiteral("可见") : QStringLiteral("锁定"), [&](TReportTemplate& t) {
            if (index < 0 || static_cast<size_t>(index) >= t.pages[p].objects.size()) return;
            TReportObject& o = t.pages[p].objects[static_cast<size_t>(index)];
            (column == 1 ? o.visible : o.locked) = on;
        });
    });

    auto* varsBox = new QWidget(leftSplit);
    auto* leftLayout = new QVBoxLayout(varsBox);
    leftLayout->setContentsMargins(4, 4, 0, 0);
    leftLayout->addWidget(new QLabel(QStringLiteral("变量（双击插入）"), varsBox));
    variables_ = new QListWidget(varsBox);
    leftLayout->addWidget(variables_);
    variables_->setObjectName(QStringLiteral("variables"));
    variables_->setToolTip(QStringLiteral("双击把变量插入选中的文本"));
    connect(variables_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { InsertVariable(item->data(Qt::UserRole).toString()); });

    scene_ = new QGraphicsScene(this);
    view_ = new TDesignView(this, scene_);
    split->addWidget(view_);
    // Select-all has no toolbar button, so this loop is what makes its shortcut work at all. It
    // has to come after the canvas and the list have been created.
    for (QAction* a : canvasActions) {
        view_->addAction(a);
        objectList_->addAction(a);
    }

    auto* scroll = new QScrollArea(split);
    scroll->setWidgetResizable(true);
    // Created without a parent because setWidget hands ownership to the scroll area.
    panel_ = new QWidget;
    scroll->setWidget(panel_);
    auto* form = new QFormLayout(panel_);
    kindLabel_ = new QLabel(panel_);
    form->addRow(QStringLiteral("类型"), kindLabel_);
    name_ = new QLineEdit(panel_);
    name_->setObjectName(QStringLiteral("propName"));
    form->addRow(QStringLiteral("名称"), name_);
    // Adds a labelled number field whose key serves both as object name and as the start of the
    // merge key. Editing the left position of object 3 on page 0 gives "propX3@0", since selected_
    // is appended here and the page in EditSelected. The index and page keep the keys of different
    // objects apart.
    auto spin = [&](const QString& label, const char* key, double lo, double hi, double stepSize, auto setter,
                    bool wholeSelection = false) {
        auto* s = new QDoubleSpinBox(panel_);
        s->setObjectName(QLatin1String(key));
        s->setRange(lo, hi);
        s->setDecimals(2);
        s->setSingleStep(stepSize);
        form->addRow(label, s);
        connect(s, &QDoubleSpinBox::valueChanged, this,
                [this, s, label, key, setter, wholeSelection](double v) {
                    // EditSelection and EditSelected have the same signature, so their std::mem_fn
                    // wrappers have one type and the conditional can choose between them at run
                    // time.
                    if (refreshing_) return;
                    // Position and size are the primary object's; the rest applies to every selected one.
                    (wholeSelection ? std::mem_fn(&TDesigner::EditSelection)
                                    : std::mem_fn(&TDesigner::EditSelected))(
                        this, label, [setter, v](TReportObject& o) { setter(o, v); },
                        QLatin1String(key) + QString::number(selected_));
                    (void)s;
                });
        return s;
    };
    x_ = spin(QStringLiteral("左 (mm)"), "propX", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.x = v; });
    y_ = spin(QStringLiteral("上 (mm)"), "propY", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.y = v; });
    // Width and height may be negative: the object then extends to the left of x or above y, which
    // lets a line slope either way. Code that needs real edges therefore normalises the box first
    // instead of assuming that x is the left side.
    w_ = spin(QStringLiteral("宽 (mm)"), "propW", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.width = v; });
    h_ = spin(QStringLiteral("高 (mm)"), "propH", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.height = v; });
    text_ = new QPlainTextEdit(panel_);
    text_->setObjectName(QStringLiteral("propText"));
    text_->setMinimumHeight(70);
    form->addRow(QStringLiteral("文本"), text_);
    font_ = new QFontComboBox(panel_);
    form->addRow(QStringLiteral("字体"), font_);
    fontSize_ = spin(
        QStringLiteral("字号 (磅)"), "propFontSize", 1, 400, 0.5,
        [](TReportObject& o, double v) { o.fontSize = v; }, true);
    bold_ = new QCheckBox(QStringLiteral("粗体"), panel_);
    bold_->setObjectName(QStringLiteral("propBold"));
    italic_ = new QCheckBox(QStringLiteral("斜体"), panel_);
    underline_ = new QCheckBox(QStringLiteral("下划线"), panel_);
    strikeOut_ = new QCheckBox(QStringLiteral("删除线"), panel_);
    auto* styleRow = new QGridLayout;
    styleRow->addWidget(bold_, 0, 0);
    styleRow->addWidget(italic_, 0, 1);
    styleRow->addWidget(underline_, 1, 0);
    styleRow->addWidget(strikeOut_, 1, 1);
    form->addRow(QString(), styleRow);
    fontColor_ = new QPushButton(panel_);
    fontColor_->setObjectName(QStringLiteral("propFontColor"));
    fontColor_->setAutoDefault(false);
    form->addRow(QStringLiteral("文字颜色"), fontColor_);
    rotation_ = new QComboBox(panel_);
    rotation_->addItems({QStringLiteral("水平"), QStringLiteral("竖排（逆时针 90°）")});
    form->addRow(QStringLiteral("方向"), rotation_);
    // For this list, the vertical alignment, the border style and the shape, the row number is
    // itself the stored value and is converted directly in both directions. Reordering the rows,
    // or inserting one before the end, changes what existing templates mean.
    hAlign_ = new QComboBox(panel_);
    hAlign_->addItems({QStringLiteral("左对齐"), QStringLiteral("居中"), QStringLiteral("右对齐")});
    form->addRow(QStringLiteral("水平对齐"), hAlign_);
    vAlign_ = new QComboBox(panel_);
    vAlign_->addItems({QStringLiteral("顶端"), QStringLiteral("居中"), QStringLiteral("底端")});
    form->addRow(QStringLiteral("垂直对齐"), vAlign_);
    // How the brackets' values show: a few common formats to pick, or any the author types.
    displayFormat_ = new QComboBox(panel_);
    displayFormat_->setObjectName(QStringLiteral("propDisplayFormat"));
    displayFormat_->setEditable(true);
    // Typed formats go to the object only and are not added to the list of suggestions.
    displayFormat_->setInsertPolicy(QComboBox::NoInsert);
    displayFormat_->setToolTip(
        QStringLiteral("number:#,##0.00 数字；date:yyyy-mm-dd 日期；time:hh:nn:ss 时间；留空则原样显示"));
    for (const char* format : {"", "number:0.00", "number:#,##0.00", "number:0", "date:yyyy-mm-dd",
                               "date:yyyy年m月d日", "time:hh:nn:ss", "date:yyyy-mm-dd hh:nn:ss"})
        displayFormat_->addItem(QString::fromUtf8(format));
    form->addRow(QStringLiteral("显示格式"), displayFormat_);
    // Typed text arrives here when editing ends, and a picked row arrives through activated below.
    // Trimming makes an entry of nothing but spaces count as empty, which is the setting for
    // showing the value as it is.
    connect(displayFormat_->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        if (refreshing_) return;
        const QString v = displayFormat_->currentText().trimmed();
        EditSelection(QStringLiteral("显示格式"), [v](TReportObject& o) { o.displayFormat = v; });
    });
    connect(displayFormat_, &QComboBox::activated, this, [this](int i) {
        const QString v = displayFormat_->itemText(i);
        EditSelection(QStringLiteral("显示格式"), [v](TReportObject& o) { o.displayFormat = v; });
    });
    wordWrap_ = new QCheckBox(QStringLiteral("自动换行"), panel_);
    form->addRow(QString(), wordWrap_);
    frame_ = new QCheckBox(QStringLiteral("四边"), panel_);
    frame_->setObjectName(QStringLiteral("propFrame"));
    form->addRow(QStringLiteral("边框"), frame_);
    auto* sidesRow = new QHBoxLayout;
    const char* sideNames[] = {"左", "上", "右", "下"};
    for (int k = 0; k < 4; ++k) {
        sides_[k] = new QCheckBox(QString::fromUtf8(sideNames[k]), panel_);
        sides_[k]->setObjectName(QStringLiteral("propSide%1").arg(k));
        sidesRow->addWidget(sides_[k]);
        connect(sides_[k], &QCheckBox::toggled, this, [this, k](bool on) {
            if (refreshing_) return;
            EditSelection(QStringLiteral("边框"), [k, on](TReportObject& o) {
                // Bits 0 to 3 stand for left, top, right and bottom, in the order of sideNames. A
                // full frame counts as 15, so unticking the right side (k=2) of a framed object
                // gives 15 & ~4 = 11: left, top and bottom remain.
                int bits = o.frame ? 15 : o.frameSides;
                bits = on ? bits | (1 << k) : bits & ~(1 << k);
                // All four sides are stored in one way only, as frame=true with frameSides=0.
                // Ticking the right side again turns 11 into 15 and so returns to that form. With
                // two spellings of the same border, equal templates would compare as different.
                o.frame = bits == 15;
                o.frameSides = bits == 15 ? 0 : bits;
            });
        });
    }
    form->addRow(QString(), sidesRow);
    frameStyle_ = new QComboBox(panel_);
    frameStyle_->addItems({QStringLiteral("实线"), QStringLiteral("虚线"), QStringLiteral("点线"),
                           QStringLiteral("点划线"), QStringLiteral("双点划线"), QStringLiteral("双线")});
    form->addRow(QStringLiteral("边框样式"), frameStyle_);
    fill_ = new QComboBox(panel_);
    fill_->setObjectName(QStringLiteral("propFill"));
    // Colours are stored as 0xRRGGBB, and -1 means no fill. The -2 of the row added afterwards
    // only marks the entry that opens the colour dialog and never reaches an object.
    const std::pair<const char*, qint64> fills[] = {
        {"无填充", -1}, {"白色", 0xFFFFFF}, {"浅灰", 0xE0E0E0}, {"灰色", 0xA0A0A0}, {"黑色", 0x000000}};
    for (const auto& [caption, rgb] : fills) fill_->addItem(QString::fromUtf8(caption), rgb);
    fill_->addItem(QStringLiteral("其他颜色…"), -2);
    form->addRow(QStringLiteral("填充"), fill_);
    shape_ = new QComboBox(panel_);
    shape_->addItems({QStringLiteral("矩形"), QStringLiteral("圆角矩形"), QStringLiteral("椭圆"),
                      QStringLiteral("三角形")});
    form->addRow(QStringLiteral("形状"), shape_);
    lineWidth_ = spin(
        QStringLiteral("线宽 (mm)"), "propLineWidth", 0, 50, 0.1,
        [](TReportObject& o, double v) { o.lineWidth = v; }, true);
    visible_ = new QCheckBox(QStringLiteral("可见"), panel_);
    visible_->setObjectName(QStringLiteral("propVisible"));
    form->addRow(QString(), visible_);
    picture_ = new QPushButton(QStringLiteral("载入图片…"), panel_);
    picture_->setAutoDefault(false);
    form->addRow(QString(), picture_);

    // editingFinished also fires when the field merely loses the focus. An unchanged name then
    // costs nothing, because Change drops an edit that leaves the template equal.
    connect(name_, &QLineEdit::editingFinished, this, [this] {
        if (refreshing_) return;
        const QString v = name_->text();
        EditSelected(QStringLiteral("名称"), [v](TReportObject& o) { o.name = v; });
    });
    // This fires on each keystroke, so the edit carries a merge key made of the object's index;
    // EditSelected adds the page. Object 2 on page 0 gives "text2@0".
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        if (refreshing_) return;
        const QString v = text_->toPlainText();
        EditSelected(
            QStringLiteral("文本"), [v](TReportObject& o) { o.text = v; },
            QStringLiteral("text%1").arg(selected_));
    });
    connect(font_, &QFontComboBox::currentFontChanged, this, [this](const QFont& f) {
        if (refreshing_) return;
        const QString family = f.family();
        EditSelection(QStringLiteral("字体"), [family](TReportObject& o) { o.fontFamily = family; });
    });
    // set is a plain function pointer, so the setters passed below must be lambdas without
    // captures.
    auto check = [this](QCheckBox* box, const QString& what, void (*set)(TReportObject&, bool)) {
        connect(box, &QCheckBox::toggled, this, [this, what, set](bool on) {
            if (refreshing_) return;
            EditSelection(what, [set, on](TReportObject& o) { set(o, on); });
        });
    };
    check(bold_, QStringLiteral("粗体"), [](TReportObject& o, bool v) { o.bold = v; });
    check(italic_, QStringLiteral("斜体"), [](TReportObject& o, bool v) { o.italic = v; });
    check(wordWrap_, QStringLiteral("自动换行"), [](TReportObject& o, bool v) { o.wordWrap = v; });
    check(frame_, QStringLiteral("边框"), [](TReportObject& o, bool v) {
        o.frame = v;
        // The full frame and the single sides are alternatives: switching the frame on makes the
        // sides redundant, and switching it off removes them too, so no border is left.
        o.frameSides = 0;
    });
    check(underline_, QStringLiteral("下划线"), [](TReportObject& o, bool v) { o.underline = v; });
    check(strikeOut_, QStringLiteral("删除线"), [](TReportObject& o, bool v) { o.strikeOut = v; });
    connect(rotation_, &QComboBox::activated, this, [this](int i) {
        EditSelection(QStringLiteral("方向"), [i](TReportObject& o) { o.rotation = i == 1 ? 90 : 0; });
    });
    connect(frameStyle_, &QComboBox::activated, this, [this](int i) {
        EditSelection(QStringLiteral("边框样式"), [i](TReportObject& o) { o.frameStyle = i; });
    });
    connect(shape_, &QComboBox::activated, this, [this](int i) {
        EditSelection(QStringLiteral("形状"), [i](TReportObject& o) {
            // The selection may mix kinds, and only rectangles have a shape, so the other objects
            // are left as they are.
            if (o.kind == TObjectKind::Rect) o.shape = static_cast<TShape>(i);
        });
    });
    connect(fill_, &QComboBox::activated, this, [this](int i) {
        qint64 rgb = fill_->itemData(i).toLongLong();
        if (rgb == -2) {
            const TReportObject* o = Selected();
            const QColor picked = QColorDialog::getColor(
                o && o->fillColor >= 0 ? QColor::fromRgb(static_cast<QRgb>(o->fillColor)) : QColor(Qt::white),
                this, QStringLiteral("填充颜色"));
            // On cancel the combo box already shows the row for other colours although nothing was
            // chosen. Refreshing the panel puts it back to the object's actual fill.
            if (!picked.isValid()) {
                RefreshPanel();
                return;
            }
            // QColor::rgb() carries the opacity in its top byte. Masking it off turns 0xFF336699
            // into 0x336699, the form in which the preset fills are stored and looked up.
            rgb = picked.rgb() & 0xFFFFFF;
        }
        EditSelection(QStringLiteral("填充"), [rgb](TReportObject& o) { o.fillColor = rgb; });
    });
    connect(fontColor_, &QPushButton::clicked, this, [this] {
        const TReportObject* o = Selected();
        if (!o) return;
        const QColor picked = QColorDialog::getColor(QColor::fromRgb(static_cast<QRgb>(o->fontColor)), this,
                                                     QStringLiteral("文字颜色"));
        // Unlike the fill list, the button's caption has not changed yet, so a cancelled dialog
        // leaves nothing to restore.
        if (!picked.isValid()) return;
        const quint32 rgb = picked.rgb() & 0xFFFFFF;
        EditSelection(QStringLiteral("文字颜色"), [rgb](TReportObject& t) { t.fontColor = rgb; });
    });
    check(visible_, QStringLiteral("可见"), [](TReportObject& o, bool v) { o.visible = v; });
    connect(hAlign_, &QComboBox::activated, this, [this](int i) {
        EditSelection(QStringLiteral("水平对齐"),
                      [i](TReportObject& o) { o.hAlign = static_cast<THAlign>(i); });
    });
    connect(vAlign_, &QComboBox::activated, this, [this](int i) {
        EditSelection(QStringLiteral("垂直对齐"),
                      [i](TReportObject& o) { o.vAlign = static_cast<TVAlign>(i); });
    });
    connect(picture_, &QPushButton::clicked, this, [this] { LoadPicture(); });

    locked_ = new QCheckBox(QStringLiteral("锁定（不可移动、改变大小）"), panel_);
    locked_->setObjectName(QStringLiteral("propLocked"));
    form->addRow(QString(), locked_);
    connect(locked_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        EditSelection(QStringLiteral("锁定"), [on](TReportObject& o) { o.locked = on; });
    });

    // Panes are numbered in the order they joined the splitter: the lists on the left are 0, the
    // canvas 1 and the property panel 2. Only the canvas grows with the window.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 0);
    split->setSizes({200, 650, 330});

    zoomLabel_ = new QLabel(this);
    status_ = new QStatusBar(this);
    status_->addPermanentWidget(zoomLabel_);
    status_->addPermanentWidget(new QLabel(
        QStringLiteral(
            "单击选中最上层对象，Alt+单击选下层，Shift+单击或拖框多选；方向键移动，Shift+方向键改变大小"),
        this));
    root->addWidget(status_);
    // This is the first filling of the variable list; after this ApplyTemplate refreshes it, since
    // another template may define other variables.
    RefreshVariables();
}

// Returns the grid step in millimetres: 1 while the toolbar toggle is on and 0 while it is off.
double TDesigner::GridStep() const { return snapAction_ && snapAction_->isChecked() ? 1.0 : 0.0; }

void TDesigner::SetZoom(double zoom) {
    zoom_ = std::clamp(zoom, 0.25, 8.0);
    // True scale at zoom 1: one millimetre of paper is one millimetre of screen.
    const double dpi = view_->logicalDpiX() > 0 ? view_->logicalDpiX() : 96;
    // Scene units are millimetres, so the scale is pixels per millimetre: at 96 dpi and zoom 1 it
    // is 96 / 25.4, about 3.78. setTransform replaces the old matrix, so repeated calls do not
    // build on each other. ObjectsAt reads this scale back to size its click tolerance.
    view_->setTransform(QTransform::fromScale(zoom_ * dpi / 25.4, zoom_ * dpi / 25.4));
    zoomLabel_->setText(QStringLiteral("缩放 %1%").arg(qRound(zoom_ * 100)));
}

void TDesigner::ShowStatus(const QString& text) { status_->showMessage(text); }

QString TDesigner::StatusMessage() const { return status_->currentMessage(); }

void TDesigner::RebuildScene() {
    // The scene owns its items and clear() deletes them, so items_ and content_ must not keep the
    // old pointers. Both are filled again further down.
    items_.clear();
    scene_->clear();
    content_ = nullptr;
    auto& pages = report_.Template.pages;
    // The upper bound is valid only with at least one page, which the constructor and
    // ApplyTemplate see to by substituting a blank template for an empty one.
    page_ = std::clamp(page_, 0, static_cast<int>(pages.size()) - 1);
    {
        const QSignalBlocker block(pageBox_);
        pageBox_->clear();
        for (size_t i = 0; i < pages.size(); ++i) pageBox_->addItem(QStringLiteral("第 %1 页").arg(i + 1));
        pageBox_->setCurrentIndex(page_);
    }
    const TReportPage& page = pages[static_cast<size_t>(page_)];
    const double w = page.PaperWidth(), h = page.PaperHeight();
    auto* shadow = scene_->addRect(QRectF(1, 1, w, h), Qt::NoPen, QColor(0x50, 0x50, 0x50));
    // The backdrop is layered by Z value: shadow at -3, paper at -2, grid lines at -1.5 and the
    // area inside the margins at -1.
    shadow->setZValue(-3);
    auto* paper = scene_->addRect(QRectF(0, 0, w, h), Qt::NoPen, Qt::white);
    paper->setZValue(-2);
    // A light millimetre grid, stronger every 10 mm.
    for (int gx = 0; gx <= static_cast<int>(w); gx += 5) {
        QPen pen(gx % 10 == 0 ? QColor(215, 225, 240) : QColor(235, 240, 248));
        // A cosmetic pen keeps its width in pixels at any zoom. Without this, the default width of
        // 1 would be one scene unit, and each grid line would be a millimetre thick.
        pen.setCosmetic(true);
        scene_->addLine(gx, 0, gx, h, pen)->setZValue(-1.5);
    }
    for (int gy = 0; gy <= static_cast<int>(h); gy += 5) {
        QPen pen(gy % 10 == 0 ? QColor(215, 225, 240) : QColor(235, 240, 248));
        pen.setCosmetic(true);
        scene_->addLine(0, gy, w, gy, pen)->setZValue(-1.5);
    }
    QPen marginPen(QColor(120, 150, 200), 0, Qt::DashLine);
    marginPen.setCosmetic(true);
    // The rectangle starts at its own origin and is then placed at the margins, so objects, being
    // its children, count their x and y from the corner of the margins: with a left margin of 10,
    // an object at x=5 appears 15 mm from the paper's edge. The lower bound of 0 covers margins
    // that together exceed the paper.
    content_ = scene_->addRect(QRectF(0, 0, std::max(0.0, w - page.marginLeft - page.marginRight),
                                      std::max(0.0, h - page.marginTop - page.marginBottom)),
                               marginPen);
    content_->setPos(page.marginLeft, page.marginTop);
    content_->setZValue(-1);
    for (size_t i = 0; i < page.objects.size(); ++i) {
        // Each item carries the index of its object in the page's vector. Those indices hold only
        // until the order or number of objects changes, which is why such changes rebuild the
        // scene.
        auto* item = new TObjectItem(static_cast<int>(i), page.objects[i], content_);
        items_.push_back(item);
        item->setSelected(std::binary_search(selection_.begin(), selection_.end(), static_cast<int>(i)));
        item->SetPrimary(static_cast<int>(i) == selected_);
    }
    scene_->setSceneRect(QRectF(-10, -10, w + 20, h + 20));
    // Applies the transform again and updates the zoom caption; on the first build this is what
    // gives the view its scale.
    SetZoom(zoom_);
}

// Lists the fixed names first, then the template's own variables, then the date and time. The row
// shows the name in brackets while its user data holds the bare name, which InsertVariable puts in
// brackets itself.
void TDesigner::RefreshVariables() {
    variables_->clear();
    auto add = [this](const QString& name, const QString& hint) {
        auto* item = new QListWidgetItem(QStringLiteral("[%1]").arg(name), variables_);
        item->setData(Qt::UserRole, name);
        item->setToolTip(ShortTip(hint));
    };
    for (const char* name : kClientVariables) add(QLatin1String(name), QStringLiteral("收费数据"));
    for (const auto& [name, value] : report_.Template.variables)
        add(name, QStringLiteral("模板变量：") + value);
    add(QStringLiteral("Date"), QStringLiteral("当前日期"));
    add(QStringLiteral("Time"), QStringLiteral("当前时间"));
}

void TDesigner::RefreshObjectList() {
    // Setting the check marks below emits itemChanged; with the flag set, the handler does not
    // turn them into edits of the template.
    refreshing_ = true;
    objectList_->clear();
    const auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    // Runs from the last object to the first so that the topmost one heads the list. The decrement
    // inside the condition suits the unsigned counter: with three objects k takes 2, 1, 0 and the
    // loop ends without wrapping round.
    for (size_t k = objects.size(); k-- > 0;) {
        const TReportObject& o = objects[k];
        auto* item = new QTreeWidgetItem(objectList_);
        item->setText(0, QStringLiteral("%1（%2）").arg(o.name, KindName(o.kind)));
        item->setToolTip(0, ShortTip(o.text));
        item->setData(0, Qt::UserRole, static_cast<int>(k));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(1, o.visible ? Qt::Checked : Qt::Unchecked);
        item->setCheckState(2, o.locked ? Qt::Checked : Qt::Unchecked);
    }
    // The flag is a simple on/off switch, not a counter. SyncSelection sets and clears it for
    // itself, so it must not be expected to survive that call.
    refreshing_ = false;
    SyncSelection();
}

// Carries the selection from selection_ and selected_ to the canvas, the list and the panel, never
// the other way. Whoever changes those two fields without rebuilding the views has to call it
// afterwards.
void TDesigner::SyncSelection() {
    refreshing_ = true;
    for (TObjectItem* item : items_) {
        item->setSelected(std::binary_search(selection_.begin(), selection_.end(), item->Index()));
        item->SetPrimary(item->Index() == selected_);
    }
    for (int i = 0; i < objectList_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = objectList_->topLevelItem(i);
        const int index = item->data(0, Qt::UserRole).toInt();
        item->setSelected(std::binary_search(selection_.begin(), selection_.end(), index));
        // NoUpdate moves the current row without touching the highlighting. A plain setCurrentItem
        // would reduce a multiple selection in the list to this one row.
        if (index == selected_) objectList_->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    }
    refreshing_ = false;
    RefreshPanel();
}

TObjectItem* TDesigner::ItemOf(int index) const {
    for (TObjectItem* item : items_)
        if (item->Index() == index) return item;
    return nullptr;
}

// Converts scene coordinates, counted from the paper's corner, to those of the objects, counted
// from the corner of the margins.
QPointF TDesigner::ContentPos(QPointF scenePos) const {
    return content_ ? content_->mapFromScene(scenePos) : scenePos;
}

// Returns null when nothing is selected. The pointer leads into the live template, so it must be
// fetched again after a Change, and writing through it would bypass the undo stack; edits belong
// in EditSelected.
TReportObject* TDesigner::Selected() {
    auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    if (selected_ < 0 || selected_ >= static_cast<int>(objects.size())) return nullptr;
    return &objects[static_cast<size_t>(selected_)];
}

// Returns copies in stacking order, lowest first, because selection_ is sorted. The copies stay
// valid while the template is being replaced.
std::vector<TReportObject> TDesigner::SelectedObjects() const {
    const auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    std::vector<TReportObject> out;
    for (int i : selection_)
        if (i >= 0 && static_cast<size_t>(i) < objects.size()) out.push_back(objects[static_cast<size_t>(i)]);
    return out;
}

// Also answers false for an index outside the page, so callers need no range check of their own.
// DeleteSelected uses the same test, which makes locked objects undeletable as well.
bool TDesigner::IsMovable(int index) const {
    const auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    return index >= 0 && static_cast<size_t>(index) < objects.size() &&
           !objects[static_cast<size_t>(index)].locked;
}

// Shows the primary object's values; with several objects selected, only the count beside the kind
// tells of the others. With nothing selected, the fields show a default object and the panel as a
// whole is disabled.
void TDesigner::RefreshPanel() {
    refreshing_ = true;
    const TReportObject* o = Selected();
    panel_->setEnabled(o != nullptr);
    const TReportObject blank;
    const TReportObject& v = o ? *o : blank;
    kindLabel_->setText(o ? KindName(o->kind) +
                                (selection_.size() > 1
                                     ? QStringLiteral("（共选中 %1 个）").arg(selection_.size())
                                     : QString())
                          : QStringLiteral("（未选中对象）"));
    name_->setText(v.name);
    x_->setValue(v.x);
    y_->setValue(v.y);
    w_->setValue(v.width);
    h_->setValue(v.height);
    // Setting the same text again would send the caret back to the start. As a refresh follows
    // each keystroke in this field, typing would become impossible without the comparison.
    if (text_->toPlainText() != v.text) text_->setPlainText(v.text);
    font_->setCurrentFont(QFont(v.fontFamily));
    fontSize_->setValue(v.fontSize);
    bold_->setChecked(v.bold);
    italic_->setChecked(v.italic);
    hAlign_->setCurrentIndex(static_cast<int>(v.hAlign));
    vAlign_->setCurrentIndex(static_cast<int>(v.vAlign));
    displayFormat_->setEditText(v.displayFormat);
    wordWrap_->setChecked(v.wordWrap);
    frame_->setChecked(v.frame);
    for (int k = 0; k < 4; ++k) sides_[k]->setChecked(v.frame || (v.frameSides & (1 << k)));
    underline_->setChecked(v.underline);
    strikeOut_->setChecked(v.strikeOut);
    rotation_->setCurrentIndex(v.rotation == 90 ? 1 : 0);
    // A stored style outside 0 to 5 shows as the nearest entry; the object keeps its value until
    // the author picks another.
    frameStyle_->setCurrentIndex(std::clamp(v.frameStyle, 0, 5));
    shape_->setCurrentIndex(static_cast<int>(v.shape));
    {
        const int at = fill_->findData(v.fillColor);
        if (at >= 0) {
            // The last row may still carry the hex code of an object shown earlier, so it gets its
            // general caption back.
            fill_->setItemText(fill_->count() - 1, QStringLiteral("其他颜色…"));
            fill_->setCurrentIndex(at);
        } else {
            // A fill that matches no preset borrows the last row, captioned with its code padded
            // to six digits: 0x00FF7F shows as #00FF7F, not as #FF7F.
            fill_->setItemText(fill_->count() - 1,
                               QStringLiteral("#%1").arg(v.fillColor, 6, 16, QLatin1Char('0')).toUpper());
            fill_->setCurrentIndex(fill_->count() - 1);
        }
    }
    fontColor_->setText(QStringLiteral("#%1").arg(v.fontColor, 6, 16, QLatin1Char('0')).toUpper());
    lineWidth_->setValue(v.lineWidth);
    visible_->setChecked(v.visible);
    locked_->setChecked(v.locked);
    const bool isText = v.kind == TObjectKind::Text;
    // Which fields are usable depends on the primary object alone: font, alignment, format and
    // sides need a text; border style and fill a text or a rectangle. Shape needs a rectangle,
    // line width anything but a picture, and position and size an object that is not locked.
    for (QWidget* wgt : std::initializer_list<QWidget*>{text_, font_, fontSize_, bold_, italic_, hAlign_,
                                                        vAlign_, displayFormat_, wordWrap_, underline_,
                                                        strikeOut_, rotation_, fontColor_})
        wgt->setEnabled(isText);
    const bool framed = isText || v.kind == TObjectKind::Rect;
    for (QWidget* wgt : std::initializer_list<QWidget*>{frame_, sides_[0], sides_[1], sides_[2], sides_[3]})
        wgt->setEnabled(isText);
    for (QWidget* wgt : std::initializer_list<QWidget*>{frameStyle_, fill_}) wgt->setEnabled(framed);
    shape_->setEnabled(v.kind == TObjectKind::Rect);
    for (QWidget* wgt : std::initializer_list<QWidget*>{x_, y_, w_, h_}) wgt->setEnabled(!v.locked);
    lineWidth_->setEnabled(v.kind != TObjectKind::Picture);
    picture_->setEnabled(v.kind == TObjectKind::Picture);
    refreshing_ = false;
}

void TDesigner::RefreshTitle() {
    const QString file = report_.FileName.isEmpty() ? QStringLiteral("未命名.frf")
                                                    : report_.FileName.section(QLatin1Char('/'), -1);
    setWindowTitle(QStringLiteral("单据设计 - %1%2%3")
                       .arg(file,
                            report_.ConvertedFromOlderFormat ? QStringLiteral("（由旧格式转换）") : QString(),
                            IsModified() ? QStringLiteral(" *") : QString()));
}

// Modified means that the undo stack is not at the state marked by the last save. Undoing back to
// that point therefore makes the template count as unmodified again.
bool TDesigner::IsModified() const { return !undo_->isClean(); }

// Replaces the whole template and refreshes the views, without recording an undo step itself. The
// page and the selection are brought back into range first, because RebuildScene reads both while
// it creates the items.
void TDesigner::ApplyTemplate(const TReportTemplate& tpl) {
    report_.Template = tpl;
    if (report_.Template.pages.empty()) report_.Template = TReportTemplate::Blank();
    page_ = std::clamp(page_, 0, static_cast<int>(report_.Template.pages.size()) - 1);
    const int count = static_cast<int>(report_.Template.pages[static_cast<size_t>(page_)].objects.size());
    std::erase_if(selection_, [count](int i) { return i >= count; });
    // If the primary object no longer exists, the topmost of those still selected takes over, or
    // none.
    if (selected_ >= count) selected_ = selection_.empty() ? -1 : selection_.back();
    RebuildScene();
    RefreshObjectList();
    RefreshVariables();
    RefreshTitle();
}

// Every undoable edit goes through here. The edit function runs exactly once, on a copy, before
// this method returns, so callers may capture locals by reference and collect results in them.
// What it needs to know about the live template, such as an object count, should be read before
// the call.
void TDesigner::Change(const QString& what, const std::function<void(TReportTemplate&)>& edit,
                       const QString& mergeKey) {
    TReportTemplate after = report_.Template;
    edit(after);
    // An edit without effect leaves no undo step and does not mark the template as modified.
    if (after == report_.Template) return;
    // QUndoStack::push runs the command's redo at once, so the change is made during this call.
    // Callers such as AddObject depend on that when they select the new object straight
    // afterwards.
    undo_->push(new TSnapshotCommand(this, report_.Template, std::move(after), what, mergeKey));
}

void TDesigner::EditSelection(const QString& what, const std::function<void(TReportObject&)>& edit,
                              const QString& mergeKey) {
    // With one object or none this is the same as EditSelected, which also deals with an empty
    // selection.
    if (selection_.size() <= 1) {
        EditSelected(what, edit, mergeKey);
        return;
    }
    const size_t p = static_cast<size_t>(page_);
    Change(
        what,
        [&](TReportTemplate& t) {
            // The indices are used unchecked: SetSelection and ApplyTemplate keep selection_
            // within the current page. The star added to the merge key below separates an edit of
            // several objects from one of the primary alone: "propFontSize3@0*" against
            // "propFontSize3@0".
            for (int i : selection_) edit(t.pages[p].objects[static_cast<size_t>(i)]);
        },
        mergeKey.isEmpty() ? QString() : mergeKey + QStringLiteral("@%1*").arg(page_));
}

void TDesigner::EditSelected(const QString& what, const std::function<void(TReportObject&)>& edit,
                             const QString& mergeKey) {
    if (!Selected()) return;
    const size_t p = static_cast<size_t>(page_), i = static_cast<size_t>(selected_);
    Change(
        what, [&](TReportTemplate& t) { edit(t.pages[p].objects[i]); },
        mergeKey.isEmpty() ? QString() : mergeKey + QStringLiteral("@%1").arg(page_));
}

// Tries base names with rising numbers until one is free on every page, ignoring case: with Memo1
// and memo2 in use, the next text is Memo3. The template is a parameter so that PasteObjects can
// pass the copy it is still filling.
QString TDesigner::UniqueName(TObjectKind kind, const TReportTemplate& in) const {
    const QString base = kind == TObjectKind::Text   ? QStringLiteral("Memo")
                         : kind == TObjectKind::Line ? QStringLiteral("Line")
                         : kind == TObjectKind::Rect ? QStringLiteral("Rect")
                                                     : QStringLiteral("Picture");
    for (int n = 1;; ++n) {
        const QString name = base + QString::number(n);
        bool taken = false;
        for (const TReportPage& page : in.pages)
            for (const TReportObject& o : page.objects)
                taken = taken || o.name.compare(name, Qt::CaseInsensitive) == 0;
        if (!taken) return name;
    }
}

void TDesigner::AddObject(TObjectKind kind) {
    TReportObject o;
    o.kind = kind;
    o.name = UniqueName(kind, report_.Template);
    const TReportPage& page = report_.Template.pages[static_cast<size_t>(page_)];
    // The width left between the margins: 210 mm paper with margins of 10 on both sides gives 190.
    const double areaWidth = page.PaperWidth() - page.marginLeft - page.marginRight;
    switch (kind) {
        case TObjectKind::Text:
            o.width = std::min(40.0, areaWidth);
            o.height = 5;
            o.text = o.name;
            break;
        case TObjectKind::Line:
            o.width = std::min(40.0, areaWidth);
            // Zero height makes a horizontal line; width and height are the offsets from its start
            // to its end.
            o.height = 0;
            break;
        case TObjectKind::Rect:
            o.width = 20;
            o.height = 10;
            break;
        case TObjectKind::Picture:
            o.width = 20;
            o.height = 20;
            break;
    }
    // Where the operator is looking, inside the page.
    if (content_) {
        // Takes the middle of the visible canvas from pixels to scene and then to page
        // coordinates, so a new object appears in view however far the canvas is scrolled or
        // zoomed.
        const QPointF c = content_->mapFromScene(view_->mapToScene(view_->viewport()->rect().center()));
        // Keeps the object between the margins sideways: at 40 mm wide in an area of 190, x may
        // run from 0 to 150. The inner maximum keeps the upper bound from falling below 0 when the
        // object is wider than the area. Downwards there is no limit.
        o.x = std::clamp(Snap(c.x() - o.width / 2, 1), 0.0, std::max(0.0, areaWidth - o.width));
        o.y = std::max(0.0, Snap(c.y() - o.height / 2, 1));
    }
    const size_t p = static_cast<size_t>(page_);
    // page refers into the live template, so the count is read before Change replaces it. The new
    // object goes to the end of the vector and thus gets this index.
    const int index = static_cast<int>(page.objects.size());
    // Set before the change, so that a refresh during it already shows the new object as the
    // selected one; SelectObject then confirms the state once the object exists.
    selected_ = index;
    selection_ = {index};
    Change(QStringLiteral("添加") + KindName(kind),
           [&](TReportTemplate& t) { t.pages[p].objects.push_back(o); });
    SelectObject(index);
}

void TDesigner::DeleteSelected() {
    std::vector<int> doomed;
    for (int i : selection_)
        if (IsMovable(i)) doomed.push_back(i);
    if (doomed.empty()) {
        // Tells the author why nothing happened when all selected objects are locked. In a mixed
        // selection the unlocked ones are deleted without this message.
        if (!selection_.empty()) ShowStatus(QStringLiteral("选中的对象已锁定，未删除"));
        return;
    }
    const size_t p = static_cast<size_t>(page_);
    // Cleared before the change, because after the deletion the old indices would point at other
    // objects.
    selected_ = -1;
    selection_.clear();
    Change(QStringLiteral("删除"), [&](TReportTemplate& t) {
        auto& objects = t.pages[p].objects;
        // Deletes from the highest index down, so that no deletion shifts an index still to come:
        // for 1 and 3, object 3 goes first and 1 is still in its place.
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it)
            objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(*it));
    });
    SyncSelection();
}

void TDesigner::SelectObject(int index) {
    SetSelection(index < 0 ? std::vector<int>{} : std::vector<int>{index}, index);
}

// Establishes what other methods rely on: selection_ is sorted, free of duplicates and within the
// page, and selected_ is one of its members, or -1 if it is empty. With five objects, the indices
// {4, 1, 4, 9} and primary 9 become {1, 4} with primary 4. Sorting has to precede std::unique,
// which removes only neighbouring duplicates.
void TDesigner::SetSelection(std::vector<int> indices, int primary) {
    const auto count = static_cast<int>(report_.Template.pages[static_cast<size_t>(page_)].objects.size());
    std::erase_if(indices, [count](int i) { return i < 0 || i >= count; });
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    selection_ = std::move(indices);
    if (!std::binary_search(selection_.begin(), selection_.end(), primary))
        primary = selection_.empty() ? -1 : selection_.back();
    selected_ = primary;
    SyncSelection();
}

// Returns the objects under a point in page coordinates, topmost first, which is the order ClickAt
// depends on.
std::vector<int> TDesigner::ObjectsAt(QPointF point) const {
    const double scale = view_->transform().m11() > 0 ? view_->transform().m11() : 4;
    // Dividing by the scale keeps the tolerance constant on screen: at about 3.78 pixels per
    // millimetre it is some 1.06 mm, and at twice that zoom half as much.
    const double tolerance = 4 / scale;  // four screen pixels
    const auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    std::vector<int> hits;
    for (size_t k = objects.size(); k-- > 0;) {
        const TReportObject& o = objects[k];
        bool hit = false;
        // A thick line is hit across its full width, and a thin one still within the tolerance.
        const double reach = std::max(tolerance, o.lineWidth / 2);
        if (o.kind == TObjectKind::Line) {
            hit =
                DistanceToSegment(point, QPointF(o.x, o.y), QPointF(o.x + o.width, o.y + o.height)) <= reach;
        } else if (o.kind == TObjectKind::Rect && o.fillColor < 0) {
            // An unfilled frame is taken by its outline only: a click inside reaches what it surrounds.
            const QRectF r = QRectF(o.x, o.y, o.width, o.height).normalized();
            const QPointF corners[] = {r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
            for (int c = 0; c < 4 && !hit; ++c)
                hit = DistanceToSegment(point, corners[c], corners[(c + 1) % 4]) <= reach;
        } else {
            // Texts, pictures and filled rectangles are hit anywhere inside, with a small extra
            // border. Normalising first matters, since a rectangle of negative size would not give
            // its real edges to the adjustment.
            hit = QRectF(o.x, o.y, o.width, o.height)
                      .normalized()
                      .adjusted(-tolerance / 2, -tolerance / 2, tolerance / 2, tolerance / 2)
                      .contains(point);
        }
        if (hit) hits.push_back(static_cast<int>(k));
    }
    return hits;
}

// Acts on the objects under the point: a plain click selects the topmost or clears the selection,
// Shift or Ctrl toggles the topmost, and Alt steps downwards. Shift and Ctrl are tested first and
// so win over Alt.
void TDesigner::ClickAt(QPointF point, Qt::KeyboardModifiers modifiers) {
    const std::vector<int> hits = ObjectsAt(point);
    if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) {
        // A miss with Shift or Ctrl held leaves the selection as it is, so a slip does not undo a
        // laborious choice.
        if (hits.empty()) return;
        std::vector<int> next = selection_;
        const auto at = std::find(next.begin(), next.end(), hits.front());
        if (at != next.end()) {
            next.erase(at);
            // If the primary object is the one taken out, -1 lets SetSelection appoint another
            // from the rest.
            SetSelection(next, selected_ == hits.front() ? -1 : selected_);
        } else {
            next.push_back(hits.front());
            SetSelection(next, hits.front());
        }
        return;
    }
    if (hits.empty()) {
        SelectObject(-1);
        return;
    }
    if (modifiers & Qt::AltModifier) {
        // The one beneath the selected one, round again to the top after the lowest.
        const auto at = std::find(hits.begin(), hits.end(), selected_);
        // With hits {7, 4, 2}, object 4 leads to 2, and 2 leads round to 7. If the selected object
        // is not under the point, the second hit is taken, since a plain click already reaches the
        // first; a lone hit is taken itself.
        const size_t next = at == hits.end() ? std::min<size_t>(1, hits.size() - 1)
                                             : (static_cast<size_t>(at - hits.begin()) + 1) % hits.size();
        SelectObject(hits[next]);
        return;
    }
    SelectObject(hits.front());
}

void TDesigner::SelectInRect(const QRectF& rect, bool add) {
    const auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    std::vector<int> picked = add ? selection_ : std::vector<int>{};
    for (size_t k = 0; k < objects.size(); ++k) {
        const TReportObject& o = objects[k];
        // A line has no area: it is picked when its box touches the band.
        QRectF box = QRectF(o.x, o.y, o.width, o.height).normalized();
        // An intersection test with a rectangle of zero width or height fails, so a horizontal or
        // vertical line gets a hundredth of a millimetre of thickness.
        if (box.width() == 0) box.setWidth(0.01);
        if (box.height() == 0) box.setHeight(0.01);
        if (rect.intersects(box)) picked.push_back(static_cast<int>(k));
    }
    // Adding to a selection keeps its primary object; a fresh band passes -1, so the topmost
    // object caught becomes the primary.
    SetSelection(picked, add ? selected_ : -1);
}

void TDesigner::SetCurrentPage(int index) {
    page_ = std::clamp(index, 0, static_cast<int>(report_.Template.pages.size()) - 1);
    // Selection indices refer to the current page only, so they are dropped before the views are
    // rebuilt for another one.
    selected_ = -1;
    selection_.clear();
    RebuildScene();
    RefreshObjectList();
}

void TDesigner::CommitGeometry(int index, const QRectF& rect) {
    const size_t p = static_cast<size_t>(page_);
    if (!IsMovable(index)) {
        // Rebuilding puts the item back where the template has it, so a locked object does not
        // stay in the shape it was dragged to.
        RebuildScene();
        return;
    }
    Change(QStringLiteral("改变大小"), [&](TReportTemplate& t) {
        TReportObject& o = t.pages[p].objects[static_cast<size_t>(index)];
        o.x = Round2(rect.x());
        o.y = Round2(rect.y());
        o.width = Round2(rect.width());
        o.height = Round2(rect.height());
    });
    // Needed even when Change found nothing to do: a drag that rounds back to the stored numbers
    // records no step, yet the item on the canvas has to return to them.
    RebuildScene();
    SyncSelection();
}

void TDesigner::CommitMove(double dx, double dy) {
    const size_t p = static_cast<size_t>(page_);
    Change(QStringLiteral("移动"), [&](TReportTemplate& t) {
        for (int i : selection_) {
            TReportObject& o = t.pages[p].objects[static_cast<size_t>(i)];
            // Locked objects may be part of the selection, but they stay where they are while the
            // others move.
            if (o.locked) continue;
            o.x = Round2(o.x + dx);
            o.y = Round2(o.y + dy);
        }
    });
    RebuildScene();
    SyncSelection();
}

// Shifts the selected objects, or with resize set changes their width and height, by the given
// millimetres. Sizes are not limited at zero: 1 mm reduced by 2 becomes -1, and the object then
// extends to the other side of its starting point.
void TDesigner::Nudge(double dx, double dy, bool resize) {
    const size_t p = static_cast<size_t>(page_);
    Change(resize ? QStringLiteral("改变大小") : QStringLiteral("移动"), [&](TReportTemplate& t) {
        for (int i : selection_) {
            TReportObject& o = t.pages[p].objects[static_cast<size_t>(i)];
            if (o.locked) continue;
            if (resize) {
                o.width = Round2(o.width + dx);
                o.height = Round2(o.height + dy);
            } else {
                o.x = Round2(o.x + dx);
                o.y = Round2(o.y + dy);
            }
        }
    });
}

void TDesigner::AlignSelection(TAlignEdge edge) {
    const std::vector<TReportObject> picked = SelectedObjects();
    if (picked.size() < 2) return;
    QRectF bounds;
    // Starting from a null rectangle works because uniting it with another yields the other one.
    // Locked objects count towards the bounds, so the rest can be aligned to them.
    for (const TReportObject& o : picked) bounds |= QRectF(o.x, o.y, o.width, o.height).normalized();
    const size_t p = static_cast<size_t>(page_);
    Change(QStringLiteral("对齐"), [&](TReportTemplate& t) {
        for (int i : selection_) {
            TReportObject& o = t.pages[p].objects[static_cast<size_t>(i)];
            if (o.locked) continue;
            // The shift is computed from the normalised box but added to x and y, so it also holds
            // for negative sizes: with x=30 and width=-10 the left edge is 20; aligning it to 5
            // gives a shift of -15 and x=15, so the object covers 5 to 15.
            const QRectF box = QRectF(o.x, o.y, o.width, o.height).normalized();
            double dx = 0, dy = 0;
            switch (edge) {
                case TAlignEdge::Left:
                    dx = bounds.left() - box.left();
                    break;
                case TAlignEdge::HCenter:
                    dx = bounds.center().x() - box.center().x();
                    break;
                case TAlignEdge::Right:
                    dx = bounds.right() - box.right();
                    break;
                case TAlignEdge::Top:
                    dy = bounds.top() - box.top();
                    break;
                case TAlignEdge::VCenter:
                    dy = bounds.center().y() - box.center().y();
                    break;
                case TAlignEdge::Bottom:
                    dy = bounds.bottom() - box.bottom();
                    break;
            }
            o.x = Round2(o.x + dx);
            o.y = Round2(o.y + dy);
        }
    });
}

// Spaces three or more objects so that the gaps between neighbours are equal, while the first and
// the last stay in place. Take starts 0, 15, 60 with extents 10, 10, 20: the span is 80, 40 of it
// is used, two gaps of 20 remain, and the starts become 0, 30, 60.
void TDesigner::DistributeSelection(Qt::Orientation orientation) {
    if (selection_.size() < 3) return;
    const bool across = orientation == Qt::Horizontal;
    const size_t p = static_cast<size_t>(page_);
    Change(QStringLiteral("等距分布"), [&](TReportTemplate& t) {
        auto& objects = t.pages[p].objects;
        std::vector<int> order = selection_;
        auto start = [&](int i) {
            const TReportObject& o = objects[static_cast<size_t>(i)];
            return across ? std::min(o.x, o.x + o.width) : std::min(o.y, o.y + o.height);
        };
        auto extent = [&](int i) {
            const TReportObject& o = objects[static_cast<size_t>(i)];
            return std::abs(across ? o.width : o.height);
        };
        // Sorts by real position, as the order in the selection is the stacking order and says
        // nothing about who stands next to whom.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return start(a) < start(b); });
        double used = 0;
        for (int i : order) used += extent(i);
        const double first = start(order.front());
        const double span = start(order.back()) + extent(order.back()) - first;
        // The gap turns negative when the objects need more room than the span offers; they then
        // overlap by equal amounts. The check for three objects above rules out a division by
        // zero.
        const double gap = (span - used) / static_cast<double>(order.size() - 1);
        double at = first;
        for (int i : order) {
            TReportObject& o = objects[static_cast<size_t>(i)];
            // The difference between wanted and present start is added to the coordinate, which is
            // right for negative sizes as well. A locked object stays put but still takes up its
            // place in the row, because the position advances past it all the same.
            if (!o.locked) (across ? o.x : o.y) += Round2(at - start(i));
            at += extent(i) + gap;
        }
    });
}

void TDesigner::BringToFront() {
    if (selection_.empty()) return;
    const size_t p = static_cast<size_t>(page_);
    // A copy, because the selection is a member that may be adjusted while the change is applied,
    // and both the edit and the new indices need the original.
    const std::vector<int> moved = selection_;
    const int count = static_cast<int>(report_.Template.pages[p].objects.size());
    // Restack keeps the order among the moved objects, so the primary is found again by its rank.
    // With six objects, {1, 3} selected and 3 as primary, the rank is 1, the new indices are {4,
    // 5} and the primary becomes 5.
    const int primaryRank =
        static_cast<int>(std::find(moved.begin(), moved.end(), selected_) - moved.begin());
    Change(QStringLiteral("置于顶层"), [&](TReportTemplate& t) { Restack(t.pages[p].objects, moved, true); });
    std::vector<int> now;
    for (size_t k = 0; k < moved.size(); ++k)
        now.push_back(count - static_cast<int>(moved.size()) + static_cast<int>(k));
    SetSelection(now,
                 primaryRank < static_cast<int>(now.size()) ? now[static_cast<size_t>(primaryRank)] : -1);
}

void TDesigner::SendToBack() {
    if (selection_.empty()) return;
    const size_t p = static_cast<size_t>(page_);
    const std::vector<int> moved = selection_;
    const int primaryRank =
        static_cast<int>(std::find(moved.begin(), moved.end(), selected_) - moved.begin());
    Change(QStringLiteral("置于底层"),
           [&](TReportTemplate& t) { Restack(t.pages[p].objects, moved, false); });
    std::vector<int> now;
    // At the bottom the moved objects fill the indices from 0 upwards in their old order.
    for (size_t k = 0; k < moved.size(); ++k) now.push_back(static_cast<int>(k));
    SetSelection(now,
                 primaryRank < static_cast<int>(now.size()) ? now[static_cast<size_t>(primaryRank)] : -1);
}

// Swaps the primary object with its neighbour in the stack and does nothing at either end. Only
// the sign of step counts, and afterwards the moved object alone is selected.
void TDesigner::MoveInOrder(int step) {
    if (selected_ < 0) return;
    const size_t p = static_cast<size_t>(page_);
    const int count = static_cast<int>(report_.Template.pages[p].objects.size());
    const int to = selected_ + (step > 0 ? 1 : -1);
    if (to < 0 || to >= count) return;
    const int from = selected_;
    Change(step > 0 ? QStringLiteral("上移") : QStringLiteral("下移"), [&](TReportTemplate& t) {
        std::swap(t.pages[p].objects[static_cast<size_t>(from)], t.pages[p].objects[static_cast<size_t>(to)]);
    });
    SelectObject(to);
}

void TDesigner::Copy() {
    const std::vector<TReportObject> picked = SelectedObjects();
    if (picked.empty()) return;
    // The objects travel as a template of one page: any designer reads them back.
    TReportTemplate carrier = TReportTemplate::Blank();
    carrier.pages[0].objects = picked;
    // Ownership passes to the clipboard in setMimeData, so this object is not deleted here.
    auto* mime = new QMimeData;
    mime->setData(QLatin1String(kObjectsMimeType), SerializeTemplate(carrier));
    QStringList texts;
    for (const TReportObject& o : picked)
        if (o.kind == TObjectKind::Text) texts << o.text;
    // The texts go along in plain form too, one per line, so that other programs can paste them.
    mime->setText(texts.join(QLatin1Char('\n')));
    QApplication::clipboard()->setMimeData(mime);
    ShowStatus(QStringLiteral("已复制 %1 个对象").arg(picked.size()));
}

// Locked objects are copied but not removed, because DeleteSelected skips them.
void TDesigner::Cut() {
    Copy();
    DeleteSelected();
}

void TDesigner::Paste() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime || !mime->hasFormat(QLatin1String(kObjectsMimeType))) return;
    TReportTemplate carrier;
    try {
        carrier = ParseTemplate(mime->data(QLatin1String(kObjectsMimeType)));
    } catch (const TReportError& e) {
        ShowStatus(QStringLiteral("剪贴板中的对象无法读取：") + QString::fromStdString(e.what()));
        return;
    }
    if (carrier.pages.empty()) return;
    PasteObjects(carrier.pages[0].objects, 0);
}

// Does the work of copy and paste without replacing what is on the clipboard.
void TDesigner::Duplicate() { PasteObjects(SelectedObjects(), 0); }

void TDesigner::PasteObjects(std::vector<TReportObject> objects, double offset) {
    if (objects.empty()) return;
    const size_t p = static_cast<size_t>(page_);
    const auto& here = report_.Template.pages[p].objects;
    // Where a copy would hide its original exactly, it goes a little down and to the right.
    auto covers = [&](double off) {
        // Compares kind and position with a tolerance of 0.01 mm; one match is enough to shift the
        // whole group, which keeps the copies' relative places. Duplicating an object at (10, 10)
        // that already has a copy at (12, 12) finds offsets 0 and 2 occupied and settles on 4, so
        // the new one lands at (14, 14).
        for (const TReportObject& o : objects)
            for (const TReportObject& h : here)
                if (h.kind == o.kind && std::abs(h.x - (o.x + off)) < 0.01 &&
                    std::abs(h.y - (o.y + off)) < 0.01)
                    return true;
        return false;
    };
    while (covers(offset)) offset += 2;
    // Read before the change, since here refers into the live template. The pasted objects will
    // take the indices from this one on.
    const int first = static_cast<int>(here.size());
    Change(QStringLiteral("粘贴"), [&](TReportTemplate& t) {
        for (TReportObject o : objects) {
            o.x = Round2(o.x + offset);
            o.y = Round2(o.y + offset);
            // A copy of a locked object starts unlocked, so it can be moved from where it was
            // pasted.
            o.locked = false;
            // An empty name counts as taken. The test runs against the copy being filled, so
            // objects pasted earlier in the same step are seen too: two objects called Memo1,
            // pasted where Memo1 exists, become Memo2 and Memo3.
            bool taken = o.name.isEmpty();
            for (const TReportPage& page : t.pages)
                for (const TReportObject& other : page.objects)
                    taken = taken || other.name.compare(o.name, Qt::CaseInsensitive) == 0;
            if (taken) o.name = UniqueName(o.kind, t);
            t.pages[p].objects.push_back(std::move(o));
        }
    });
    std::vector<int> pasted;
    for (size_t k = 0; k < objects.size(); ++k) pasted.push_back(first + static_cast<int>(k));
    SetSelection(pasted);
}

void TDesigner::InsertVariable(const QString& name) {
    TReportObject* o = Selected();
    const QString placeholder = QStringLiteral("[%1]").arg(name);
    if (!o || o->kind != TObjectKind::Text) {
        // Nothing to put it in: a new text holding just the placeholder.
        AddObject(TObjectKind::Text);
        // AddObject has selected the new text, so this edit reaches it and replaces its default
        // text. The pointer o is not used again, as the template has been replaced in between.
        EditSelected(QStringLiteral("插入变量"), [&](TReportObject& t) { t.text = placeholder; });
        return;
    }
    // Inserting through the field puts the placeholder at the caret, and its textChanged handler
    // records the edit. Otherwise the placeholder is appended to the end of the text.
    if (text_->hasFocus()) {
        text_->insertPlainText(placeholder);
        return;
    }
    EditSelected(QStringLiteral("插入变量"), [&](TReportObject& t) { t.text += placeholder; });
}

void TDesigner::PageSettings() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("页面设置"));
    auto* form = new QFormLayout(&dialog);
    const TReportPage page = report_.Template.pages[static_cast<size_t>(page_)];
    auto spin = [&](const QString& label, double value, double lo) {
        auto* s = new QDoubleSpinBox(&dialog);
        s->setRange(lo, 2000);
        s->setDecimals(1);
        s->setValue(value);
        s->setSuffix(QStringLiteral(" mm"));
        form->addRow(label, s);
        return s;
    };
    QDoubleSpinBox* width = spin(QStringLiteral("纸宽"), page.width, 1);
    QDoubleSpinBox* height = spin(QStringLiteral("纸高"), page.height, 1);
    auto* orientation = new QComboBox(&dialog);
    orientation->addItems({QStringLiteral("纵向"), QStringLiteral("横向")});
    orientation->setCurrentIndex(page.landscape ? 1 : 0);
    form->addRow(QStringLiteral("方向"), orientation);
    QDoubleSpinBox* left = spin(QStringLiteral("左边距"), page.marginLeft, 0);
    QDoubleSpinBox* top = spin(QStringLiteral("上边距"), page.marginTop, 0);
    QDoubleSpinBox* right = spin(QStringLiteral("右边距"), page.marginRight, 0);
    QDoubleSpinBox* bottom = spin(QStringLiteral("下边距"), page.marginBottom, 0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Nothing is written before this point, so cancelling needs no undoing. On acceptance, all the
    // values go into a single undo step.
    if (dialog.exec() != QDialog::Accepted) return;
    const size_t p = static_cast<size_t>(page_);
    Change(QStringLiteral("页面设置"), [&](TReportTemplate& t) {
        TReportPage& pg = t.pages[p];
        pg.width = width->value();
        pg.height = height->value();
        pg.landscape = orientation->currentIndex() == 1;
        pg.marginLeft = left->value();
        pg.marginTop = top->value();
        pg.marginRight = right->value();
        pg.marginBottom = bottom->value();
    });
}

void TDesigner::PrinterSettings() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("打印机"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* useDefault = new QRadioButton(
        QStringLiteral("系统默认打印机（%1）")
            .arg(QPrinterInfo::defaultPrinterName().isEmpty() ? QStringLiteral("未设置")
                                                              : QPrinterInfo::defaultPrinterName()),
        &dialog);
    auto* named = new QRadioButton(QStringLiteral("指定打印机："), &dialog);
    auto* names = new QComboBox(&dialog);
    names->addItems(QPrinterInfo::availablePrinterNames());
    const TReportTemplate& t = report_.Template;
    // A stored printer missing from this computer is still offered, marked as not installed, so
    // that opening and accepting the dialog does not silently replace it. Its true name sits in
    // the item's data, apart from the marked caption.
    if (!t.printerName.isEmpty() && names->findText(t.printerName) < 0)
        names->addItem(t.printerName + QStringLiteral("（未安装）"), t.printerName);
    // Installed printers were added by caption only. Giving each its name as data lets the lookup
    // and the result below use the data for all entries alike.
    for (int i = 0; i < names->count(); ++i)
        if (names->itemData(i).isNull()) names->setItemData(i, names->itemText(i));
    // findData returns -1 when the stored name is not in the list; the first entry is chosen then.
    names->setCurrentIndex(std::max(0, names->findData(t.printerName)));
    (t.useDefaultPrinter || names->count() == 0 ? useDefault : named)->setChecked(true);
    named->setEnabled(names->count() > 0);
    layout->addWidget(useDefault);
    layout->addWidget(named);
    layout->addWidget(names);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) return;
    const bool def = useDefault->isChecked();
    // Choosing the default printer keeps the name stored so far, so it is still there when the
    // author switches back to a named one.
    const QString name = def ? t.printerName : names->currentData().toString();
    Change(QStringLiteral("打印机"), [&](TReportTemplate& tpl) {
        tpl.useDefaultPrinter = def;
        tpl.printerName = name;
    });
}

void TDesigner::LoadPicture() {
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("载入图片"), QString(), QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
    if (file.isEmpty()) return;
    QImageReader reader(file);
    // Photos often carry their orientation as a tag only; this makes the reader turn the image
    // accordingly.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("无法读取图片 %1：%2").arg(file, reader.errorString()));
        return;
    }
    SetPicture(image);
}

void TDesigner::SetPicture(const QImage& image) {
    if (image.isNull()) return;
    // A selected picture object receives the new image; in any other case a new object is added
    // for it.
    const bool created = !Selected() || Selected()->kind != TObjectKind::Picture;
    if (created) AddObject(TObjectKind::Picture);
    // Fetched after AddObject, because a pointer taken earlier would lead into the template that
    // has been replaced.
    const TReportObject* o = Selected();
    // A new box takes the picture's proportions, so that it fills it.
    QSizeF box(o->width, o->height);
    // A new box is 20 mm wide, so an image of 800 by 600 pixels gets a height of 20 * 600 / 800 =
    // 15 mm. An existing box keeps the size the author gave it.
    if (created) box.setHeight(Round2(box.width() * image.height() / image.width()));
    // The printer's finest resolution when it is known and coarser than what a receipt needs.
    const int dpi = PictureDpi();
    const QByteArray bytes = EncodePicture(image, box, dpi);
    EditSelected(QStringLiteral("载入图片"), [&](TReportObject& t) {
        t.png = bytes;
        t.height = box.height();
    });
    ShowStatus(
        QStringLiteral("图片已按 %1 dpi 存入模板（%2 KB）").arg(dpi).arg((bytes.size() + 1023) / 1024));
}

int TDesigner::PictureDpi() const {
    // The printer's finest resolution when it is known and coarser than what a receipt needs.
    int dpi = kMaxPictureDpi;
    // If the printer is not found or reports no resolutions, the limit stays at kMaxPictureDpi.
    const QPrinterInfo printer = QPrinterInfo::printerInfo(report_.SelectedPrinter());
    if (!printer.isNull()) {
        const QList<int> resolutions = printer.supportedResolutions();
        if (!resolutions.isEmpty())
            dpi = std::min(dpi, *std::max_element(resolutions.begin(), resolutions.end()));
    }
    return dpi;
}

// Re-encodes oversized pictures on every page as one undo step and returns how many changed. The
// counters are filled inside the edit, which Change runs once before returning, so they are
// complete when the message is put together.
int TDesigner::ShrinkPictures() {
    const int dpi = PictureDpi();
    int shrunk = 0;
    qsizetype before = 0, after = 0;
    Change(QStringLiteral("压缩图片"), [&](TReportTemplate& t) {
        for (TReportPage& page : t.pages)
            for (TReportObject& o : page.objects) {
                if (o.kind != TObjectKind::Picture || o.png.isEmpty()) continue;
                const QImage image = QImage::fromData(o.png);
                if (image.isNull()) continue;  // kept as it is: not ours to drop
                // One that already fits is left alone: storing it again would only lose quality.
                const QSize most = MostPixels(QSizeF(o.width, o.height), dpi);
                if (image.width() <= most.width() && image.height() <= most.height()) continue;
                const QByteArray smaller = EncodePicture(image, QSizeF(o.width, o.height), dpi);
                // A failed or no smaller encoding is discarded and the original stays. If this
                // holds for all pictures, the template is unchanged and no undo step is made.
                if (smaller.isEmpty() || smaller.size() >= o.png.size()) continue;
                before += o.png.size();
                after += smaller.size();
                o.png = smaller;
                ++shrunk;
            }
    });
    ShowStatus(shrunk == 0 ? QStringLiteral("没有可以压缩的图片")
                           : QStringLiteral("已压缩 %1 张图片：%2 KB → %3 KB")
                                 .arg(shrunk)
                                 .arg((before + 1023) / 1024)
                                 .arg((after + 1023) / 1024));
    return shrunk;
}

// Prepares the pages through the callback given to the constructor; without one the preview is
// empty. Sample values are filled into a copy, so neither the template nor the undo stack notices
// them.
std::vector<TPreparedPage> TDesigner::PreparePreview() const {
    if (!preview_) return {};
    if (samples_.empty()) return preview_(report_.Template);
    // Sample values stand in for the placeholders they name, in a copy of the template.
    TReportTemplate tpl = report_.Template;
    for (TReportPage& page : tpl.pages)
        for (TReportObject& o : page.objects) {
            if (o.kind != TObjectKind::Text) continue;
            // Only the exact form is replaced: the sample for Title takes the place of "[Title]"
            // in a text, while a differently spelled placeholder is left for the callback.
            for (const auto& [name, value] : samples_)
                if (!value.isEmpty()) o.text.replace(QStringLiteral("[%1]").arg(name), value);
        }
    return preview_(tpl);
}

void TDesigner::ShowPreview() {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("preview"));
    dialog.setWindowTitle(QStringLiteral("预览"));
    auto* layout = new QHBoxLayout(&dialog);
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel(QStringLiteral("示例值（留空则用打印时的值）"), &dialog));
    auto* table = new QTableWidget(&dialog);
    table->setObjectName(QStringLiteral("samples"));
    table->setColumnCount(2);
    table->setHorizontalHeaderLabels({QStringLiteral("变量"), QStringLiteral("示例值")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    QStringList names;
    for (const char* name : kClientVariables) names << QLatin1String(name);
    for (const auto& [name, value] : report_.Template.variables) names << name;
    table->setRowCount(static_cast<int>(names.size()));
    for (int r = 0; r < names.size(); ++r) {
        auto* key = new QTableWidgetItem(names[r]);
        // The name column is read-only, because its text is the key under which the sample is
        // stored.
        key->setFlags(key->flags() & ~Qt::ItemIsEditable);
        table->setItem(r, 0, key);
        // Samples are kept in a member of the designer, so values typed in an earlier preview are
        // still there when it is opened again.
        const auto it = samples_.find(names[r]);
        table->setItem(r, 1, new QTableWidgetItem(it == samples_.end() ? QString() : it->second));
    }
    side->addWidget(table);
    layout->addLayout(side, 0);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setAlignment(Qt::AlignHCenter);
    layout->addWidget(scroll, 1);
    // Pages are drawn at twice the screen's resolution. At 96 dpi that makes about 7.56 dots per
    // millimetre, so a sheet 210 mm wide becomes 1587 pixels.
    const double dotsPerMm = 2 * (logicalDpiX() > 0 ? logicalDpiX() : 96) / 25.4;
    auto render = [&] {
        std::vector<TPreparedPage> pages;
        // An error while preparing is shown to the author and leaves pages empty, so the preview
        // goes blank but the dialog stays usable. Exceptions must not travel through Qt's event
        // loop, from which this function is also called.
        try {
            pages = PreparePreview();
        } catch (const std::exception& e) {
            QMessageBox::warning(&dialog, QStringLiteral("预览"), QString::fromStdString(e.what()));
        }
        auto* holder = new QWidget;
        auto* column = new QVBoxLayout(holder);
        for (const TPreparedPage& page : pages) {
            QImage image(QSize(qRound(page.layout.PaperWidth() * dotsPerMm),
                               qRound(page.layout.PaperHeight() * dotsPerMm)),
                         QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            // With this scale RenderPage can draw in millimetres.
            painter.scale(dotsPerMm, dotsPerMm);
            RenderPage(painter, page);
            // The painter has to finish before the image is converted to a pixmap.
            painter.end();
            auto* label = new QLabel(holder);
            label->setPixmap(QPixmap::fromImage(image));
            label->setFrameShape(QFrame::Box);
            column->addWidget(label, 0, Qt::AlignHCenter);
        }
        scroll->setWidget(holder);  // the previous pages go with their holder
    };
    // Connected only after the table has been filled; otherwise each cell set above would start a
    // rendering of its own.
    connect(table, &QTableWidget::itemChanged, &dialog, [&](QTableWidgetItem* item) {
        if (item->column() != 1) return;
        const QString name = table->item(item->row(), 0)->text();
        // An emptied cell removes the sample instead of storing an empty one, so the callback
        // supplies the value again.
        if (item->text().isEmpty())
            samples_.erase(name);
        else
            samples_[name] = item->text();
        render();
    });
    render();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    side->addWidget(buttons);
    dialog.resize(1000, 720);
    dialog.exec();
}

// A report without a file name passes an empty path, which makes SaveAs ask for one.
bool TDesigner::Save() { return SaveAs(report_.FileName); }

// Returns true only once the file has been written. A cancelled question, a template over the size
// limit or a failed write gives false, which reject relies on to keep the dialog open.
bool TDesigner::SaveAs(const QString& path) {
    QString target = path;
    if (target.isEmpty()) {
        // Our own question below replaces the dialog's, so the author is asked once.
        target = QFileDialog::getSaveFileName(
            this, QStringLiteral("另存为"), report_.FileName.isEmpty() ? proposedPath_ : report_.FileName,
            QStringLiteral("单据模板 (*.frf)"), nullptr, QFileDialog::DontConfirmOverwrite);
        if (target.isEmpty()) return false;
    }
    // A file the print step and the designer would refuse to read is never written.
    if (const qsizetype size = SerializeTemplate(report_.Template).size(); size > kMaxTemplateFileSize) {
        QMessageBox::critical(
            this, QStringLiteral("保存"),
            QStringLiteral("模板共 %1 MB，超过可读取的 %2 MB，未保存。请用“压缩图片”或删除图片后再保存。")
                .arg(size / (1024 * 1024))
                .arg(kMaxTemplateFileSize / (1024 * 1024)));
        return false;
    }
    // The file functions take the path in the local code page, while the questions and messages
    // below use the Unicode form in target.
    const std::string local = Utf8ToLocal(target.toStdString());
    // Replacing the report's own file needs no confirmation if it is already in this program's
    // format; any other existing file does.
    const bool sameFile = target == report_.FileName;
    const TOverwritePlan plan = PlanOverwrite(local);
    const QString title = QStringLiteral("保存");
    const std::initializer_list<std::pair<QMessageBox::StandardButton, QString>> saveOrCancel = {
        {QMessageBox::Save, QStringLiteral("保存")}, {QMessageBox::Cancel, QStringLiteral("取消")}};
    switch (plan.existing) {
        case TExistingTemplate::None:
            break;
        case TExistingTemplate::Ours:
            if (!sameFile && Ask(this, title, QStringLiteral("文件 %1 已存在，要替换它吗？").arg(target),
                                 saveOrCancel, QMessageBox::Cancel) != QMessageBox::Save)
                return false;
            break;
        case TExistingTemplate::OlderFormat:
            // The question is skipped when the report was itself converted from this very file,
            // since the author was told about the conversion and the backup when the designer
            // opened.
            if (!(sameFile && report_.ConvertedFromOlderFormat) &&
                Ask(this, title,
                    QStringLiteral("文件 %1 是旧格式的模板，保存将以本程序的格式替换它。\n原文件将保留为 "
                                   "%2。\n要保存吗？")
                        .arg(target, Shown(plan.backupPath)),
                    saveOrCancel, QMessageBox::Cancel) != QMessageBox::Save)
                return false;
            break;
        case TExistingTemplate::Unreadable:
            if (Ask(this, title,
                    QStringLiteral("设计器无法读取文件 %1，保存将替换它。\n原文件将保留为 %2。\n要保存吗？")
                        .arg(target, Shown(plan.backupPath)),
                    saveOrCancel, QMessageBox::Cancel) != QMessageBox::Save)
                return false;
            break;
    }
    try {
        // The backup is made first. If it fails, the exception skips the write and the original
        // file remains as it was.
        if (!plan.backupPath.empty()) KeepOriginal(local, plan.backupPath);
        report_.SaveToFile(local);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, title, QString::fromStdString(e.what()));
        return false;
    }
    // From now on the file is in the present format, so the next save treats it as an ordinary
    // one.
    report_.ConvertedFromOlderFormat = false;
    undo_->setClean();
    // Called explicitly because cleanChanged fires only when the state really changes. A converted
    // template saved without edits was clean already, yet its title must lose the conversion note.
    RefreshTitle();
    ShowStatus(plan.backupPath.empty()
                   ? QStringLiteral("已保存 %1").arg(target)
                   : QStringLiteral("已保存 %1；原文件保留为 %2").arg(target, Shown(plan.backupPath)));
    return true;
}

// Esc and the window's close button both arrive here in a QDialog, so this one question covers
// every way of leaving the editor.
void TDesigner::reject() {
    if (IsModified()) {
        const auto answer = Ask(this, QStringLiteral("单据设计"), QStringLiteral("模板已修改，是否保存？"),
                                {{QMessageBox::Save, QStringLiteral("保存")},
                                 {QMessageBox::Discard, QStringLiteral("不保存")},
                                 {QMessageBox::Cancel, QStringLiteral("取消")}},
                                QMessageBox::Save);
        if (answer == QMessageBox::Cancel) return;
        // If saving fails or is cancelled, the dialog stays open and the changes are not lost.
        if (answer == QMessageBox::Save && !Save()) return;
    }
    QDialog::reject();
}

}  // namespace varnelle
