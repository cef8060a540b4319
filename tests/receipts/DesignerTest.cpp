// The designer driven in-process as an author would: picking, multi-select, order, clipboard,
// pictures, saving over files it could not read, closing with unsaved changes.
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGraphicsView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QRandomGenerator>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "OlderFormatReceipt.h"
#include "WhenModal.h"
#include "receipts/Designer.h"
#include "receipts/designer/QtChinese.h"
#include "support/CodePage.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

using testing::WhenModal;

// Answers the next question and keeps what it said. Dropping the result stops waiting for it.
struct TQuestion {
    // Stays false as long as no message box has been answered, so a test can also use it to show
    // that an action asked nothing.
    bool asked = false;
    QString text;
    QStringList buttons;
    // The polling timer belongs to the record it fills, so destroying the record stops the
    // polling. A test that expects no question drops its record before going on, or the timer
    // would still answer a later box.
    std::unique_ptr<QTimer> poll;
};
// Call this before the action that asks. A message box blocks its caller in an event loop of its
// own, and the timer started here fires inside that loop, reads the box and clicks the answer,
// which lets the action return.
std::shared_ptr<TQuestion> AnswerNext(QMessageBox::StandardButton answer) {
    auto seen = std::make_shared<TQuestion>();
    seen->poll = std::make_unique<QTimer>();
    seen->poll->setInterval(10);
    // The callback holds the record weakly. The record owns the timer and the timer's connection
    // owns the callback, so a shared pointer here would close a cycle: the record would never be
    // freed and dropping the result would not stop the timer.
    QObject::connect(seen->poll.get(), &QTimer::timeout, [weak = std::weak_ptr<TQuestion>(seen), answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        const auto q = weak.lock();
        if (!box || !q) return;
        // Polling stops at the first message box found, so one call answers one question. Text and
        // captions are read before the click, because the click ends the box.
        q->poll->stop();
        q->asked = true;
        q->text = box->text();
        for (QAbstractButton* b : box->buttons()) q->buttons << b->text();
        // The answer has to be a button this box really has: button() gives null for a standard
        // button that was not added.
        box->button(answer)->click();
    });
    seen->poll->start();
    return seen;
}

// Position and size are in millimetres. The name doubles as the text, so a text object prints
// something recognisable, and the remaining fields keep their defaults.
TReportObject Box(TObjectKind kind, const QString& name, double x, double y, double w, double h) {
    TReportObject o;
    o.kind = kind;
    o.name = name;
    o.text = name;
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    return o;
}

// Back to front: a white box under everything, a text on it, a line across the text.
TReportTemplate Layered() {
    TReportTemplate t = TReportTemplate::Blank();
    t.pages[0].width = 80;
    t.pages[0].height = 100;
    // The position in this list is both the paint order and the index that selections use: 0 is
    // frame, 1 amount, 2 rule and 3 footer. The tests rely on these numbers and coordinates, so
    // inserting an object or moving one changes their expectations.
    t.pages[0].objects = {Box(TObjectKind::Rect, QStringLiteral("frame"), 0, 0, 60, 40),
                          Box(TObjectKind::Text, QStringLiteral("amount"), 10, 10, 30, 6),
                          Box(TObjectKind::Line, QStringLiteral("rule"), 5, 12, 50, 0),
                          Box(TObjectKind::Text, QStringLiteral("footer"), 10, 60, 30, 6)};
    // The fill matters for picking: without one the frame would react on its outline only, and a
    // click at (50, 30) would select nothing.
    t.pages[0].objects[0].fillColor = 0xFFFFFF;
    return t;
}

// Handed to the designer as its way to prepare pages. The work is done on a report local to the
// call, so placeholders are filled in there and the template being edited keeps them.
std::vector<TPreparedPage> PrepareCopy(const TReportTemplate& tpl) {
    TReport report;
    report.Template = tpl;
    report.PrepareReport();
    return report.PreparedPages();
}

std::string Read(const std::filesystem::path& p) { return testing::ReadFile(p); }

// Holds a report and a designer that edits it in place. Tests act through the designer, by calls
// or by mouse and keys, and then read the result straight from the report's template through
// Objects() and Names().
class Designing : public ::testing::Test {
protected:
    void SetUp() override { SetLocalCodePageForTesting("UTF-8"); }
    void TearDown() override {
        // The designer goes first, so it spends its whole life under the one code page that SetUp
        // chose.
        designer_.reset();
        SetLocalCodePageForTesting("");
    }

    // Replaces the template and the file name, then builds a new designer. The returned reference
    // is good only until the next Open or Show, which destroys that designer. The report's
    // ConvertedFromOlderFormat flag is left as it was, so a test that depends on it sets it
    // itself.
    TDesigner& Open(const TReportTemplate& tpl, const std::string& file = {}) {
        report_.Template = tpl;
        report_.FileName = QString::fromStdString(file);
        return Show();
    }
    // The designer on the report as it stands.
    TDesigner& Show() {
        designer_ = std::make_unique<TDesigner>(report_, PrepareCopy, Path("PayMoney.frf"));
        designer_->show();
        // Mouse points are computed from the view's geometry, so the window has to be on screen
        // first. EXPECT is used because ASSERT needs a function returning void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(designer_.get()));
        return *designer_;
    }
    QString Path(const char* name) const { return QString::fromStdString((dir_.path() / name).string()); }
    const std::vector<TReportObject>& Objects() const { return report_.Template.pages.at(0).objects; }
    std::vector<QString> Names() const {
        std::vector<QString> names;
        for (const TReportObject& o : Objects()) names.push_back(o.name);
        return names;
    }
    // A negative index means that nothing is selected and gives an empty name, so tables of
    // expected names can write that case as an empty string.
    QString Name(int index) const {
        return index < 0 ? QString() : Objects().at(static_cast<size_t>(index)).name;
    }

