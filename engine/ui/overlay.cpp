/*
 * Stacks entry widgets above one content widget and, while a cover is among them, blocks the
 * content and the other entries and keeps keyboard focus in the topmost cover. insert() and
 * detach() change the entry list and the entry's back pointer together, then call updateCovers(),
 * which rebuilds the blocks and moves focus, before mountedChanged goes out. The overlay holds
 * entries by raw pointer and does not own them; a mounted widget is its child, and detach()
 * unparents it so that the entry owns it again.
 */
#include "engine/ui/overlay.h"

#include "engine/ui/input_block.h"
#include "engine/ui/navigator.h"

#include <QApplication>
#include <QResizeEvent>

#include <algorithm>

namespace orlimar::engine {

// ---- OverlayEntry ------------------------------------------------------------

OverlayEntry::OverlayEntry(QWidget* widget, OverlayLayer layer, Placement placement, QObject* parent)
    : QObject(parent), widget_(widget), layer_(layer), placement_(std::move(placement)) {
  if (widget && widget->parentWidget()) {
    qWarning("orlimar::engine::OverlayEntry: the widget already has a parent; the entry takes it over");
    widget->setParent(nullptr);
  }
  if (widget && widget->isVisible()) widget->hide();
}

// Detaching comes first, while the overlay still holds a raw pointer to this entry. If the widget
// was already destroyed elsewhere, the pointer is null and the delete does nothing.
OverlayEntry::~OverlayEntry() {
  remove();
  delete widget_.data();
}

void OverlayEntry::setPlacement(Placement placement) {
  placement_ = std::move(placement);
  place();
}

void OverlayEntry::markNeedsBuild() {
  place();
  // place() skips an unchanged rectangle, so the repaint is asked for separately.
  if (widget_) widget_->update();
}

void OverlayEntry::remove() {
  if (Overlay* overlay = overlay_.data()) overlay->detach(this);
}

void OverlayEntry::place() {
  QWidget* w = widget_.data();
  Overlay* overlay = overlay_.data();
  if (!w || !overlay) return;
  const QRect r = placement_ ? placement_(overlay->size(), *w) : overlay->rect();
  if (w->geometry() != r) w->setGeometry(r);
}

// ---- Overlay -----------------------------------------------------------------

struct Overlay::Blocks {
  std::vector<InputBlock> items;
};

Overlay::Overlay(QWidget* parent) : QWidget(parent), blocks_(std::make_unique<Blocks>()) {
  setFocusPolicy(Qt::NoFocus);
}

Overlay::~Overlay() {
  blocks_->items.clear();
  // The entries outlive the overlay: give them their widgets back.
  const std::vector<OverlayEntry*> entries = entries_;
  // Walks the copy because detach() erases from entries_. Unparented here, the widgets escape
  // ~QWidget, which deletes its remaining children.
  for (OverlayEntry* e : entries) detach(e);
}

Overlay* Overlay::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* overlay = qobject_cast<Overlay*>(const_cast<QWidget*>(w))) return overlay;
    // The cast above comes first, so an overlay that is itself a window is found; the search does
    // not cross into a parent window.
    if (w->isWindow()) break;
  }
  return nullptr;
}

void Overlay::setContent(QWidget* content) {
  if (content_ == content) return;
  delete content_.data();
  content_ = content;
  if (content) {
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
  }
  restack();
  updateCovers();
}

void Overlay::insert(OverlayEntry* entry) {
  if (!entry || !entry->widget()) return;
  // Inserting a mounted entry again takes it out first, so it ends up on top of its layer and
  // emits mountedChanged(false), then true.
  if (entry->overlay_ == this)
    detach(entry);
  else
    entry->remove();
  // On top of its layer.
  auto pos =
      std::find_if(entries_.begin(), entries_.end(), [entry](OverlayEntry* e) { return e->layer() > entry->layer(); });
  // pos is the first entry of a higher layer: a second bar going into menu, bar, cover lands just
  // before the cover.
  entries_.insert(pos, entry);
  entry->overlay_ = this;
  QWidget* w = entry->widget();
  // Reparenting drops the widget's focus child; keep its choice.
  entry->preferredFocus_ = w->focusWidget();
  w->setParent(this);
  entry->place();
  // setParent() hides the widget, so it has to be shown again, by now at its placed geometry.
  w->show();
  restack();
  updateCovers();
  emit entry->mountedChanged(true);
}

