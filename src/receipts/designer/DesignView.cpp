/*
 * Turns mouse, wheel and key input on the canvas into calls on the designer, which is asked for
 * the selection and told of each change. A left press picks a mode from what lies under the
 * pointer, moves beyond the drag distance preview it on the items or the rubber band, and the
 * release hands the designer the final offset, rectangle or selection area. A press released
 * without a drag leaves only what the press itself did. The state set by the press holds for one
 * gesture, and offsets are measured from it instead of being added up move by move.
 */
#include "receipts/designer/DesignView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QRubberBand>
#include <QWheelEvent>

#include <algorithm>

#include "receipts/Designer.h"
#include "receipts/designer/DesignerCommon.h"
#include "receipts/designer/ObjectItem.h"

namespace varnelle {

TDesignView::TDesignView(TDesigner* designer, QGraphicsScene* scene)
    : QGraphicsView(scene), designer_(designer) {
    setRenderHint(QPainter::Antialiasing);
    setRenderHint(QPainter::TextAntialiasing);
    setBackgroundBrush(QColor(0x80, 0x80, 0x80));
    setDragMode(QGraphicsView::NoDrag);
    setFocusPolicy(Qt::StrongFocus);
    // A child of the viewport, so its geometry is in the same pixels as mouse positions and Qt
    // deletes it with the viewport.
    band_ = new QRubberBand(QRubberBand::Rectangle, viewport());
}

QPointF TDesignView::ContentAt(QPoint viewPos) const { return designer_->ContentPos(mapToScene(viewPos)); }

void TDesignView::keyPressEvent(QKeyEvent* event) {
    // A grid step of 0 means no snapping, so the floor of 0.1 keeps the arrow keys working then.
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
        // 1.25 × 0.8 = 1, so one notch in and one notch out ask for the starting zoom again.
        designer_->SetZoom(designer_->Zoom() * (event->angleDelta().y() > 0 ? 1.25 : 0.8));
        return;
    }
    QGraphicsView::wheelEvent(event);
}

void TDesignView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // The press is kept twice: in pixels for the drag threshold and the rubber band, in content
    // units for hit tests and offsets.
    pressView_ = event->position().toPoint();
    pressContent_ = ContentAt(pressView_);
    delta_ = {};
    dragging_ = false;
    mode_ = TMode::None;
    const Qt::KeyboardModifiers mods = event->modifiers();

    // The handle is tested before any picking because it sticks out of the object's box, where a
    // click could pick something else. Shift and Ctrl skip it, leaving those presses to selection.
    if (TObjectItem* primary = designer_->ItemOf(designer_->SelectedObject());
        primary && designer_->IsMovable(primary->Index()) &&
        !(mods & (Qt::ShiftModifier | Qt::ControlModifier))) {
        const QRectF handle = primary->HandleRect();
        // One handle size is added on each side, so a 7 pixel handle can be grabbed within 21
        // pixels. The handle is in item coordinates, hence the subtraction of pos() below.
        const QRectF grab =
            handle.adjusted(-handle.width(), -handle.height(), handle.width(), handle.height());
        if (grab.contains(pressContent_ - primary->pos())) {
            mode_ = TMode::Resize;
            resized_ = primary->Index();
            resizedSize_ = QSizeF(primary->Object().width, primary->Object().height);
            return;
        }
    }
    // With Shift or Ctrl a press never starts a move: on an object it is only a click, on empty
    // paper it also starts a band.
    if (mods & (Qt::ShiftModifier | Qt::ControlModifier)) {
        designer_->ClickAt(pressContent_, mods);
        if (designer_->ObjectsAt(pressContent_).empty()) mode_ = TMode::Band;
    } else {
        const std::vector<int> hits = designer_->ObjectsAt(pressContent_);
        const auto& sel = designer_->Selection();
        // Pressing an object that is already selected keeps the selection, so a group can be
        // dragged by one of its members; Alt forces a new pick. The binary search needs
        // Selection() in ascending order.
        const bool onSelected =
            !(mods & Qt::AltModifier) && std::any_of(hits.begin(), hits.end(), [&](int i) {
                return std::binary_search(sel.begin(), sel.end(), i);
            });
        if (!onSelected) designer_->ClickAt(pressContent_, mods);
        // The selection is read again because ClickAt may have changed it.
        mode_ = designer_->Selection().empty() ? TMode::Band : TMode::Move;
    }
    if (mode_ == TMode::Move) {
        startPos_.clear();
        for (int i : designer_->Selection())
            if (TObjectItem* item = designer_->ItemOf(i); item && designer_->IsMovable(i))
                startPos_[i] = item->pos();
        // The move code takes startPos_.begin() as its fallback lead, so Move must not go on with
        // an empty map.
        if (startPos_.empty()) mode_ = TMode::None;
    }
    if (mode_ == TMode::Band) band_->setGeometry(QRect(pressView_, QSize()));
}