    // Canvas mouse input at a point of the printable area (mm).
    QGraphicsView* View() const { return designer_->findChild<QGraphicsView*>(); }
    // Converts object coordinates to viewport pixels. Objects are measured from the corner of the
    // printable area while the scene starts at the paper's corner, hence the added margins. The
    // result is rounded to whole pixels, so a point is only as exact as the current zoom allows.
    QPoint At(QPointF mm) const {
        const TReportPage& page = report_.Template.pages.at(0);
        return View()->mapFromScene(mm + QPointF(page.marginLeft, page.marginTop));
    }
    void Click(QPointF mm, Qt::KeyboardModifiers mods = {}) {
        QTest::mouseClick(View()->viewport(), Qt::LeftButton, mods, At(mm));
    }
    // Presses at the start, moves by way of the midpoint and releases at the end: from (20, 62) to
    // (23, 64) the pointer passes (21.5, 63). The modifiers go with press and release only, since
    // QTest's mouseMove takes none.
    void Drag(QPointF from, QPointF to, Qt::KeyboardModifiers mods = {}) {
        QWidget* vp = View()->viewport();
        QTest::mousePress(vp, Qt::LeftButton, mods, At(from));
        QTest::mouseMove(vp, At((from + to) / 2));
        QTest::mouseMove(vp, At(to));
        QTest::mouseRelease(vp, Qt::LeftButton, mods, At(to));
    }

    // Members are destroyed in reverse order, so the designer goes before the report it refers to,
    // and the temp folder goes last. Keep the designer below the report.
    testing::TempDir dir_;
    TReport report_;
    std::unique_ptr<TDesigner> designer_;
};

TEST_F(Designing, AClickPicksTheTopmostObjectAndAltClickTheOnesBeneath) {
    Open(Layered());
    struct Row {
        QPointF at;
        Qt::KeyboardModifiers mods;
        const char* selected;
    };
    // The rows are one sequence on one designer: an Alt+click starts from what the row before left
    // selected, so they cannot be reordered. At (20, 12) three objects overlap: the rule at y 12
    // from x 5 to 55, the amount from (10, 10) to (40, 16), and the frame from (0, 0) to (60, 40).
    // Two millimetres lower, at y 14, the rule is out of reach.
    const Row rows[] = {
        {{20, 12}, {}, "rule"},                 // the line lies on top of the text and the frame
        {{20, 12}, Qt::AltModifier, "amount"},  // beneath the line
        {{20, 12}, Qt::AltModifier, "frame"},   // beneath the text
        {{20, 12}, Qt::AltModifier, "rule"},    // round to the top again
        {{20, 14}, {}, "amount"},               // off the line: the text
        {{50, 30}, {}, "frame"},                // only the frame there
        {{70, 90}, {}, ""},                     // empty paper selects nothing
    };
    for (const Row& row : rows) {
        Click(row.at, row.mods);
        EXPECT_EQ(Name(designer_->SelectedObject()), QLatin1String(row.selected))
            << row.at.x() << "," << row.at.y() << " alt " << (row.mods != Qt::KeyboardModifiers{});
    }
    // An unfilled frame is taken by its outline: clicks inside reach what it surrounds, even on top.
    TReportTemplate framed = Layered();
    // A fill colour of -1 means no fill. The rotation then moves the frame from first to last
    // place, giving amount, rule, footer, frame, so the frame is now on top and would win clicks
    // inside it if its inside still counted.
    framed.pages[0].objects[0].fillColor = -1;
    std::rotate(framed.pages[0].objects.begin(), framed.pages[0].objects.begin() + 1,
                framed.pages[0].objects.end());
    Open(framed);
    // The two outline points lie 0.2 mm inside the left edge and inside the right and bottom
    // edges, so picking needs at least that much tolerance. The point (50, 30) is 10 mm from the
    // nearest edge and must miss.
    const Row through[] = {
        {{20, 14}, {}, "amount"},
        {{50, 30}, {}, ""},
        {{0.2, 30}, {}, "frame"},
        {{59.8, 39.8}, {}, "frame"},
    };
    for (const Row& row : through) {
        Click(row.at, row.mods);
        EXPECT_EQ(Name(designer_->SelectedObject()), QLatin1String(row.selected))
            << row.at.x() << "," << row.at.y();
    }
}

TEST_F(Designing, ARightClickPicksTheObjectAndOffersWhatCanBeDoneWithIt) {
    Open(Layered());
    QStringList offered;
    QTimer poll;
    poll.setInterval(10);
    // The timer has to run before the event is sent, because the menu is open, and its captions
    // can be read, only while sendEvent has not returned. Closing the menu from here is what lets
    // the test go on.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            poll.stop();
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) offered << a->text();
            menu->close();
        }
    });
    poll.start();
    QContextMenuEvent event(QContextMenuEvent::Mouse, At({50, 30}),
                            View()->viewport()->mapToGlobal(At({50, 30})));
    QApplication::sendEvent(View()->viewport(), &event);
    EXPECT_EQ(Name(designer_->SelectedObject()), QStringLiteral("frame"));
    // Only the presence of these captions is checked, so entries may be added or reordered without
    // touching this test.
    for (const char* caption : {"剪切", "复制", "粘贴", "再制", "删除", "置于顶层", "置于底层"})
        EXPECT_TRUE(offered.contains(QString::fromUtf8(caption))) << caption;
}

