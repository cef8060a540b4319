#include "receipts/designer/ObjectItem.h"

#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QPainter>

#include "receipts/Designer.h"
#include "receipts/Report.h"
#include "receipts/designer/DesignerCommon.h"

namespace varnelle {

TObjectItem::TObjectItem(TDesigner* designer, int index, const TReportObject& object, QGraphicsItem* parent)
    : QGraphicsItem(parent), designer_(designer), index_(index), object_(object) {
    setFlags(ItemIsSelectable | ItemIsMovable | ItemSendsGeometryChanges);
    setPos(object.x, object.y);
    object_.x = 0;
    object_.y = 0;
}

QRectF TObjectItem::boundingRect() const {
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
    if (isSelected()) {
        painter->setBrush(QColor(0, 120, 215));
        painter->drawRect(HandleRect());
    }
}

QVariant TObjectItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    if (change == ItemPositionChange && !resizing_) {
        const QPointF p = value.toPointF();
        const double step = designer_->GridStep();
        return QPointF(Snap(p.x(), step), Snap(p.y(), step));
    }
    return QGraphicsItem::itemChange(change, value);
}

void TObjectItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    designer_->SelectObject(index_);
    setSelected(true);
    startPos_ = pos();
    startSize_ = QSizeF(object_.width, object_.height);
    resizing_ = HandleRect()
                    .adjusted(-HandleSize(), -HandleSize(), HandleSize(), HandleSize())
                    .contains(event->pos());
    if (!resizing_) QGraphicsItem::mousePressEvent(event);
    event->accept();
}

void TObjectItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (!resizing_) {
        QGraphicsItem::mouseMoveEvent(event);
        return;
    }
    const double step = designer_->GridStep();
    prepareGeometryChange();
    object_.width = Snap(event->pos().x(), step);
    object_.height = Snap(event->pos().y(), step);
    if (object_.kind != TObjectKind::Line) {
        object_.width = std::max(object_.width, std::max(step, 0.5));
        object_.height = std::max(object_.height, std::max(step, 0.5));
    }
    update();
}

void TObjectItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (!resizing_) QGraphicsItem::mouseReleaseEvent(event);
    resizing_ = false;
    if (pos() != startPos_ || QSizeF(object_.width, object_.height) != startSize_) {
        const QRectF rect(pos(), QSizeF(object_.width, object_.height));
        // The commit rebuilds the canvas, this item included: not from inside its own event.
        QMetaObject::invokeMethod(
            designer_, [d = designer_, i = index_, rect] { d->CommitGeometry(i, rect); },
            Qt::QueuedConnection);
    }
}

double TObjectItem::HandleSize() const {
    const double scale =
        scene() && !scene()->views().isEmpty() ? scene()->views().first()->transform().m11() : 4.0;
    return 7.0 / scale;
}

QRectF TObjectItem::HandleRect() const {
    const double s = HandleSize();
    return QRectF(object_.width - s / 2, object_.height - s / 2, s, s);
}

}  // namespace varnelle