void TDesignView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (mode_ == TMode::None) {
        QGraphicsView::mouseMoveEvent(event);
        return;
    }
    // Once a drag has begun the distance no longer matters, so the pointer can return close to the
    // press and still be followed.
    if (!dragging_ && (at - pressView_).manhattanLength() < QApplication::startDragDistance()) return;
    dragging_ = true;
    const QPointF p = ContentAt(at);
    const double step = designer_->GridStep();
    switch (mode_) {
        case TMode::Move: {
            // The primary object (or the first movable one) lands on the grid; the rest keep their offsets.
            const int lead = startPos_.count(designer_->SelectedObject()) ? designer_->SelectedObject()
                                                                          : startPos_.begin()->first;
            const QPointF start = startPos_[lead];
            const QPointF target = start + (p - pressContent_);
            // With a step of 1, a lead at 3.3 dragged by 2.4 aims at 5.7 and snaps to 6, so delta_
            // is 2.7; another object at 10 then goes to 12.7, off the grid but at its old offset.
            delta_ = QPointF(Snap(target.x(), step), Snap(target.y(), step)) - start;
            for (const auto& [i, pos] : startPos_)
                if (TObjectItem* item = designer_->ItemOf(i)) item->setPos(pos + delta_);
            break;
        }
        case TMode::Resize: {
            TObjectItem* item = designer_->ItemOf(resized_);
            if (!item) break;
            const QPointF size = p - item->pos();
            double w = Snap(size.x(), step), h = Snap(size.y(), step);
            // Lines may have zero or negative extents, since their sign gives the direction. Other
            // kinds keep at least one grid step and at least 0.5: a step of 0.2 gives 0.5, a step
            // of 2 gives 2.
            if (item->Object().kind != TObjectKind::Line) {
                w = std::max(w, std::max(step, 0.5));
                h = std::max(h, std::max(step, 0.5));
            }
            resizedSize_ = QSizeF(w, h);
            item->SetSize(resizedSize_);
            break;
        }
        case TMode::Band:
            band_->setGeometry(QRect(pressView_, at).normalized());
            band_->show();
            break;
        case TMode::None:
            break;
    }
}

void TDesignView::mouseReleaseEvent(QMouseEvent* event) {
    const TMode mode = std::exchange(mode_, TMode::None);
    if (event->button() != Qt::LeftButton || mode == TMode::None) {
        QGraphicsView::mouseReleaseEvent(event);
        return;
    }
    if (!dragging_) return;
    switch (mode) {
        case TMode::Move:
            // A drag that snaps back to its start commits nothing.
            if (!delta_.isNull()) designer_->CommitMove(delta_.x(), delta_.y());
            break;
        case TMode::Resize:
            if (TObjectItem* item = designer_->ItemOf(resized_))
                designer_->CommitGeometry(resized_, QRectF(item->pos(), resizedSize_));
            break;
        case TMode::Band: {
            band_->hide();
            // Normalized so that dragging up or left selects as well. The modifiers passed on are
            // those held at the release, not at the press.
            const QRectF rect = QRectF(pressContent_, ContentAt(event->position().toPoint())).normalized();
            designer_->SelectInRect(rect, event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier));
            break;
        }
        case TMode::None:
            break;
    }
}

// The designer's own actions on what lies under the pointer (picked first when not selected).
void TDesignView::contextMenuEvent(QContextMenuEvent* event) {
    const QPointF at = ContentAt(event->pos());
    const std::vector<int> hits = designer_->ObjectsAt(at);
    const auto& sel = designer_->Selection();
    // With no hits none_of is true, so a click on empty paper also goes through ClickAt.
    if (std::none_of(hits.begin(), hits.end(),
                     [&](int i) { return std::binary_search(sel.begin(), sel.end(), i); }))
        designer_->ClickAt(at, {});
    QMenu menu(this);
    for (const char* name :
         {"actCut", "actCopy", "actPaste", "actDuplicate", "actDelete", "", "actToFront", "actToBack"}) {
        if (!*name) {
            menu.addSeparator();
        } else if (auto* action = designer_->findChild<QAction*>(QLatin1String(name))) {
            menu.addAction(action);
        }
    }
    menu.exec(event->globalPos());
}

}  // namespace varnelle