TEST_F(Designing, ShiftClickAndTheRubberBandSelectSeveralWhichMoveAndAlignTogether) {
    TDesigner& d = Open(Layered());
    // This click lands 2 mm below the rule and selects the amount, index 1. The Shift+click at
    // (20, 62) then adds the footer, index 3.
    Click({20, 14});
    Click({20, 62}, Qt::ShiftModifier);
    EXPECT_EQ(d.Selection(), (std::vector<int>{1, 3}));
    Click({20, 62}, Qt::ShiftModifier);  // Shift+click again takes it out
    EXPECT_EQ(d.Selection(), (std::vector<int>{1}));

    // A band from empty paper takes every object it touches; Shift+click then drops the frame.
    Drag({70, 5}, {30, 70});
    // The band covers x 30 to 70 and y 5 to 70 and contains none of the objects completely, so
    // touching is enough. It has to begin beyond the frame's right edge at 60: a drag that starts
    // on an object moves it instead.
    EXPECT_EQ(d.Selection(), (std::vector<int>{0, 1, 2, 3}));
    Click({50, 30}, Qt::ShiftModifier);
    EXPECT_EQ(d.Selection(), (std::vector<int>{1, 2, 3}));

    // A drag on a selected object moves the whole selection; the frame beneath stays.
    Drag({20, 62}, {23, 64});
    // The drag is 3 mm right and 2 mm down, so the amount goes from (10, 10) to (13, 12) and the
    // rule from (5, 12) to (8, 14). Whole millimetres are expected although the mouse arrives on
    // whole pixels.
    EXPECT_EQ(QPointF(Objects()[1].x, Objects()[1].y), QPointF(13, 12));
    EXPECT_EQ(QPointF(Objects()[2].x, Objects()[2].y), QPointF(8, 14));
    EXPECT_EQ(QPointF(Objects()[3].x, Objects()[3].y), QPointF(13, 62));
    EXPECT_EQ(QPointF(Objects()[0].x, Objects()[0].y), QPointF(0, 0));

    // The rule is left out and so keeps its place. The frame reaches furthest right and furthest
    // up in this selection, so it supplies both edges: the texts, 30 mm wide, end up at x 30, and
    // then at y 0.
    d.SetSelection({0, 1, 3});
    d.AlignSelection(TAlignEdge::Right);  // to the frame's right edge, 60
    EXPECT_DOUBLE_EQ(Objects()[1].x + Objects()[1].width, 60);
    EXPECT_DOUBLE_EQ(Objects()[3].x + Objects()[3].width, 60);
    EXPECT_DOUBLE_EQ(Objects()[0].x, 0);
    d.AlignSelection(TAlignEdge::Top);
    EXPECT_EQ(Objects()[1].y, 0);
    EXPECT_EQ(Objects()[3].y, 0);

    // Equal gaps: three texts at 0, 10 and 50 of 6 mm height start at 0, 25 and 50: 19 mm gaps.
    TReportTemplate column = TReportTemplate::Blank();
    for (double y : {0.0, 10.0, 50.0})
        column.pages[0].objects.push_back(Box(TObjectKind::Text, {}, 0, y, 20, 6));
    Open(column).SetSelection({0, 1, 2});
    // The column spans 56 mm and its texts take up 18, which leaves 38 for two gaps. The middle
    // text therefore starts at 0 + 6 + 19 = 25. Opening the column replaced the designer that d
    // referred to, so the fixture's pointer is used from here on.
    designer_->DistributeSelection(Qt::Vertical);
    EXPECT_EQ(Objects()[0].y, 0);
    EXPECT_EQ(Objects()[1].y, 25);
    EXPECT_EQ(Objects()[2].y, 50);
}

TEST_F(Designing, ThePanelSetsStyleForTheWholeSelectionAndPlaceForThePrimaryOnly) {
    TDesigner& d = Open(Layered());
    // The second argument names the primary object, here the footer. Bold and font size must reach
    // both texts, while the X field moves the footer alone and leaves the amount at 10.
    d.SetSelection({1, 3}, 3);
    d.findChild<QCheckBox*>(QStringLiteral("propBold"))->click();
    d.findChild<QDoubleSpinBox*>(QStringLiteral("propFontSize"))->setValue(14);
    d.findChild<QDoubleSpinBox*>(QStringLiteral("propX"))->setValue(7);
    for (int i : {1, 3}) {
        EXPECT_TRUE(Objects()[static_cast<size_t>(i)].bold) << i;
        EXPECT_EQ(Objects()[static_cast<size_t>(i)].fontSize, 14) << i;
    }
    EXPECT_EQ(Objects()[3].x, 7);
    EXPECT_EQ(Objects()[1].x, 10);
    EXPECT_FALSE(Objects()[0].bold);

    // Frame sides one by one; all four are the whole frame.
    d.SelectObject(1);
    // Side k is bit 1 << k of frameSides, and a click toggles it. A complete frame has one form
    // only: frame is true and frameSides is 0, not 15. Taking side 1 out of it has to spell out
    // the rest, 15 - 2 = 13, which is 1 | 4 | 8.
    auto side = [&](int k) { d.findChild<QCheckBox*>(QStringLiteral("propSide%1").arg(k))->click(); };
    side(0);
    side(1);
    EXPECT_FALSE(Objects()[1].frame);
    EXPECT_EQ(Objects()[1].frameSides, 1 | 2);
    side(2);
    side(3);
    EXPECT_TRUE(Objects()[1].frame);
    EXPECT_EQ(Objects()[1].frameSides, 0);
    side(1);
    EXPECT_FALSE(Objects()[1].frame);
    EXPECT_EQ(Objects()[1].frameSides, 1 | 4 | 8);
    auto* fill = d.findChild<QComboBox*>(QStringLiteral("propFill"));
    // The signal is emitted by hand because changing the index from code does not raise activated,
    // which Qt keeps for a choice made by the user. Entry 0 is the one for no fill.
    emit fill->activated(fill->findData(qint64{0xE0E0E0}));
    EXPECT_EQ(Objects()[1].fillColor, 0xE0E0E0);
    emit fill->activated(0);
    EXPECT_EQ(Objects()[1].fillColor, -1);
}

