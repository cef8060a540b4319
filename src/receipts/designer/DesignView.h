#pragma once
// The designer's canvas: arrow keys move the selection, Shift+arrows resize it, Ctrl+wheel zooms.
#include <QGraphicsView>

namespace varnelle {

class TDesigner;

class TDesignView : public QGraphicsView {
public:
    TDesignView(TDesigner* designer, QGraphicsScene* scene);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    TDesigner* designer_;
};

}  // namespace varnelle
