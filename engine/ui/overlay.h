#pragma once

// The overlay: layers drawn above the routes, inside the main window.
//
//   auto* overlay = new Overlay(window);
//   overlay->setContent(rootNavigator);               // beneath every layer
//
//   auto bar = std::make_unique<OverlayEntry>(new UndoBar(...), OverlayLayer::Bars,
//       [](const QSize& area, const QWidget& w) { return QRect(...); });
//   Overlay::of(this)->insert(bar.get());
//   ...
//   bar->markNeedsBuild();                            // placement again, repaint
//   bar->remove();                                    // or destroy the entry
//
// Layers, bottom to top: menus and popups, hints, snack and undo bars, covers.
// Within a layer later entries lie above earlier ones. A cover (privacy or
// lock) lies above every route and every other entry, dialogs, menus and
// sheets included; while one is shown nothing beneath it takes input, and
// keyboard focus moves into the topmost cover and comes back to where it was
// when the last cover goes. UI thread only.

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

namespace orlimar::engine {

class Overlay;

enum class OverlayLayer { Menus = 0, Hints = 1, Bars = 2, Covers = 3 };

class OverlayEntry : public QObject {
  Q_OBJECT

 public:
  // Where the entry's widget goes for the overlay's size; an empty
  // placement fills the overlay.
  using Placement = std::function<QRect(const QSize& area, const QWidget& widget)>;

  // Takes ownership of widget (unparented). The widget lives in the overlay
  // while the entry is inserted and returns to the entry when removed.
  OverlayEntry(QWidget* widget, OverlayLayer layer, Placement placement = {}, QObject* parent = nullptr);
  ~OverlayEntry() override;

  QWidget* widget() const { return widget_.data(); }
  OverlayLayer layer() const { return layer_; }
  Overlay* overlay() const { return overlay_.data(); }
  bool isMounted() const { return overlay_ != nullptr; }

  void setPlacement(Placement placement);
  // Places the widget again and repaints it (after its state changed).
  void markNeedsBuild();
  // Takes the entry out of its overlay; nothing when not inserted.
  void remove();

 signals:
  void mountedChanged(bool mounted);

 private:
  friend class Overlay;
  void place();

  QPointer<QWidget> widget_;
  OverlayLayer layer_;
  Placement placement_;
  QPointer<Overlay> overlay_;
  QPointer<QWidget> preferredFocus_;  // the widget's focus child when it was inserted
};

class Overlay : public QWidget {
  Q_OBJECT

 public:
  explicit Overlay(QWidget* parent = nullptr);
  ~Overlay() override;

  // The nearest overlay that holds widget (widget itself when it is one).
  static Overlay* of(const QWidget* widget);

  // The widget beneath every layer (usually the root navigator); it fills
  // the overlay. The overlay takes ownership; a previous content is
  // deleted.
  void setContent(QWidget* content);
  QWidget* content() const { return content_.data(); }

  // Inserts entry on top of its layer (moving it from another overlay).
  // The caller keeps ownership of the entry.
  void insert(OverlayEntry* entry);
  std::vector<OverlayEntry*> entries(OverlayLayer layer) const;
  bool isCovered() const;

 signals:
  void coveredChanged(bool covered);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class OverlayEntry;
  void detach(OverlayEntry* entry);
  void restack();
  void updateCovers();
  OverlayEntry* topCover() const;
  void focusTopCover();

  QPointer<QWidget> content_;
  std::vector<OverlayEntry*> entries_;  // bottom to top
  struct Blocks;
  std::unique_ptr<Blocks> blocks_;
  QPointer<QWidget> focusBeforeCover_;
  bool covered_ = false;
};

}  // namespace orlimar::engine