TEST_F(Designing, ALockedObjectStaysWhereItIsWhateverMovesTheSelection) {
    TReportTemplate t = Layered();
    t.pages[0].objects[0].locked = true;
    TDesigner& d = Open(t);
    const QPointF frameAt(0, 0), textAt(10, 10);
    d.SetSelection({0, 1});
    // The moves run one after another on the same designer, and the text's changes add up.
    // Deleting comes last because it removes the text that the other moves need as an unlocked
    // companion.
    const std::pair<const char*, std::function<void()>> moves[] = {
        {"nudge", [&] { d.Nudge(2, 3, false); }},    {"resize", [&] { d.Nudge(2, 3, true); }},
        {"drag", [&] { Drag({50, 30}, {55, 35}); }}, {"align", [&] { d.AlignSelection(TAlignEdge::Bottom); }},
        {"delete", [&] { d.DeleteSelected(); }},
    };
    for (const auto& [what, move] : moves) {
        // Selected anew before each move, since a move may change the selection. The name is
        // asserted first because, had the frame been deleted, index 0 would be another object and
        // the rectangle check would say nothing.
        d.SetSelection({0, 1});
        move();
        ASSERT_EQ(Objects()[0].name, QStringLiteral("frame")) << what;
        EXPECT_EQ(QRectF(Objects()[0].x, Objects()[0].y, Objects()[0].width, Objects()[0].height),
                  QRectF(frameAt, QSizeF(60, 40)))
            << what;
    }
    // The text beside it did move (and was deleted last).
    EXPECT_EQ(Names(), (std::vector<QString>{QStringLiteral("frame"), QStringLiteral("rule"),
                                             QStringLiteral("footer")}));
}

TEST_F(Designing, OrderChangesAreWhatTheSavedFilePrintsOnTop) {
    const std::string file = (dir_.path() / "PayMoney.frf").string();
    TDesigner& d = Open(Layered(), file);
    // Starting from frame, amount, rule, footer, bringing the frame to front gives amount, rule,
    // footer, frame. Sending the footer to back gives footer, amount, rule, frame, and moving the
    // frame down one step gives footer, amount, frame, rule. The selection follows the object, so
    // its index changes with each step.
    d.SelectObject(0);
    d.BringToFront();
    EXPECT_EQ(Name(d.SelectedObject()), QStringLiteral("frame"));
    d.SelectObject(2);  // footer
    d.SendToBack();
    d.SelectObject(3);  // frame
    d.MoveInOrder(-1);
    ASSERT_TRUE(d.Save());
    const std::vector<QString> expected = {QStringLiteral("footer"), QStringLiteral("amount"),
                                           QStringLiteral("frame"), QStringLiteral("rule")};
    EXPECT_EQ(Names(), expected);
    TReport reread;
    ASSERT_TRUE(reread.LoadFromFile(file));
    std::vector<QString> saved;
    for (const TReportObject& o : reread.Template.pages[0].objects) saved.push_back(o.name);
    EXPECT_EQ(saved, expected);
    // With the frame above the text, a click on the text picks the frame.
    Click({20, 14});
    EXPECT_EQ(Name(d.SelectedObject()), QStringLiteral("frame"));
    // Enter in a field of the panel changes the field, never the order.
    auto* name = d.findChild<QLineEdit*>(QStringLiteral("propName"));
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(Names(), expected);
}

TEST_F(Designing, CopiedObjectsPasteIntoAnotherTemplateAndBesideThemselves) {
    TDesigner& d = Open(Layered());
    d.SetSelection({1, 2});
    // Ctrl+C copies objects on the canvas only; in a text field it is the field's own.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // Known plain text replaces whatever the clipboard held, so objects left there by something
    // else cannot be mistaken for the result of this Ctrl+C.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    auto* text = d.findChild<QPlainTextEdit*>(QStringLiteral("propText"));
    text->setFocus();
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_FALSE(QApplication::clipboard()->mimeData()->hasFormat(QLatin1String(kObjectsMimeType)));
    View()->setFocus();
    QTest::keyClick(View(), Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(QApplication::clipboard()->mimeData()->hasFormat(QLatin1String(kObjectsMimeType)));
    // Taken as copies, because later pastes grow the object list and references into it would not
    // survive that.
    const TReportObject amount = Objects()[1], rule = Objects()[2];

    // Another designer on another template: the same objects at the same places, names kept.
    TReport other;
    other.Template = TReportTemplate::Blank();
    // This object holds the name rule before the paste, so the pasted line has to be renamed while
    // the amount keeps its name. The check below ignores case: a name differing only in capitals
    // would still count as taken.
    other.Template.pages[0].objects.push_back(Box(TObjectKind::Text, QStringLiteral("rule"), 0, 50, 10, 5));
    {
        // The inner scope ends the second designer before the report it works on.
        TDesigner second(other, PrepareCopy, {});
        second.Paste();
        ASSERT_EQ(other.Template.pages[0].objects.size(), 3u);
        TReportObject pastedAmount = other.Template.pages[0].objects[1];
        EXPECT_EQ(pastedAmount, amount);
        const TReportObject& pastedRule = other.Template.pages[0].objects[2];
        EXPECT_NE(pastedRule.name.toLower(), QStringLiteral("rule"));  // taken there: renamed
        EXPECT_EQ(QRectF(pastedRule.x, pastedRule.y, pastedRule.width, pastedRule.height),
                  QRectF(rule.x, rule.y, rule.width, rule.height));
        EXPECT_EQ(second.Selection(), (std::vector<int>{1, 2}));
    }

    // Back in the first: copies go 2 mm aside of the originals, then 2 mm further.
    d.Paste();
    // Duplicate works on the selection, which after the paste is the pasted pair at 4 and 5. Its
    // copies land at 6 and 7, so the amount goes from (10, 10) to (12, 12) and then to (14, 14),
    // and four objects have become eight.
    d.Duplicate();
    ASSERT_EQ(Objects().size(), 8u);
    EXPECT_EQ(QPointF(Objects()[4].x, Objects()[4].y), QPointF(amount.x + 2, amount.y + 2));
    EXPECT_EQ(QPointF(Objects()[6].x, Objects()[6].y), QPointF(amount.x + 4, amount.y + 4));
    EXPECT_EQ(Objects()[6].text, amount.text);
    std::vector<QString> names = Names();
    // Sorted first because unique only compares neighbours. If it returns the end, no two objects
    // share a name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());

    d.SetSelection({4, 5});
    d.Cut();
    EXPECT_EQ(Objects().size(), 6u);
    d.Paste();
    EXPECT_EQ(Objects().size(), 8u);
}

QImage Photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    // The fixed seed gives the same pixels on every run, so the size limits in the tests meet the
    // same data. The noise gives the picture many colours and makes it hard to compress without
    // loss, as a photo is.
    QRandomGenerator noise(7);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = static_cast<int>(noise.bounded(40));
            // The remainder keeps a channel within a byte once noise is added: at the right edge
            // of a 4000 pixel image the ramp reaches 254, and with noise of 39 that is 293, which
            // wraps to 37.
            line[x] = qRgb((x * 255 / w + n) % 256, (y * 255 / h + n) % 256, (x + y + n) % 256);
        }
    }
    return image;
}

