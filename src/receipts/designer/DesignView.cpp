#include "receipts/designer/DesignView.h"

#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>

#include "receipts/Designer.h"
#include "receipts/designer/ObjectItem.h"

namespace varnelle {

TDesignView::TDesignView(TDesigner* designer, QGraphicsScene* scene)
    : QGraphicsView(scene), designer_(designer) {
    setRenderHint(QPainter::Antialiasing);
    setRenderHint(QPainter::TextAntialiasing);
    setBackgroundBrush(QColor(0x80, 0x80, 0x80));
    setDragMode(QGraphicsView::NoDrag);
    setFocusPolicy(Qt::StrongFocus);
}

void TDesignView::keyPressEvent(QKeyEvent* event) {
    const double step = event->modifiers() & Qt::ControlModifier ? 0.1 : std::max(designer_->GridStep(), 0.1);
    const bool resize = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
        case Qt::Key_Left:
            designer_->Nudge(-step, 0, resize);
            return;
        case Qt::Key_Right:
            designer_->Nudge(step, 0, resize);
            return;
        case Qt::Key_Up:
            designer_->Nudge(0, -step, resize);
            return;
        case Qt::Key_Down:
            designer_->Nudge(0, step, resize);
            return;
        case Qt::Key_Delete:
            designer_->DeleteSelected();
            return;
        default:
            QGraphicsView::keyPressEvent(event);
    }
}

void TDesignView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        designer_->SetZoom(designer_->Zoom() * (event->angleDelta().y() > 0 ? 1.25 : 0.8));
        return;
    }
    QGraphicsView::wheelEvent(event);
}

void TDesignView::mousePressEvent(QMouseEvent* event) {
    QGraphicsView::mousePressEvent(event);
    if (!itemAt(event->pos()) || !dynamic_cast<TObjectItem*>(itemAt(event->pos())))
        designer_->SelectObject(-1);
}

}  // namespace varnelle
