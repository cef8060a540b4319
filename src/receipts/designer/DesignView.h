#pragma once
// The designer's canvas: clicks pick objects (see TDesigner::ClickAt), a drag moves the selection
// or, from the handle, resizes the primary object, a drag from empty paper selects by rectangle.
// Arrow keys move the selection, Shift+arrows resize it, Ctrl+wheel zooms.
#include <QGraphicsView>

#include <map>

class QRubberBand;

namespace varnelle {

class TDesigner;

class TDesignView : public QGraphicsView {
public:
    TDesignView(TDesigner* designer, QGraphicsScene* scene);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    enum class TMode { None, Move, Resize, Band };
    QPointF ContentAt(QPoint viewPos) const;

    TDesigner* designer_;
    TMode mode_ = TMode::None;
    QPoint pressView_;
    QPointF pressContent_;
    QPointF delta_;
    bool dragging_ = false;
    int resized_ = -1;
    QSizeF resizedSize_;
    std::map<int, QPointF> startPos_;
    QRubberBand* band_ = nullptr;
};

}  // namespace varnelle
