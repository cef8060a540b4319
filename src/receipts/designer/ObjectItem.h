#pragma once
// An object drawn on the designer's canvas. Positions are in millimetres inside the page's
// printable area. The canvas (TDesignView) handles the mouse; the item only draws.
#include <QGraphicsItem>

#include "receipts/ReportTemplate.h"

namespace varnelle {

class TObjectItem : public QGraphicsItem {
public:
    TObjectItem(int index, const TReportObject& object, QGraphicsItem* parent);

    int Index() const { return index_; }
    const TReportObject& Object() const { return object_; }  // at (0, 0); pos() is its place
    // The primary selected object shows the resize handle.
    void SetPrimary(bool primary);
    // A resize in progress, drawn until the designer commits it.
    void SetSize(QSizeF size);
    QRectF HandleRect() const;  // item coordinates

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    double HandleSize() const;

    int index_;
    TReportObject object_;
    bool primary_ = false;
};

}  // namespace varnelle