// Flat areas in very few colours, the opposite of Photo. The pixel format has an alpha channel in
// both variants, so only the background tells whether transparency is really used.
QImage Logo(bool transparent) {
    QImage image(1200, 600, QImage::Format_ARGB32);
    image.fill(transparent ? Qt::transparent : Qt::white);
    QPainter p(&image);
    p.fillRect(100, 100, 400, 400, QColor(200, 20, 20));
    p.fillRect(700, 100, 400, 400, QColor(20, 20, 200));
    return image;
}

TEST_F(Designing, PicturesAreStoredAtPrintResolutionAndCompressed) {
    const std::string file = (dir_.path() / "PayMoney.frf").string();
    // With no picture selected, a new box is made in the picture's proportions.
    Open(TReportTemplate::Blank()).SetPicture(Photo(400, 300));
    ASSERT_EQ(Objects().size(), 1u);
    EXPECT_EQ(Objects()[0].kind, TObjectKind::Picture);
    EXPECT_DOUBLE_EQ(Objects()[0].height, Objects()[0].width * 0.75);

    struct Row {
        const char* name;
        QImage image;
        // The first bytes tell the encoding: the photo has to be kept as JPEG, and both logos as
        // PNG, which keeps flat colours exact and can hold transparency.
        QByteArray magic;
        qsizetype mostBytes;
    };
    const Row rows[] = {
        {"photo 4000x3000", Photo(4000, 3000), QByteArray("\xFF\xD8\xFF"), 400 * 1024},
        {"logo, transparent", Logo(true), QByteArray("\x89PNG"), 40 * 1024},
        {"logo, few colours", Logo(false), QByteArray("\x89PNG"), 40 * 1024},
    };
    for (const Row& row : rows) {
        TReportTemplate t = TReportTemplate::Blank();
        t.pages[0].objects.push_back(Box(TObjectKind::Picture, QStringLiteral("logo"), 5, 5, 40, 30));
        TDesigner& d = Open(t, file);
        d.SelectObject(0);
        d.SetPicture(row.image);
        ASSERT_TRUE(d.Save()) << row.name;
        // Despite its name this field holds whichever encoding was chosen, so for the photo row it
        // contains JPEG data.
        const QByteArray stored = Objects()[0].png;
        EXPECT_TRUE(stored.startsWith(row.magic)) << row.name;
        const QImage kept = QImage::fromData(stored);
        // 40 x 30 mm at 300 dpi is 473 x 355 pixels at most, proportions kept.
        EXPECT_LE(kept.width(), 473) << row.name;
        EXPECT_LE(kept.height(), 355) << row.name;
        // A logo is twice as wide as it is high, so the 473 pixel width is its limit and the
        // height comes to about 236. The tolerance allows for rounding to whole pixels: 473 / 236
        // is 2.004.
        EXPECT_NEAR(static_cast<double>(kept.width()) / kept.height(),
                    static_cast<double>(row.image.width()) / row.image.height(), 0.01)
            << row.name;
        EXPECT_LT(std::filesystem::file_size(file), static_cast<uintmax_t>(row.mostBytes)) << row.name;

        // The saved file opens again and prints with its picture.
        TReport reread;
        ASSERT_TRUE(reread.LoadFromFile(file)) << row.name;
        ASSERT_TRUE(reread.PrepareReport());
        const std::string pdf = (dir_.path() / "out.pdf").string();
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        QPainter painter(&printer);
        // RenderPage draws in millimetres, so the painter is scaled to printer dots per
        // millimetre. At 1200 dots per inch that is 1200 / 25.4, about 47.2.
        painter.scale(printer.resolution() / 25.4, printer.resolution() / 25.4);
        RenderPage(painter, reread.PreparedPages().at(0));
        // The PDF is complete only once painting has ended, so this must come before its size is
        // taken.
        painter.end();
        EXPECT_GT(std::filesystem::file_size(pdf), 1000u) << row.name;
        EXPECT_EQ(QImage::fromData(reread.Template.pages[0].objects[0].png).size(), kept.size()) << row.name;
    }
}

