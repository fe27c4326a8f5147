#pragma once

// The common shape of the pointer recognisers of this folder: a QObject that
// either watches a target widget as its event filter, or is fed by a
// widget's own handlers.
//
//   new TapRecognizer(tile);                            // watches tile, lives as long as it
//   void Canvas::mousePressEvent(QMouseEvent* e) { drag_.feed(e); }   // or fed by hand
//
// A recogniser never consumes an event unless its header says so; the
// target still sees every press, move and release. Positions are in the
// target's coordinates (for a fed recogniser: those of the events fed).
// UI thread only.

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace orlimar::engine {

class GestureFilter : public QObject {
 public:
  // Watches target's events when target is not null (and is then owned by it).
  explicit GestureFilter(QWidget* target) : QObject(target), target_(target) {
    if (target) target->installEventFilter(this);
  }

  // Hands one event of the target to the recogniser; true when it consumed it.
  virtual bool feed(QEvent* event) = 0;

  QWidget* target() const { return target_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override { return watched == target_ && feed(event); }

 private:
  QPointer<QWidget> target_;
};

}  // namespace orlimar::engine
