#pragma once

// The keyboard of the document screens: Ctrl with plus, minus or 0 zooms;
// in a document view the arrows scroll by a line, Page Up, Page Down and
// Space by a screen, Home, End and Ctrl with Up or Down go to the start or
// the end.
//
//   installDocumentZoomKeys(page, {.zoomIn = ..., .zoomOut = ..., .reset = ...});
//   new DocumentNavigation(tableView, {.enabled = [this] { return mayAct(); }});
//
// UI thread only.

#include <QObject>

#include <functional>
#include <optional>

class QAbstractScrollArea;
class QKeyEvent;
class QWidget;

namespace orlimar {

struct DocumentZoomActions {
  std::function<void()> zoomIn{};
  std::function<void()> zoomOut{};
  std::function<void()> reset{};
};

// Shortcuts on scope (active while the focus is inside it): Ctrl with
// Equals, Plus (with or without Shift) zooms in, Ctrl+Minus out, Ctrl+0
// resets; the numeric keypad's forms too.
void installDocumentZoomKeys(QWidget* scope, DocumentZoomActions actions);

// Which zoom action a key event asks for: 1 in, -1 out, 0 reset, none.
std::optional<int> documentZoomKey(const QKeyEvent& event);

struct DocumentNavigationOptions {
  // Asked before every action.
  std::function<bool()> enabled{};
  // The part of the viewport a page step leaves out (a pinned header row).
  std::function<int()> reservedExtent{};
  // Left and Right scroll sideways.
  bool horizontal = false;
};

// Gives a scrollable document view the keys above with its own scrolling;
// a press in the view focuses it. Lives as long as the view.
class DocumentNavigation : public QObject {
 public:
  DocumentNavigation(QAbstractScrollArea* view, DocumentNavigationOptions options);

  // The page step for a viewport of this height: never less than 40.
  static int pageStep(int viewport, int reserved);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool key(QKeyEvent* event);
  bool scroll(bool vertical, long long delta);

  QAbstractScrollArea* view_;
  DocumentNavigationOptions options_;
};

}  // namespace orlimar