void Overlay::detach(OverlayEntry* entry) {
  const auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  entries_.erase(it);
  entry->overlay_ = nullptr;
  if (QWidget* w = entry->widget()) {
    w->hide();
    w->setParent(nullptr);
  }
  updateCovers();
  emit entry->mountedChanged(false);
}

std::vector<OverlayEntry*> Overlay::entries(OverlayLayer layer) const {
  std::vector<OverlayEntry*> out;
  for (OverlayEntry* e : entries_)
    if (e->layer() == layer) out.push_back(e);
  return out;
}

bool Overlay::isCovered() const { return topCover() != nullptr; }

OverlayEntry* Overlay::topCover() const {
  // Entries whose widget is gone are passed over, so callers may use the result's widget()
  // unchecked.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if ((*it)->layer() == OverlayLayer::Covers && (*it)->widget()) return *it;
  return nullptr;
}

void Overlay::restack() {
  if (content_) content_->lower();
  for (OverlayEntry* e : entries_)
    if (QWidget* w = e->widget()) w->raise();
}

void Overlay::updateCovers() {
  OverlayEntry* top = topCover();
  const bool covered = top != nullptr;

  // Everything but the topmost cover is blocked while a cover is shown.
  std::vector<InputBlock> blocks;
  if (covered) {
    auto intrusion = [this](QWidget*) { focusTopCover(); };
    if (content_) blocks.emplace_back(content_.data(), intrusion);
    for (OverlayEntry* e : entries_)
      if (e != top && e->widget()) blocks.emplace_back(e->widget(), intrusion);
  }
  // The new blocks go in before the old ones are lifted, so nothing beneath
  // is open for a moment.
  std::swap(blocks_->items, blocks);
  blocks.clear();

  // Focus is remembered only on the step from uncovered to covered; a second cover would otherwise
  // overwrite it with a widget inside the first.
  if (covered && !covered_) {
    QWidget* focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus))
      focusBeforeCover_ = focus;
    else
      focusBeforeCover_.clear();
  }
  if (covered) {
    QWidget* coverWidget = top->widget();
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !(focus == coverWidget || coverWidget->isAncestorOf(focus))) focusTopCover();
  } else if (covered_) {
    // Back to where the user was; a widget that is now covered by a
    // route hands focus on to its navigator's current route.
    if (QWidget* w = focusBeforeCover_.data(); w && w->isVisible() && w->isEnabled())
      w->setFocus(Qt::OtherFocusReason);
    else if (auto* navigator = qobject_cast<Navigator*>(content_.data()))
      navigator->focusCurrentRoute();
    focusBeforeCover_.clear();
  }

  if (covered != covered_) {
    // Updated before the signal, so a slot that changes the entries again compares against the new
    // state.
    covered_ = covered;
    emit coveredChanged(covered_);
  }
}

void Overlay::focusTopCover() {
  OverlayEntry* top = topCover();
  if (!top || !isVisible()) return;
  QWidget* cover = top->widget();
  auto usable = [cover](QWidget* w) { return w && canHoldFocus(w) && (w == cover || cover->isAncestorOf(w)); };
  // Tries the cover's current focus child, then the one noted at insertion, and last its focus
  // proxy or the cover itself, which is not checked with usable().
  QWidget* target = cover->focusWidget();
  if (!usable(target)) target = top->preferredFocus_.data();
  if (!usable(target)) target = cover->focusProxy() ? cover->focusProxy() : cover;
  if (QApplication::focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

void Overlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_) content_->setGeometry(rect());
  for (OverlayEntry* e : entries_) e->place();
}

bool Overlay::focusNextPrevChild(bool next) {
  // While covered, Tab stays inside the topmost cover.
  if (OverlayEntry* top = topCover()) {
    if (QWidget* w = nextFocusWithin(top->widget(), next))
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Tab counts as handled even when nothing in the cover can take it, so Qt does not look
    // further.
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

}  // namespace orlimar::engine