TEST_F(Designing, OversizedPicturesOfAnOlderTemplateShrinkInOneStep) {
    auto png = [](const QImage& image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    };
    TReportTemplate t = TReportTemplate::Blank();
    for (const char* name : {"huge", "fitting", "unreadable"})
        t.pages[0].objects.push_back(Box(TObjectKind::Picture, QLatin1String(name), 0, 0, 40, 30));
    // One picture for each outcome: 1200 x 900 exceeds the 473 x 355 pixels its box can use, 400 x
    // 200 fits and must keep its exact bytes, and the last cannot be decoded and must be left
    // alone rather than emptied.
    t.pages[0].objects[0].png = png(Photo(1200, 900));
    t.pages[0].objects[1].png = png(Logo(false).scaled(400, 200));
    t.pages[0].objects[2].png = QByteArray("not a picture");
    const TReportTemplate before = t;
    TDesigner& d = Open(t);
    EXPECT_TRUE(d.StatusMessage().contains(QStringLiteral("压缩图片"))) << d.StatusMessage().toStdString();

    EXPECT_EQ(d.ShrinkPictures(), 1);
    EXPECT_LT(Objects()[0].png.size(), before.pages[0].objects[0].png.size() / 10);
    EXPECT_LE(QImage::fromData(Objects()[0].png).width(), 473);
    EXPECT_EQ(Objects()[1].png, before.pages[0].objects[1].png);
    EXPECT_EQ(Objects()[2].png, before.pages[0].objects[2].png);
    // A single undo has to bring back the whole template, so the shrinking must be recorded as one
    // step however many pictures it changes.
    d.UndoStack()->undo();
    EXPECT_EQ(report_.Template, before);
}

TEST_F(Designing, ATemplateTooLargeToReadBackIsNotSaved) {
    const std::filesystem::path file = dir_.path() / "PayMoney.frf";
    // The file already holds a template in our own format, so saving over it raises no question
    // about a foreign file and the box that appears is the refusal itself.
    testing::WriteFile(file, SerializeTemplate(Layered()).toStdString());
    const std::string before = Read(file);
    TReportTemplate t = Layered();
    TReportObject picture = Box(TObjectKind::Picture, QStringLiteral("poster"), 0, 0, 40, 30);
    // Base64 turns 3 bytes into 4, so three quarters of the limit would fill it exactly. The extra
    // 1024 bytes add about 1365 characters, which puts the picture alone over the limit.
    picture.png = QByteArray(kMaxTemplateFileSize * 3 / 4 + 1024, 'x');  // base64 makes it a third larger
    t.pages[0].objects.push_back(picture);
    TDesigner& d = Open(t, file.string());
    auto told = AnswerNext(QMessageBox::Ok);
    EXPECT_FALSE(d.Save());
    EXPECT_TRUE(told->asked);
    EXPECT_TRUE(told->text.contains(QStringLiteral("未保存"))) << told->text.toStdString();
    EXPECT_EQ(Read(file), before);
}

// Saving over a file the designer did not read as a template of its own keeps the original.
TEST_F(Designing, SavingOverAFileItCouldNotReadKeepsTheOriginalBesideIt) {
    struct Row {
        const char* name;
        std::string original;
        const char* backup;
        bool converted;  // opened through the older format's conversion: no question
        const char* laterBackup;
    };
    // The length is given because the literal contains zero bytes, at which the string would
    // otherwise end.
    const std::string older = std::string("\x19\x01\x00\x00", 4) + std::string(300, '\x07');
    // The backup name depends on what is being replaced: an original in the older format goes to
    // .fr2.bak, anything else to .frf.bak, or to a numbered name when that is taken. Hence the
    // last column: after the first two rows .frf.bak is in use and the later backup becomes
    // .1.bak, while after the older format rows it is still free.
    const Row rows[] = {
        {"foreign", "<?xml version=\"1.0\"?><report/>", "PayMoney.frf.bak", false, "PayMoney.frf.1.bak"},
        {"damaged", "VarnelleReport 1\n{\"pages\": [", "PayMoney.frf.bak", false, "PayMoney.frf.1.bak"},
        {"older format, not converted", older, "PayMoney.fr2.bak", false, "PayMoney.frf.bak"},
        {"older format, converted", older, "PayMoney.fr2.bak", true, "PayMoney.frf.bak"},
    };
    for (const Row& row : rows) {
        // Emptied for each row, because backups left by the row before would change the names
        // chosen and the number of files counted below.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove(entry);
        const std::filesystem::path file = dir_.path() / "PayMoney.frf", backup = dir_.path() / row.backup;
        testing::WriteFile(file, row.original);
        TReportTemplate t = TReportTemplate::Blank();
        t.pages[0].objects.push_back(Box(TObjectKind::Text, QStringLiteral("memo"), 0, 0, 20, 5));
        TDesigner& d = Open(t, row.converted ? file.string() : std::string());
        // Set after Open, which does not touch this flag; otherwise a row would inherit the value
        // of the row before.
        report_.ConvertedFromOlderFormat = row.converted;

        // Declined: nothing written, nothing copied.
        if (!row.converted) {
            auto asked = AnswerNext(QMessageBox::Cancel);
            EXPECT_FALSE(d.SaveAs(QString::fromStdString(file.string()))) << row.name;
            EXPECT_TRUE(asked->asked) << row.name;
            EXPECT_TRUE(asked->text.contains(QLatin1String(row.backup))) << asked->text.toStdString();
            EXPECT_TRUE(asked->buttons.contains(QStringLiteral("保存"))) << row.name;
            EXPECT_EQ(Read(file), row.original) << row.name;
            EXPECT_FALSE(std::filesystem::exists(backup)) << row.name;
        }

        auto asked = AnswerNext(QMessageBox::Save);
        ASSERT_TRUE(d.SaveAs(QString::fromStdString(file.string()))) << row.name;
        // Exactly one of the two holds: a converted file is saved without a question, any other
        // asks first. The record is then dropped, since for the converted row its timer is still
        // waiting for a box.
        EXPECT_NE(asked->asked, row.converted) << row.name;
        asked.reset();
        ASSERT_TRUE(std::filesystem::exists(backup)) << row.name;
        EXPECT_EQ(Read(backup), row.original) << row.name;
        EXPECT_TRUE(d.StatusMessage().contains(QLatin1String(row.backup))) << d.StatusMessage().toStdString();
        TReport reread;
        ASSERT_TRUE(reread.LoadFromFile(file.string())) << row.name;

        // The second save writes over our own file: no question, the backup untouched, no other.
        d.SelectObject(0);
        // An edit, so that the second save has a change to write.
        d.Nudge(1, 0, false);
        auto again = AnswerNext(QMessageBox::Save);
        ASSERT_TRUE(d.Save()) << row.name;
        EXPECT_FALSE(again->asked) << row.name;
        again.reset();
        EXPECT_EQ(Read(backup), row.original) << row.name;
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++files;
        EXPECT_EQ(files, 2u) << row.name;  // the template and its one backup

        // Another unreadable file saved over later gets a backup of its own.
        testing::WriteFile(file, "garbage");
        auto third = AnswerNext(QMessageBox::Save);
        ASSERT_TRUE(d.Save()) << row.name;
        // A question is expected for the converted row too: the exemption covered the file that
        // was opened, not different content that turned up under the same name later.
        EXPECT_TRUE(third->asked) << row.name;
        EXPECT_EQ(Read(backup), row.original) << row.name;
        EXPECT_EQ(Read(dir_.path() / row.laterBackup), "garbage") << row.name;
    }
}

