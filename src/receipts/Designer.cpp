#include "receipts/Designer.h"

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QFormLayout>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QUndoStack>
#include <QVBoxLayout>

#include <cmath>

#include "receipts/designer/DesignView.h"
#include "receipts/designer/DesignerCommon.h"
#include "receipts/designer/ObjectItem.h"
#include "receipts/designer/SnapshotCommand.h"
#include "support/CodePage.h"

namespace varnelle {

namespace {

const char* const kClientVariables[] = {"Title",    "JFXM",   "TelNo",    "PayMoney",  "TelName", "RestMoney",
                                        "BillMemo", "Adress", "NameFile", "MoneyFile", "JFDate"};

}  // namespace

TDesigner::TDesigner(TReport& report, PreviewFn preview, QString proposedPath, QWidget* parent)
    : QDialog(parent), report_(report), preview_(std::move(preview)), proposedPath_(std::move(proposedPath)) {
    setObjectName(QStringLiteral("TDesigner"));
    setModal(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    if (report_.Template.pages.empty()) report_.Template = TReportTemplate::Blank();
    undo_ = new QUndoStack(this);
    connect(undo_, &QUndoStack::cleanChanged, this, [this] { RefreshTitle(); });
    BuildUi();
    RebuildScene();
    RefreshPanel();
    RefreshTitle();
    resize(1180, 760);
}

TDesigner::~TDesigner() = default;

void TDesigner::BuildUi() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* tools = new QToolBar(this);
    tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
    root->addWidget(tools);
    auto add = [&](const char* name, const QString& text, const QKeySequence& key, auto fn) {
        QAction* a = tools->addAction(text);
        a->setObjectName(QLatin1String(name));
        if (!key.isEmpty()) {
            a->setShortcut(key);
            a->setShortcutContext(Qt::WindowShortcut);
        }
        connect(a, &QAction::triggered, this, fn);
        return a;
    };
    add("actAddText", QStringLiteral("文本"), {}, [this] { AddObject(TObjectKind::Text); });
    add("actAddLine", QStringLiteral("直线"), {}, [this] { AddObject(TObjectKind::Line); });
    add("actAddRect", QStringLiteral("矩形"), {}, [this] { AddObject(TObjectKind::Rect); });
    add("actAddPicture", QStringLiteral("图片"), {}, [this] { AddObject(TObjectKind::Picture); });
    add("actDelete", QStringLiteral("删除"), {}, [this] { DeleteSelected(); });
    tools->addSeparator();
    // Fixed captions (the step's name goes to the tooltip), so the toolbar does not jump.
    QAction* undoAction =
        add("actUndo", QStringLiteral("撤销"), QKeySequence::Undo, [this] { undo_->undo(); });
    QAction* redoAction =
        add("actRedo", QStringLiteral("重做"), QKeySequence::Redo, [this] { undo_->redo(); });
    undoAction->setEnabled(false);
    redoAction->setEnabled(false);
    connect(undo_, &QUndoStack::canUndoChanged, undoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::canRedoChanged, redoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::undoTextChanged, undoAction,
            [undoAction](const QString& t) { undoAction->setToolTip(QStringLiteral("撤销 ") + t); });
    connect(undo_, &QUndoStack::redoTextChanged, redoAction,
            [redoAction](const QString& t) { redoAction->setToolTip(QStringLiteral("重做 ") + t); });
    tools->addSeparator();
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
            t.pages.push_back(t.pages.empty() ? TReportPage{} : t.pages[static_cast<size_t>(page_)]);
            t.pages.back().objects.clear();
        });
        SetCurrentPage(static_cast<int>(report_.Template.pages.size()) - 1);
    });
    add("actDeletePage", QStringLiteral("删页"), {}, [this] {
        if (report_.Template.pages.size() <= 1) return;
        const int p = page_;
        Change(QStringLiteral("删页"), [p](TReportTemplate& t) { t.pages.erase(t.pages.begin() + p); });
    });
    add("actPage", QStringLiteral("页面设置"), {}, [this] { PageSettings(); });
    add("actPrinter", QStringLiteral("打印机"), {}, [this] { PrinterSettings(); });
    tools->addSeparator();
    add("actPreview", QStringLiteral("预览"), {}, [this] { ShowPreview(); });
    add("actSave", QStringLiteral("保存"), QKeySequence::Save, [this] { Save(); });
    add("actSaveAs", QStringLiteral("另存为"), {}, [this] { SaveAs({}); });

    auto* split = new QSplitter(this);
    root->addWidget(split, 1);

    auto* left = new QWidget(split);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(4, 4, 0, 0);
    leftLayout->addWidget(new QLabel(QStringLiteral("变量（双击插入）"), left));
    variables_ = new QListWidget(left);
    leftLayout->addWidget(variables_);
    variables_->setObjectName(QStringLiteral("variables"));
    variables_->setToolTip(QStringLiteral("双击把变量插入选中的文本"));
    connect(variables_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { InsertVariable(item->data(Qt::UserRole).toString()); });

    scene_ = new QGraphicsScene(this);
    view_ = new TDesignView(this, scene_);
    split->addWidget(view_);

    auto* scroll = new QScrollArea(split);
    scroll->setWidgetResizable(true);
    panel_ = new QWidget;
    scroll->setWidget(panel_);
    auto* form = new QFormLayout(panel_);
    kindLabel_ = new QLabel(panel_);
    form->addRow(QStringLiteral("类型"), kindLabel_);
    name_ = new QLineEdit(panel_);
    name_->setObjectName(QStringLiteral("propName"));
    form->addRow(QStringLiteral("名称"), name_);
    auto spin = [&](const QString& label, const char* key, double lo, double hi, double stepSize,
                    auto setter) {
        auto* s = new QDoubleSpinBox(panel_);
        s->setObjectName(QLatin1String(key));
        s->setRange(lo, hi);
        s->setDecimals(2);
        s->setSingleStep(stepSize);
        form->addRow(label, s);
        connect(s, &QDoubleSpinBox::valueChanged, this, [this, s, label, key, setter](double v) {
            if (refreshing_) return;
            EditSelected(
                label, [setter, v](TReportObject& o) { setter(o, v); },
                QLatin1String(key) + QString::number(selected_));
            (void)s;
        });
        return s;
    };
    x_ = spin(QStringLiteral("左 (mm)"), "propX", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.x = v; });
    y_ = spin(QStringLiteral("上 (mm)"), "propY", -2000, 2000, 0.5,
              [](TReportObject& o, double v) { o.y = v; });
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
    fontSize_ = spin(QStringLiteral("字号 (磅)"), "propFontSize", 1, 400, 0.5,
                     [](TReportObject& o, double v) { o.fontSize = v; });
    bold_ = new QCheckBox(QStringLiteral("粗体"), panel_);
    italic_ = new QCheckBox(QStringLiteral("斜体"), panel_);
    auto* styleRow = new QHBoxLayout;
    styleRow->addWidget(bold_);
    styleRow->addWidget(italic_);
    form->addRow(QString(), styleRow);
    hAlign_ = new QComboBox(panel_);
    hAlign_->addItems({QStringLiteral("左对齐"), QStringLiteral("居中"), QStringLiteral("右对齐")});
    form->addRow(QStringLiteral("水平对齐"), hAlign_);
    vAlign_ = new QComboBox(panel_);
    vAlign_->addItems({QStringLiteral("顶端"), QStringLiteral("居中"), QStringLiteral("底端")});
    form->addRow(QStringLiteral("垂直对齐"), vAlign_);
    wordWrap_ = new QCheckBox(QStringLiteral("自动换行"), panel_);
    form->addRow(QString(), wordWrap_);
    frame_ = new QCheckBox(QStringLiteral("边框"), panel_);
    form->addRow(QString(), frame_);
    lineWidth_ = spin(QStringLiteral("线宽 (mm)"), "propLineWidth", 0, 50, 0.1,
                      [](TReportObject& o, double v) { o.lineWidth = v; });
    visible_ = new QCheckBox(QStringLiteral("可见"), panel_);
    visible_->setObjectName(QStringLiteral("propVisible"));
    form->addRow(QString(), visible_);
    picture_ = new QPushButton(QStringLiteral("载入图片…"), panel_);
    form->addRow(QString(), picture_);

    connect(name_, &QLineEdit::editingFinished, this, [this] {
        if (refreshing_) return;
        const QString v = name_->text();
        EditSelected(QStringLiteral("名称"), [v](TReportObject& o) { o.name = v; });
    });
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
        EditSelected(QStringLiteral("字体"), [family](TReportObject& o) { o.fontFamily = family; });
    });
    auto check = [this](QCheckBox* box, const QString& what, void (*set)(TReportObject&, bool)) {
        connect(box, &QCheckBox::toggled, this, [this, what, set](bool on) {
            if (refreshing_) return;
            EditSelected(what, [set, on](TReportObject& o) { set(o, on); });
        });
    };
    check(bold_, QStringLiteral("粗体"), [](TReportObject& o, bool v) { o.bold = v; });
    check(italic_, QStringLiteral("斜体"), [](TReportObject& o, bool v) { o.italic = v; });
    check(wordWrap_, QStringLiteral("自动换行"), [](TReportObject& o, bool v) { o.wordWrap = v; });
    check(frame_, QStringLiteral("边框"), [](TReportObject& o, bool v) { o.frame = v; });
    check(visible_, QStringLiteral("可见"), [](TReportObject& o, bool v) { o.visible = v; });
    connect(hAlign_, &QComboBox::activated, this, [this](int i) {
        EditSelected(QStringLiteral("水平对齐"),
                     [i](TReportObject& o) { o.hAlign = static_cast<THAlign>(i); });
    });
    connect(vAlign_, &QComboBox::activated, this, [this](int i) {
        EditSelected(QStringLiteral("垂直对齐"),
                     [i](TReportObject& o) { o.vAlign = static_cast<TVAlign>(i); });
    });
    connect(picture_, &QPushButton::clicked, this, [this] { LoadPicture(); });

    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 0);
    split->setSizes({170, 720, 290});

    zoomLabel_ = new QLabel(this);
    auto* status = new QStatusBar(this);
    status->addWidget(zoomLabel_);
    status->addPermanentWidget(
        new QLabel(QStringLiteral("方向键移动，Shift+方向键改变大小，Ctrl+方向键微调，Ctrl+滚轮缩放"), this));
    root->addWidget(status);
    RefreshVariables();
}

