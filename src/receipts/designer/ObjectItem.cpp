/*
 * Draws one object from its own copy, then lays the selection frame, resize handle or lock mark
 * over it. The place lives in pos() and the size in the copy, so a drag preview changes only the
 * item.
 */
#include "receipts/designer/ObjectItem.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>

#include "receipts/Report.h"

namespace varnelle {

TObjectItem::TObjectItem(int index, const TReportObject& object, QGraphicsItem* parent)
    : QGraphicsItem(parent), index_(index), object_(object) {
    setFlags(ItemIsSelectable);
    setPos(object.x, object.y);
    // pos() already carries the place; keeping it in the copy too would draw the object at twice
    // its offset.
    object_.x = 0;
    object_.y = 0;
    setZValue(index);
}

void TObjectItem::SetPrimary(bool primary) {
    if (primary_ == primary) return;
    prepareGeometryChange();
    primary_ = primary;
    update();
}

void TObjectItem::SetSize(QSizeF size) {
    // Must come before the size changes, because boundingRect() depends on it and the scene would
    // otherwise keep a stale area.
    prepareGeometryChange();
    object_.width = size.width();
    object_.height = size.height();
    update();
}

QRectF TObjectItem::boundingRect() const {
    // Covers the half of the pen and of the handle that lie outside the box.
    const double pad = object_.lineWidth / 2 + HandleSize();
    return QRectF(0, 0, object_.width, object_.height).normalized().adjusted(-pad, -pad, pad, pad);
}

void TObjectItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (!object_.visible) painter->setOpacity(0.4);
    RenderObject(*painter, object_);
    painter->setOpacity(1);
    const QRectF box = QRectF(0, 0, object_.width, object_.height).normalized();
    QPen pen(isSelected() ? QColor(0, 120, 215) : QColor(160, 160, 160));
    pen.setCosmetic(true);
    pen.setStyle(isSelected() ? Qt::SolidLine : Qt::DotLine);
    if (isSelected() || (object_.kind == TObjectKind::Text && !object_.frame) ||
        object_.kind == TObjectKind::Picture) {
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(box);
    }
    if (isSelected() && primary_ && !object_.locked) {
        painter->setBrush(QColor(0, 120, 215));
        painter->drawRect(HandleRect());
    }
    if (isSelected() && object_.locked) {  // a small padlock mark at the corner
        const double s = HandleSize();
        painter->setBrush(QColor(200, 60, 40));
        painter->drawRect(QRectF(box.right() - s, box.top(), s, s));
    }
}

double TObjectItem::HandleSize() const {
    const double scale =
        scene() && !scene()->views().isEmpty() ? scene()->views().first()->transform().m11() : 4.0;
    // Seven screen pixels in item units: at a scale of 4 this is 1.75.
    return 7.0 / scale;
}

QRectF TObjectItem::HandleRect() const {
    const double s = HandleSize();
    // Centred on (width, height) without normalizing, so a line with negative extents has its
    // handle at its end point.
    return QRectF(object_.width - s / 2, object_.height - s / 2, s, s);
}

}  // namespace varnelle