// What a receipt of the report prints: each text with its box.
std::vector<std::pair<QString, QRectF>> Printed(TReport& report) {
    // Fixed values make two printings comparable. Other names are left unset, and the handler
    // stays on the report after the call. If preparing fails the result is empty, so a caller must
    // check that before comparing two results.
    report.OnGetValue = [](const std::string& name, std::optional<std::string>& value) {
        if (name == "Title") value = "燃气公司";
        if (name == "PayMoney") value = "1234.5";
        if (name == "TelName") value = "张三";
    };
    std::vector<std::pair<QString, QRectF>> out;
    if (!report.PrepareReport()) return out;
    for (const TPreparedItem& item : report.PreparedPages().at(0).items)
        out.emplace_back(item.object.text,
                         QRectF(item.object.x, item.object.y, item.object.width, item.object.height));
    return out;
}

TEST_F(Designing, AnOlderFormatFileOpensConvertedAndTheFirstSaveKeepsItsOriginal) {
    const std::filesystem::path file = dir_.path() / "PayMoney.frf",
                                backup = dir_.path() / "PayMoney.fr2.bak";
    const std::string original = testing::OlderFormatReceipt().Build();
    testing::WriteFile(file, original);
    ASSERT_TRUE(report_.LoadFromFile(file.string()));
    ASSERT_TRUE(report_.ConvertedFromOlderFormat);
    const auto before = Printed(report_);
    ASSERT_FALSE(before.empty());
    // Show rather than Open, which would replace the template just converted and the file name the
    // save needs.
    TDesigner& d = Show();
    EXPECT_TRUE(d.windowTitle().contains(QStringLiteral("旧格式"))) << d.windowTitle().toStdString();
    EXPECT_TRUE(d.StatusMessage().contains(QStringLiteral("旧格式"))) << d.StatusMessage().toStdString();
    if (const char* dir = std::getenv("VARNELLE_SCREENSHOTS"))
        d.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/designer-older-format.png"));

    // Cancel is the answer that would expose an unwanted question: the save would be refused and
    // the next line would fail.
    auto asked = AnswerNext(QMessageBox::Cancel);
    ASSERT_TRUE(d.Save());
    EXPECT_FALSE(asked->asked);  // the author opened it to convert it
    asked.reset();
    EXPECT_EQ(Read(backup), original);
    EXPECT_TRUE(d.StatusMessage().contains(QStringLiteral("PayMoney.fr2.bak")));
    EXPECT_FALSE(d.windowTitle().contains(QStringLiteral("旧格式")));

    // By now the file on disk is in our format, so a second backup would overwrite the original
    // with the converted version. The comparison and the count of two files rule that out.
    ASSERT_TRUE(d.Save());
    EXPECT_EQ(Read(backup), original);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 2u);

    // Saved in our format, it prints the same texts at the same places.
    TReport saved;
    ASSERT_TRUE(saved.LoadFromFile(file.string()));
    EXPECT_FALSE(saved.ConvertedFromOlderFormat);
    EXPECT_EQ(Printed(saved), before);
}

TEST_F(Designing, ClosingWithUnsavedChangesAsksWhereverTheFocusIs) {
    struct Row {
        const char* focus;
        QMessageBox::StandardButton answer;
        bool closed;
    };
    const Row rows[] = {{"canvas", QMessageBox::Cancel, false},
                        {"text", QMessageBox::Cancel, false},
                        {"window", QMessageBox::Discard, true}};
    for (const Row& row : rows) {
        TDesigner& d = Open(Layered());
        d.SelectObject(1);
        // The nudge creates the unsaved change that makes Escape ask. The key is sent to the
        // focused widget itself, so neither the canvas nor the text field may swallow it.
        d.Nudge(1, 0, false);
        QWidget* target = &d;
        if (std::string(row.focus) == "canvas") target = View();
        if (std::string(row.focus) == "text")
            target = d.findChild<QPlainTextEdit*>(QStringLiteral("propText"));
        target->setFocus();
        auto asked = AnswerNext(row.answer);
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_TRUE(asked->asked) << row.focus;
        EXPECT_TRUE(asked->text.contains(QStringLiteral("是否保存"))) << row.focus;
        EXPECT_TRUE(asked->buttons.contains(QStringLiteral("不保存"))) << row.focus;
        EXPECT_EQ(!d.isVisible(), row.closed) << row.focus;
    }
    // Unchanged: Escape closes without a question.
    TDesigner& d = Open(Layered());
    // Cancel again makes a wrong question visible twice: it would be recorded, and the window
    // would stay open.
    auto asked = AnswerNext(QMessageBox::Cancel);
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(asked->asked);
    EXPECT_FALSE(d.isVisible());
}

