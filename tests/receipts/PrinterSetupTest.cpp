// Which paper a page prints on, from what a driver offers.
#include <QSizeF>

#include <gtest/gtest.h>

#include <string>

#include "receipts/PrinterSetup.h"

namespace varnelle {
namespace {

// ExactMatch lets Qt pick a standard size only when the dimensions are equal, so a size that is
// merely close keeps the width and height given here.
QPageSize Mm(double w, double h, const char* key) {
    return QPageSize(QSizeF(w, h), QPageSize::Millimeter, QString::fromLatin1(key), QPageSize::ExactMatch);
}

TEST(ChoosePaper, ThePagesOwnSizeElseTheDriversMatchingOrSmallestHoldingElseLargest) {
    // The order matters: A5 stands before its twin of equal size. A6 is 105 x 148 mm, so a 58 x
    // 150 page is 2 mm too long for it and C6 at 114 x 162 becomes the smallest that holds it.
    const QList<QPageSize> fixed = {QPageSize(QPageSize::A4), QPageSize(QPageSize::A5),
                                    Mm(148, 210, "A5 twin"), QPageSize(QPageSize::A6), Mm(114, 162, "C6")};
    struct Row {
        const char* what;
        double width, height;
        bool landscape;
        QList<QPageSize> sizes;
        bool custom;
        // The paper is given upright even for landscape rows; turning is told by the orientation
        // alone. A 150 x 58 page expects 114 x 162 with Landscape, since its 150 mm fit along the
        // 162 mm side.
        QSizeF paper;  // portrait, mm
        QPageLayout::Orientation orientation;
        // True where the chosen paper is not the page's own size: a larger sheet that holds it, or
        // the largest when none does. A difference under a millimetre, such as 148.4 against 148,
        // earns no note.
        bool noted;
    };
    const Row rows[] = {
        {"custom sizes: its own", 58, 400, false, fixed, true, {58, 400}, QPageLayout::Portrait, false},
        {"no sizes listed (raw): its own",
         80,
         120,
         true,
         {},
         false,
         {80, 120},
         QPageLayout::Landscape,
         false},
        {"same size, first of the twins",
         148,
         210,
         true,
         fixed,
         false,
         {148, 210},
         QPageLayout::Landscape,
         false},
        {"within a millimetre is the same",
         148.4,
         209.6,
         false,
         fixed,
         false,
         {148, 210},
         QPageLayout::Portrait,
         false},
        {"smallest that holds it", 58, 150, false, fixed, false, {114, 162}, QPageLayout::Portrait, true},
        {"held either way round", 150, 58, false, fixed, false, {114, 162}, QPageLayout::Landscape, true},
        {"none holds it: the largest", 80, 500, false, fixed, false, {210, 297}, QPageLayout::Portrait, true},
    };
    for (const Row& row : rows) {
        TReportPage page;
        page.width = row.width;
        page.height = row.height;
        page.landscape = row.landscape;
        const TPaperChoice choice = ChoosePaper(page, row.sizes, row.custom);
        const QSizeF got = choice.size.size(QPageSize::Millimeter);
        EXPECT_NEAR(got.width(), row.paper.width(), 0.5) << row.what;
        EXPECT_NEAR(got.height(), row.paper.height(), 0.5) << row.what;
        EXPECT_EQ(choice.orientation, row.orientation) << row.what;
        // Only the presence of a note is checked; its wording is printed when the row fails.
        EXPECT_EQ(!choice.note.isEmpty(), row.noted) << row.what << ": " << choice.note.toStdString();
        if (std::string(row.what).starts_with("same size")) {
            EXPECT_EQ(choice.size.key(), QStringLiteral("A5"));
        }
    }
}

}  // namespace
}  // namespace varnelle