double TDesigner::GridStep() const { return snapAction_ && snapAction_->isChecked() ? 1.0 : 0.0; }

void TDesigner::SetZoom(double zoom) {
    zoom_ = std::clamp(zoom, 0.25, 8.0);
    // True scale at zoom 1: one millimetre of paper is one millimetre of screen.
    const double dpi = view_->logicalDpiX() > 0 ? view_->logicalDpiX() : 96;
    view_->setTransform(QTransform::fromScale(zoom_ * dpi / 25.4, zoom_ * dpi / 25.4));
    zoomLabel_->setText(QStringLiteral("缩放 %1%").arg(qRound(zoom_ * 100)));
}

void TDesigner::RebuildScene() {
    items_.clear();
    scene_->clear();
    content_ = nullptr;
    auto& pages = report_.Template.pages;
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
    shadow->setZValue(-3);
    auto* paper = scene_->addRect(QRectF(0, 0, w, h), Qt::NoPen, Qt::white);
    paper->setZValue(-2);
    // A light millimetre grid, stronger every 10 mm.
    for (int gx = 0; gx <= static_cast<int>(w); gx += 5) {
        QPen pen(gx % 10 == 0 ? QColor(215, 225, 240) : QColor(235, 240, 248));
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
    content_ = scene_->addRect(QRectF(0, 0, std::max(0.0, w - page.marginLeft - page.marginRight),
                                      std::max(0.0, h - page.marginTop - page.marginBottom)),
                               marginPen);
    content_->setPos(page.marginLeft, page.marginTop);
    content_->setZValue(-1);
    for (size_t i = 0; i < page.objects.size(); ++i) {
        auto* item = new TObjectItem(this, static_cast<int>(i), page.objects[i], content_);
        items_.push_back(item);
        if (static_cast<int>(i) == selected_) item->setSelected(true);
    }
    scene_->setSceneRect(QRectF(-10, -10, w + 20, h + 20));
    SetZoom(zoom_);
}

void TDesigner::RefreshVariables() {
    variables_->clear();
    auto add = [this](const QString& name, const QString& hint) {
        auto* item = new QListWidgetItem(QStringLiteral("[%1]").arg(name), variables_);
        item->setData(Qt::UserRole, name);
        item->setToolTip(hint);
    };
    for (const char* name : kClientVariables) add(QLatin1String(name), QStringLiteral("收费数据"));
    for (const auto& [name, value] : report_.Template.variables)
        add(name, QStringLiteral("模板变量：") + value);
    add(QStringLiteral("Date"), QStringLiteral("当前日期"));
    add(QStringLiteral("Time"), QStringLiteral("当前时间"));
}

TReportObject* TDesigner::Selected() {
    auto& objects = report_.Template.pages[static_cast<size_t>(page_)].objects;
    if (selected_ < 0 || selected_ >= static_cast<int>(objects.size())) return nullptr;
    return &objects[static_cast<size_t>(selected_)];
}

void TDesigner::RefreshPanel() {
    refreshing_ = true;
    const TReportObject* o = Selected();
    panel_->setEnabled(o != nullptr);
    const TReportObject blank;
    const TReportObject& v = o ? *o : blank;
    kindLabel_->setText(o ? KindName(o->kind) : QStringLiteral("（未选中对象）"));
    name_->setText(v.name);
    x_->setValue(v.x);
    y_->setValue(v.y);
    w_->setValue(v.width);
    h_->setValue(v.height);
    if (text_->toPlainText() != v.text) text_->setPlainText(v.text);
    font_->setCurrentFont(QFont(v.fontFamily));
    fontSize_->setValue(v.fontSize);
    bold_->setChecked(v.bold);
    italic_->setChecked(v.italic);
    hAlign_->setCurrentIndex(static_cast<int>(v.hAlign));
    vAlign_->setCurrentIndex(static_cast<int>(v.vAlign));
    wordWrap_->setChecked(v.wordWrap);
    frame_->setChecked(v.frame);
    lineWidth_->setValue(v.lineWidth);
    visible_->setChecked(v.visible);
    const bool isText = v.kind == TObjectKind::Text;
    for (QWidget* wgt : std::initializer_list<QWidget*>{text_, font_, fontSize_, bold_, italic_, hAlign_,
                                                        vAlign_, wordWrap_, frame_})
        wgt->setEnabled(isText);
    lineWidth_->setEnabled(v.kind != TObjectKind::Picture);
    picture_->setEnabled(v.kind == TObjectKind::Picture);
    refreshing_ = false;
}

void TDesigner::RefreshTitle() {
    const QString file = report_.FileName.isEmpty() ? QStringLiteral("未命名.frf")
                                                    : report_.FileName.section(QLatin1Char('/'), -1);
    setWindowTitle(
        QStringLiteral("单据设计 - %1%2").arg(file, IsModified() ? QStringLiteral(" *") : QString()));
}

bool TDesigner::IsModified() const { return !undo_->isClean(); }

void TDesigner::ApplyTemplate(const TReportTemplate& tpl) {
    report_.Template = tpl;
    if (report_.Template.pages.empty()) report_.Template = TReportTemplate::Blank();
    RebuildScene();
    RefreshPanel();
    RefreshVariables();
    RefreshTitle();
}

void TDesigner::Change(const QString& what, const std::function<void(TReportTemplate&)>& edit,
                       const QString& mergeKey) {
    TReportTemplate after = report_.Template;
    edit(after);
    if (after == report_.Template) return;
    undo_->push(new TSnapshotCommand(this, report_.Template, std::move(after), what, mergeKey));
}

void TDesigner::EditSelected(const QString& what, const std::function<void(TReportObject&)>& edit,
                             const QString& mergeKey) {
    if (!Selected()) return;
    const size_t p = static_cast<size_t>(page_), i = static_cast<size_t>(selected_);
    Change(
        what, [&](TReportTemplate& t) { edit(t.pages[p].objects[i]); },
        mergeKey.isEmpty() ? QString() : mergeKey + QStringLiteral("@%1").arg(page_));
}

QString TDesigner::UniqueName(TObjectKind kind) const {
    const QString base = kind == TObjectKind::Text   ? QStringLiteral("Memo")
                         : kind == TObjectKind::Line ? QStringLiteral("Line")
                         : kind == TObjectKind::Rect ? QStringLiteral("Rect")
                                                     : QStringLiteral("Picture");
    for (int n = 1;; ++n) {
        const QString name = base + QString::number(n);
        bool taken = false;
        for (const TReportPage& page : report_.Template.pages)
            for (const TReportObject& o : page.objects)
                taken = taken || o.name.compare(name, Qt::CaseInsensitive) == 0;
        if (!taken) return name;
    }
}

void TDesigner::AddObject(TObjectKind kind) {
    TReportObject o;
    o.kind = kind;
    o.name = UniqueName(kind);
    const TReportPage& page = report_.Template.pages[static_cast<size_t>(page_)];
    const double areaWidth = page.PaperWidth() - page.marginLeft - page.marginRight;
    switch (kind) {
        case TObjectKind::Text:
            o.width = std::min(40.0, areaWidth);
            o.height = 5;
            o.text = o.name;
            break;
        case TObjectKind::Line:
            o.width = std::min(40.0, areaWidth);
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
        const QPointF c = content_->mapFromScene(view_->mapToScene(view_->viewport()->rect().center()));
        o.x = std::clamp(Snap(c.x() - o.width / 2, 1), 0.0, std::max(0.0, areaWidth - o.width));
        o.y = std::max(0.0, Snap(c.y() - o.height / 2, 1));
    }
    const size_t p = static_cast<size_t>(page_);
    const int index = static_cast<int>(page.objects.size());
    selected_ = index;
    Change(QStringLiteral("添加") + KindName(kind),
           [&](TReportTemplate& t) { t.pages[p].objects.push_back(o); });
    SelectObject(index);
}

void TDesigner::DeleteSelected() {
    if (!Selected()) return;
    const size_t p = static_cast<size_t>(page_), i = static_cast<size_t>(selected_);
    selected_ = -1;
    Change(QStringLiteral("删除"), [&](TReportTemplate& t) {
        t.pages[p].objects.erase(t.pages[p].objects.begin() + static_cast<std::ptrdiff_t>(i));
    });
    RefreshPanel();
}

void TDesigner::SelectObject(int index) {
    const auto count = static_cast<int>(report_.Template.pages[static_cast<size_t>(page_)].objects.size());
    selected_ = index >= 0 && index < count ? index : -1;
    for (TObjectItem* item : items_) item->setSelected(item->Index() == selected_);
    RefreshPanel();
}

void TDesigner::SetCurrentPage(int index) {
    page_ = std::clamp(index, 0, static_cast<int>(report_.Template.pages.size()) - 1);
    selected_ = -1;
    RebuildScene();
    RefreshPanel();
}

void TDesigner::CommitGeometry(int index, const QRectF& rect) {
    const size_t p = static_cast<size_t>(page_);
    if (index < 0 || static_cast<size_t>(index) >= report_.Template.pages[p].objects.size()) return;
    selected_ = index;
    Change(QStringLiteral("移动"), [&](TReportTemplate& t) {
        TReportObject& o = t.pages[p].objects[static_cast<size_t>(index)];
        o.x = rect.x();
        o.y = rect.y();
        o.width = rect.width();
        o.height = rect.height();
    });
    RebuildScene();
    RefreshPanel();
}

void TDesigner::Nudge(double dx, double dy, bool resize) {
    EditSelected(resize ? QStringLiteral("改变大小") : QStringLiteral("移动"), [&](TReportObject& o) {
        if (resize) {
            o.width = std::round((o.width + dx) * 100) / 100;
            o.height = std::round((o.height + dy) * 100) / 100;
        } else {
            o.x = std::round((o.x + dx) * 100) / 100;
            o.y = std::round((o.y + dy) * 100) / 100;
        }
    });
}

void TDesigner::InsertVariable(const QString& name) {
    TReportObject* o = Selected();
    const QString placeholder = QStringLiteral("[%1]").arg(name);
    if (!o || o->kind != TObjectKind::Text) {
        // Nothing to put it in: a new text holding just the placeholder.
        AddObject(TObjectKind::Text);
        EditSelected(QStringLiteral("插入变量"), [&](TReportObject& t) { t.text = placeholder; });
        return;
    }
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
    if (!t.printerName.isEmpty() && names->findText(t.printerName) < 0)
        names->addItem(t.printerName + QStringLiteral("（未安装）"), t.printerName);
    for (int i = 0; i < names->count(); ++i)
        if (names->itemData(i).isNull()) names->setItemData(i, names->itemText(i));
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
    const QString name = def ? t.printerName : names->currentData().toString();
    Change(QStringLiteral("打印机"), [&](TReportTemplate& tpl) {
        tpl.useDefaultPrinter = def;
        tpl.printerName = name;
    });
}

void TDesigner::LoadPicture() {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("载入图片"), QString(),
                                                      QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp)"));
    if (file.isEmpty()) return;
    QImage image(file);
    if (image.isNull()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("无法读取图片 %1").arg(file));
        return;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    EditSelected(QStringLiteral("载入图片"), [&](TReportObject& o) { o.png = png; });
}