TEST_F(Designing, PreviewUsesTheAuthorsSampleValues) {
    TReportTemplate t = Layered();
    t.pages[0].objects[1].text = QStringLiteral("金额：[PayMoney] 元");
    t.variables[QStringLiteral("Huge")] = QString(2'000'000, QLatin1Char('x'));
    TDesigner& d = Open(t);
    // SampleValues gives access to the designer's own table, so a value stored here is used by the
    // previews that follow.
    d.SampleValues()[QStringLiteral("PayMoney")] = QStringLiteral("123.45");
    const std::vector<TPreparedPage> pages = d.PreparePreview();
    ASSERT_FALSE(pages.empty());
    bool shown = false;
    for (const TPreparedItem& item : pages[0].items)
        shown = shown || item.object.text == QStringLiteral("金额：123.45 元");
    EXPECT_TRUE(shown);
    EXPECT_EQ(Objects()[1].text,
              QStringLiteral("金额：[PayMoney] 元"));  // the template itself keeps its placeholder

    // A huge template variable's tooltip is cut, so hovering it cannot stall the window.
    auto* list = d.findChild<QListWidget*>(QStringLiteral("variables"));
    qsizetype longest = 0;
    for (int i = 0; i < list->count(); ++i) longest = std::max(longest, list->item(i)->toolTip().size());
    // The lower bound shows that the long value does appear in its tooltip and is shortened rather
    // than left out; the upper one holds it far below the variable's two million characters.
    EXPECT_GT(longest, 100);
    EXPECT_LT(longest, 400);

    // The author types a value into the preview's table: it is kept for the next preview too.
    WhenModal<QDialog>([](QDialog* preview) {
        // Column 0 holds the variable's name and column 1 its sample value. This handler is set up
        // before ShowPreview because the dialog is modal, and it must close the dialog for that
        // call to return.
        auto* table = preview->findChild<QTableWidget*>(QStringLiteral("samples"));
        ASSERT_NE(table, nullptr);
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0)->text() == QStringLiteral("TelName"))
                table->item(r, 1)->setText(QStringLiteral("王五"));
        if (const char* dir = std::getenv("VARNELLE_SCREENSHOTS"))
            preview->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/preview.png"));
        // The dialog is rejected, not accepted, yet the typed value has to be kept: it is taken
        // over as it is entered, with no need to confirm the preview.
        preview->reject();
    });
    d.ShowPreview();
    EXPECT_EQ(d.SampleValues()[QStringLiteral("TelName")], QStringLiteral("王五"));
    EXPECT_EQ(d.SampleValues()[QStringLiteral("PayMoney")], QStringLiteral("123.45"));

    if (const char* dir = std::getenv("VARNELLE_SCREENSHOTS")) {
        d.SetSelection({1, 3});
        d.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/designer-select.png"));
    }
}

TEST_F(Designing, ADisplayFormatTypedForATextShowsInThePreviewAndIsSaved) {
    const std::string file = (dir_.path() / "PayMoney.frf").string();
    TReportTemplate t = Layered();
    t.pages[0].objects[1].text = QStringLiteral("[PayMoney]");
    TDesigner& d = Open(t, file);
    d.SelectObject(1);
    d.SampleValues()[QStringLiteral("PayMoney")] = QStringLiteral("1234.5");
    auto* format = d.findChild<QComboBox*>(QStringLiteral("propDisplayFormat"));
    ASSERT_NE(format, nullptr);
    // Prepares a fresh preview on each call and finds the item by name, since its text is the very
    // thing that changes. An empty string means that no such item was printed.
    auto shown = [&] {
        for (const TPreparedItem& item : d.PreparePreview().at(0).items)
            if (item.object.name == QStringLiteral("amount")) return item.object.text;
        return QString();
    };
    EXPECT_EQ(shown(), QStringLiteral("1234.5"));
    format->lineEdit()->setText(QStringLiteral("number:#,##0.00"));
    // Setting the text alone does not amount to typing; Return is what commits it to the selected
    // object. The format then groups thousands and always shows two decimals, turning 1234.5 into
    // 1,234.50.
    QTest::keyClick(format->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(Objects()[1].displayFormat, QStringLiteral("number:#,##0.00"));
    EXPECT_EQ(shown(), QStringLiteral("1,234.50"));
    ASSERT_TRUE(d.Save());
    TReport reread;
    ASSERT_TRUE(reread.LoadFromFile(file));
    EXPECT_EQ(reread.Template.pages[0].objects[1].displayFormat, QStringLiteral("number:#,##0.00"));
}

// Ink of a text drawn as the canvas and the preview draw it.
double Ink(const QString& family, bool bold) {
    QImage image(400, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.scale(8, 8);
    TReportObject o = Box(TObjectKind::Text, {}, 0, 0, 50, 10);
    o.text = QStringLiteral("缴费凭条 Total 123");
    o.fontFamily = family;
    o.fontSize = 12;
    o.bold = bold;
    RenderObject(painter, o);
    painter.end();
    double ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += 255 - qGray(image.pixel(x, y));
    return ink;
}

TEST(DesignerDrawing, BoldShowsOnScreenForFamiliesWithAndWithoutABoldFace) {
    // Bold has to add at least 15 percent ink and at most 80: a regular sum of 100000 allows
    // 115000 to 180000. The lower limit catches bold that has no effect, the upper one strokes so
    // thick that letters run together.
    for (const QString& family : {TReportObject().fontFamily, QStringLiteral("DejaVu Sans")}) {
        const double regular = Ink(family, false), bold = Ink(family, true);
        EXPECT_GT(bold, regular * 1.15) << family.toStdString();
        EXPECT_LT(bold, regular * 1.8) << family.toStdString();  // not smeared
    }
}

TEST(QtTranslations, StandardButtonsReadInChinese) {
    // Has to come before the box is built, because the buttons get their captions when they are
    // created.
    ASSERT_TRUE(InstallQtChineseTranslations());
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
                    QMessageBox::Save | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}

}  // namespace
}  // namespace varnelle
