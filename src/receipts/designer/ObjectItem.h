#pragma once
// An object on the designer's canvas. Positions are in millimetres inside the page's printable area.
#include <QGraphicsItem>
#include <QPointF>
#include <QSizeF>

#include "receipts/ReportTemplate.h"

namespace varnelle {

class TDesigner;

class TObjectItem : public QGraphicsItem {
public:
    TObjectItem(TDesigner* designer, int index, const TReportObject& object, QGraphicsItem* parent);

    int Index() const { return index_; }

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    double HandleSize() const;
    QRectF HandleRect() const;

    TDesigner* designer_;
    int index_;
    TReportObject object_;
    bool resizing_ = false;
    QPointF startPos_;
    QSizeF startSize_;
};

}  // namespace varnelle
