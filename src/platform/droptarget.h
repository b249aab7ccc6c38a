#pragma once
// A file drop target on a widget, through Qt's drag and drop (XDND on X11, the data device on
// Wayland). Only local files (text/uri-list) are taken, and only as copies. While a drag is over
// the target, the target's own mouse events are held back, so a drag never reaches what the
// widget drives as pointer input.
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QDropEvent;

namespace qm {

// Drop effects, as the values a drag source and target agree on.
enum DropEffect : int { DROPEFFECT_NONE = 0, DROPEFFECT_COPY = 1, DROPEFFECT_MOVE = 2, DROPEFFECT_LINK = 4 };

// (ShiftState, APoint in the target's coordinates, Effect: the proposed effect, may be changed)
using DropTargetEvent = std::function<void(Qt::KeyboardModifiers ShiftState, QPoint APoint, int& Effect)>;

class TDropFileTarget : public QObject {
    Q_OBJECT
public:
    explicit TDropFileTarget(QObject* owner = nullptr);
    ~TDropFileTarget() override;

    // The widget that takes drops (its drops are switched on).
    QWidget* Target() const { return target_; }
    void setTarget(QWidget* target);

    int DragTypes = DROPEFFECT_COPY;  // the effects the target takes: copies only
    DropTargetEvent OnDragOver;       // while a drag moves over the target
    DropTargetEvent OnDrop;           // once for a drop; Effect 0 on return reports it as failed
    // The dropped items' full paths, in the order the source gave them (valid during OnDrop).
    QStringList Files;

    // True while a drag is over the target.
    bool Dragging() const { return dragging_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The effect the target answers with for a proposed one: OnDragOver's say, then only what
    // DragTypes and the source both allow. 0 refuses.
    int Answer(QDropEvent* e);
    QPointer<QWidget> target_;
    bool dragging_ = false;
};

}  // namespace qm