std::vector<TPreparedPage> TDesigner::PreparePreview() const {
    return preview_ ? preview_(report_.Template) : std::vector<TPreparedPage>{};
}

void TDesigner::ShowPreview() {
    std::vector<TPreparedPage> pages;
    try {
        pages = PreparePreview();
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("预览"), QString::fromStdString(e.what()));
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("preview"));
    dialog.setWindowTitle(QStringLiteral("预览"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    const double dotsPerMm = 2 * (logicalDpiX() > 0 ? logicalDpiX() : 96) / 25.4;
    for (const TPreparedPage& page : pages) {
        QImage image(QSize(qRound(page.layout.PaperWidth() * dotsPerMm),
                           qRound(page.layout.PaperHeight() * dotsPerMm)),
                     QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.scale(dotsPerMm, dotsPerMm);
        RenderPage(painter, page);
        painter.end();
        auto* label = new QLabel(holder);
        label->setPixmap(QPixmap::fromImage(image));
        label->setFrameShape(QFrame::Box);
        column->addWidget(label, 0, Qt::AlignHCenter);
    }
    scroll->setWidget(holder);
    scroll->setAlignment(Qt::AlignHCenter);
    layout->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(std::min(900, holder->sizeHint().width() + 60), 700);
    dialog.exec();
}

bool TDesigner::Save() { return SaveAs(report_.FileName); }

bool TDesigner::SaveAs(const QString& path) {
    QString target = path;
    if (target.isEmpty()) {
        target = QFileDialog::getSaveFileName(this, QStringLiteral("另存为"),
                                              report_.FileName.isEmpty() ? proposedPath_ : report_.FileName,
                                              QStringLiteral("单据模板 (*.frf)"));
        if (target.isEmpty()) return false;
    }
    try {
        report_.SaveToFile(Utf8ToLocal(target.toStdString()));
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("保存"), QString::fromStdString(e.what()));
        return false;
    }
    undo_->setClean();
    RefreshTitle();
    return true;
}

void TDesigner::reject() {
    if (IsModified()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("单据设计"), QStringLiteral("模板已修改，是否保存？"),
            QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
        if (answer == QMessageBox::Cancel) return;
        if (answer == QMessageBox::Save && !Save()) return;
    }
    QDialog::reject();
}

}  // namespace varnelle
