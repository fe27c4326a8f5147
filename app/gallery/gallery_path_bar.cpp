/*
 * Shows the way from the root to the current folder as a one-line bar that collapses the outer
 * ancestors when space runs out. setPath() and resizes lead to relayout(), which measures the
 * names, lets layOutPathBar() share out the width and places the buttons; paintEvent() draws the
 * chevrons and the current folder from the same stored layout. Depths count from 0 at the root, so
 * path_[i] has depth i + 1, and minimumDepth_ is the shallowest depth a click may open. When a
 * focused control collapses or comes back, adaptFocus() and handoff() pass the keyboard focus on.
 */
#include "gallery/gallery_path_bar.h"
#include "shell/kit/human_format.h"

#include "gallery/gallery_screen.h"
#include "gallery/gallery_tiles.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/menu_actions.h"
#include "shell/frame/root_view.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QHelpEvent>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

constexpr double kPathSidePadding = 12;
// measure() adds this to the text width, and the two paintEvent() methods take 8 off each side
// again, so all three must change together.
constexpr double kSegmentPadding = 16;  // 8 on either side of a name

// Measuring and painting share this font; another size or weight in one of them would make names
// overrun their segment or elide too early.
QFont pathLabelFont(bool current) { return baseFont(13 * appTextScale().value(), current ? 600 : 500); }

// A small house: the home button's mark.
void paintPathHome(QPainter& painter, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  const double l = box.left() + box.width() * 0.18, r = box.right() - box.width() * 0.18;
  const double roof = box.top() + box.height() * 0.12, eaves = box.top() + box.height() * 0.45;
  const double floor = box.bottom() - box.height() * 0.1;
  QPainterPath house;
  house.moveTo(box.left() + box.width() * 0.08, eaves + 1);
  house.lineTo(box.center().x(), roof);
  house.lineTo(box.right() - box.width() * 0.08, eaves + 1);
  // A second subpath, so that the walls are not joined to the roof line.
  house.moveTo(l, eaves - 1);
  house.lineTo(l, floor);
  house.lineTo(r, floor);
  house.lineTo(r, eaves - 1);
  painter.drawPath(house);
  painter.restore();
}

void paintPathDots(QPainter& painter, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // In the 16 px boxes used here the dots' centres lie 5 px apart (16 / 3.2).
  for (int i = -1; i <= 1; ++i) painter.drawEllipse(box.center() + QPointF(i * box.width() / 3.2, 0), 1.6, 1.6);
  painter.restore();
}

}  // namespace

// ---- Layout -------------------------------------------------------------------------------------------

PathBarLayout layOutPathBar(double width, const std::vector<double>& ancestorFull, double currentFull, int minimumDepth,
                            bool canNavigate) {
  PathBarLayout out;
  // The cap keeps one long name from taking the whole bar in the first pass; width still free at
  // the end is handed back below.
  const double cap = PathBarLayout::kCurrentCap * width;
  out.current.full = currentFull;
  out.current.used = std::min(cap, currentFull);
  double g = width - PathBarLayout::kHome - PathBarLayout::kChevron - out.current.used;
  // With a minimum depth of 3, two hidden folders (depths 1 and 2) cannot be opened and get the
  // plain prefix; a third one can, so the mark becomes the overflow button.
  const auto overflowFor = [minimumDepth](int hidden) {
    return hidden < minimumDepth ? PathBarLayout::kPrefix : PathBarLayout::kOverflow;
  };

  // Nearest ancestor first; the ones that do not fit collapse.
  int h = int(ancestorFull.size());
  std::vector<PathSegmentWidth> placed;  // nearest first
  while (h > 0) {
    const double full = ancestorFull[std::size_t(h - 1)];
    const double w = std::min(cap, full);
    const double least = std::min(w, 32.0);
    // What this ancestor may use after its own chevron and, unless it is the outermost, after the
    // mark and chevron that would stand for the h - 1 folders still above it. Reserving the mark
    // now means a later break still leaves space for it.
    const double room = g - PathBarLayout::kChevron - (h == 1 ? 0 : overflowFor(h - 1) + PathBarLayout::kChevron);
    // Only the nearest ancestor may be squeezed below its capped width, down to 32 px or its own
    // width if that is less. The others are placed in full or collapse together with everything
    // above them.
    if (least > room || (w > room && !placed.empty())) break;
    const double used = std::min(w, room);
    placed.push_back({full, used});
    --h;
    g -= used + PathBarLayout::kChevron;
  }
  out.hidden = h;
  out.plainPrefix = h > 0 && h < minimumDepth;
  out.overflowWidth = h == 0 ? 0 : overflowFor(h) + PathBarLayout::kChevron;
  g -= out.overflowWidth;

  // What is left (or missing) goes to the current folder first ...
  const double d = std::min(out.current.full - out.current.used, g);
  out.current.used = std::max(0.0, out.current.used + d);
  g -= d;
  // ... then to the ancestors nearest it.
  for (PathSegmentWidth& segment : placed) {
    if (g <= 0) break;
    const double extra = std::min(segment.full - segment.used, g);
    segment.used += extra;
    g -= extra;
  }
  // Placed nearest first, stored outermost first: ancestors[0] belongs to path[hidden], which
  // relayout() relies on for its index.
  out.ancestors.assign(placed.rbegin(), placed.rend());
  // The h >= 1 test matters when the minimum depth is 0, where h >= minimumDepth alone would
  // enable a menu without entries.
  out.menuEnabled = canNavigate && h >= 1 && h >= minimumDepth;
  return out;
}

// Joins the root title and the first n folder names, so passing a folder's own index gives its
// parents without the folder itself: for A, B, C under Root, n = 2 gives Root › A › B. An n beyond
// the path is cut to its length.
QString pathBarParentPath(const QString& rootTitle, const std::vector<GalleryFolderEntry>& path, int n) {
  QStringList parts{rootTitle};
  for (int i = 0; i < n && i < int(path.size()); ++i) parts << path[std::size_t(i)].name;
  return parts.join(QStringLiteral(" \u203A "));
}

// ---- Controls -------------------------------------------------------------------------------------------

class GalleryPathBar::Button final : public QAbstractButton {
 public:
  enum class Kind { home, overflow, ancestor };
  Button(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }
  void setName(const QString& name, bool truncated) {
    name_ = name;
    truncated_ = truncated;
    setToolTip(name);
    update();
  }
  Kind kind() const { return kind_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isEnabled() ? P::mist() : P::steel();
    if (hasFocus() || underMouse()) {
      painter.setPen(hasFocus() ? QPen(P::brass(), 1.5) : Qt::NoPen);
      painter.setBrush(underMouse() && isEnabled() ? P::selection() : Qt::transparent);
      painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    const QRectF mark(width() / 2.0 - 8, height() / 2.0 - 8, 16, 16);
    switch (kind_) {
      case Kind::home:
        paintPathHome(painter, mark, ink);
        return;
      case Kind::overflow:
        paintPathDots(painter, mark, ink);
        return;
      case Kind::ancestor:
        break;
    }
    // Only ancestors get this far; the two marks have returned above.
    painter.setFont(pathLabelFont(false));
    painter.setPen(ink);
    const QRectF text = QRectF(rect()).adjusted(8, 0, -8, 0);
    if (truncated_)
      paintMiddleElided(painter, text, name_, Qt::AlignLeft | Qt::AlignVCenter);
    else
      painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QFontMetricsF(painter.font()).elidedText(displayedName(name_), Qt::ElideRight, text.width()));
  }

 private:
  Kind kind_;
  QString name_;
  bool truncated_ = false;
};

// ---- The bar -------------------------------------------------------------------------------------------------

GalleryPathBar::GalleryPathBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("galleryPathBar"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  home_ = new Button(Button::Kind::home, this);
  home_->setObjectName(QStringLiteral("folderPathRoot"));
  connect(home_, &QAbstractButton::clicked, this, [this] {
    if (onNavigate_) onNavigate_(0);
  });
  overflow_ = new Button(Button::Kind::overflow, this);
  overflow_->setObjectName(QStringLiteral("galleryPathAncestors"));
  connect(overflow_, &QAbstractButton::clicked, this, [this] { showOverflowMenu(); });
}

// Puts a queued handoff out of date, as setPath() does.
GalleryPathBar::~GalleryPathBar() { ++handoffGen_; }

const std::vector<GalleryFolderEntry>& GalleryPathBar::path() const { return path_; }

void GalleryPathBar::setPath(std::vector<GalleryFolderEntry> path, QString rootTitle,
                             std::function<void(int)> onNavigate, int minimumDepth) {
  // Compared before the new values are moved in. A focus move queued under other navigation rules
  // must not land on a control that may now be disabled.
  if (minimumDepth != minimumDepth_ || bool(onNavigate) != bool(onNavigate_)) ++handoffGen_;
  bool samePath = path.size() == path_.size();
  // Folders are compared by id, so a rename alone keeps the remembered focus and the queued move.
  for (std::size_t i = 0; samePath && i < path.size(); ++i) samePath = path[i].id == path_[i].id;
  if (!samePath) {
    handoffId_.clear();
    ++handoffGen_;
  }
  // Buttons of folders that are no longer ancestors go.
  QSet<QString> kept;
  // The last entry is the current folder, which has no button. Writing i + 1 < size() also keeps
  // an empty path from wrapping around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) kept.insert(path[i].id);
  for (auto it = ancestors_.begin(); it != ancestors_.end();) {
    if (kept.contains(it.key())) {
      ++it;
      continue;
    }
    delete it.value();
    it = ancestors_.erase(it);
  }
  path_ = std::move(path);
  rootTitle_ = std::move(rootTitle);
  onNavigate_ = std::move(onNavigate);
  minimumDepth_ = minimumDepth;
  home_->setToolTip(rootTitle_);
  updateGeometry();
  // Last, because the layout reads the path, the minimum depth and the callback set above.
  relayout();
}

QAbstractButton* GalleryPathBar::homeButton() const { return home_; }
QAbstractButton* GalleryPathBar::overflowButton() const { return overflow_; }
QAbstractButton* GalleryPathBar::ancestorButton(const QString& id) const { return ancestors_.value(id); }

GalleryPathBar::Button* GalleryPathBar::ancestorFor(const QString& id) {
  if (Button* existing = ancestors_.value(id)) return existing;
  auto* button = new Button(Button::Kind::ancestor, this);
  button->setObjectName(QStringLiteral("folderPathAncestor"));
  // The depth is looked up at the click, not stored, because a button is reused across paths and
  // its folder may sit at another depth by then. A folder at index 1 opens depth 2.
  connect(button, &QAbstractButton::clicked, this, [this, id] {
    for (std::size_t i = 0; i + 1 < path_.size(); ++i)
      if (path_[i].id == id && onNavigate_ && int(i) + 1 >= minimumDepth_) onNavigate_(int(i) + 1);
  });
  ancestors_.insert(id, button);
  return button;
}

double GalleryPathBar::measure(const QString& name, bool current) const {
  const double w = width() - 2 * kPathSidePadding;
  // Rounded up so that a fraction of a pixel does not cut the name: an advance of 70.3 gives 87.
  // The result never exceeds the bar's inner width.
  return std::min(w, std::ceil(QFontMetricsF(pathLabelFont(current)).horizontalAdvance(name) + kSegmentPadding));
}

QSize GalleryPathBar::sizeHint() const {
  const double line = QFontMetricsF(pathLabelFont(true)).height();
  // Grows with the text scale once a line is taller than 26 px: a line of 30 gives 42, a line of
  // 18 stays at 38.
  return QSize(400, int(std::ceil(std::max(38.0, line + 8 + 4))));
}

// Zero width lets the bar be made as narrow as needed; the layout collapses folders instead of
// forcing the window wider.
QSize GalleryPathBar::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void GalleryPathBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void GalleryPathBar::relayout() {
  // The old count must be read before layout_ is replaced; adaptFocus() compares the two to see
  // which ancestors came back.
  const int previous = layout_.hidden;
  // Taken before any control hides (a hidden control gives its focus away).
  QWidget* focused = QApplication::focusWidget();
  if (path_.empty()) {
    layout_ = {};
    for (Button* b : ancestors_) b->hide();
    overflow_->hide();
    update();
    return;
  }
  const double w = std::max(0.0, width() - 2 * kPathSidePadding);
  std::vector<double> full;
  for (std::size_t i = 0; i + 1 < path_.size(); ++i) full.push_back(measure(path_[i].name, false));
  layout_ = layOutPathBar(w, full, measure(path_.back().name, true), minimumDepth_, bool(onNavigate_));

  const int h = height();
  const double top = (h - 32) / 2.0;
  double x = kPathSidePadding;
  home_->setGeometry(int(x), int(top), 32, 32);
  home_->setEnabled(onNavigate_ && minimumDepth_ <= 0);
  x += PathBarLayout::kHome;
  // The button appears only when the hidden part includes a folder deep enough to open; a plain
  // prefix is drawn by paintEvent() instead. Without a navigation callback it still shows, but
  // disabled.
  overflow_->setVisible(layout_.hidden > 0 && !layout_.plainPrefix);
  overflow_->setEnabled(layout_.menuEnabled);
  if (layout_.hidden > 0) {
    overflow_->setGeometry(int(x + PathBarLayout::kChevron), int(top), 32, 32);
    x += layout_.overflowWidth;
  }
  // x advances by the same amounts as in paintEvent(), which draws the chevrons into the gaps left
  // here; a change to one has to be made in the other.
  for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
    const int index = int(i);
    Button* button = ancestorFor(path_[i].id);
    if (index < layout_.hidden) {
      button->hide();
      continue;
    }
    // Collapsed folders have no entry in layout_.ancestors, hence the shift by the hidden count.
    const PathSegmentWidth& segment = layout_.ancestors[std::size_t(index - layout_.hidden)];
    x += PathBarLayout::kChevron;
    button->setName(path_[i].name, segment.truncated());
    button->setGeometry(int(std::round(x)), int(top), int(std::round(segment.used)), 32);
    button->setEnabled(onNavigate_ && index + 1 >= minimumDepth_);
    button->show();
    x += segment.used;
  }
  update();
  adaptFocus(previous, focused);
}

void GalleryPathBar::adaptFocus(int previousHidden, QWidget* focused) {
  const int h = layout_.hidden;
  if (!onNavigate_) return;
  const int last = int(path_.size()) - 1;
  // Index of the first ancestor that may be opened: a minimum depth of 3 gives 2, while 0 and 1
  // both give 0.
  const int start = std::max(minimumDepth_ - 1, 0);
  if (focused == overflow_) {
    // Ancestors may have come back into view: the one that had the focus takes it again.
    const int from = std::max(h, start);
    // Looks only at folders that were hidden before and are visible now. If B at index 1 of A, B,
    // C, D lost its focus to the overflow button when two folders collapsed, and one comes back
    // out, hidden goes from 2 to 1 and B gets the focus again.
    for (int i = from; i < std::min(previousHidden, last); ++i) {
      if (path_[std::size_t(i)].id != handoffId_) continue;
      handoffId_.clear();
      handoff(overflow_, ancestorFor(path_[std::size_t(i)].id));
      return;
    }
    // The overflow button can no longer be used, so the first visible ancestor that may be opened
    // takes over; if there is none, no move is queued.
    if (!layout_.menuEnabled && from < last) handoff(overflow_, ancestorFor(path_[std::size_t(from)].id));
    return;
  }
  if (!layout_.menuEnabled || !focused || !isAncestorOf(focused)) return;
  for (int i = start; i < h; ++i) {
    Button* button = ancestors_.value(path_[std::size_t(i)].id);
    if (!button || focused != button) continue;
    // The focused ancestor went into the overflow.
    handoffId_ = path_[std::size_t(i)].id;
    handoff(button, overflow_);
    return;
  }
}

void GalleryPathBar::handoff(QWidget* from, QWidget* to) {
  // The new number cancels a move queued earlier, so only the latest one can take effect.
  const int gen = ++handoffGen_;
  const int hidden = layout_.hidden;
  const QPointer<QWidget> target(to);
  const QPointer<QWidget> source(from);
  setFocus(Qt::OtherFocusReason);  // the bar holds the focus until the move
  // By the time this runs, the path may have changed, the target may be deleted (the QPointer is
  // then null) or the user may have moved on. The focus goes to the target only if it is still in
  // the bar or nowhere.
  QTimer::singleShot(0, this, [this, gen, hidden, target, source] {
    if (gen != handoffGen_ || hidden != layout_.hidden || !target) return;
    QWidget* focus = QApplication::focusWidget();
    const bool inBar = !focus || focus == this || focus == source || isAncestorOf(focus);
    if (inBar && target->isVisible() && target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
  });
}

std::vector<std::pair<QString, QString>> GalleryPathBar::overflowEntries() const {
  std::vector<std::pair<QString, QString>> out;
  const int from = std::max(minimumDepth_ - 1, 0);
  QHash<QString, int> seen;
  // Counted in a pass of its own so that the first of several equal names gets a subtitle too. For
  // hidden folders 2023, Trips, 2023 under Root, the first shows Root, the last Root › 2023 ›
  // Trips, and Trips shows none.
  for (int i = from; i < layout_.hidden; ++i) ++seen[path_[std::size_t(i)].name];
  for (int i = from; i < layout_.hidden; ++i) {
    const QString& name = path_[std::size_t(i)].name;
    out.emplace_back(name, seen.value(name) > 1 ? pathBarParentPath(rootTitle_, path_, i) : QString());
  }
  return out;
}

void GalleryPathBar::chooseOverflowEntry(int index, const QString& idWhenBuilt) {
  const int depth = index + 1;
  // Rejects the current folder and anything past it, and must come before the indexing below: in a
  // path of three, index 2 is depth 3 and is turned down.
  if (!onNavigate_ || depth < minimumDepth_ || depth >= int(path_.size())) return;
  // The path may have changed while the menu was open; the entry counts only if the same folder is
  // still at that index.
  if (path_[std::size_t(index)].id != idWhenBuilt) return;
  onNavigate_(depth);
}

void GalleryPathBar::showOverflowMenu() {
  if (!layout_.menuEnabled) return;
  std::vector<VaultSheetAction> entries;
  // Must be the same start as in overflowEntries(), since details is read at i - from.
  const int from = std::max(minimumDepth_ - 1, 0);
  const auto details = overflowEntries();
  const QPointer<GalleryPathBar> self(this);
  for (int i = from; i < layout_.hidden; ++i) {
    VaultSheetAction entry;
    entry.icon = glyphs::folder();
    entry.label = details[std::size_t(i - from)].first;
    entry.subtitle = details[std::size_t(i - from)].second;
    // The entry holds a guarded pointer and its own copy of the id, so it depends neither on the
    // bar still existing nor on path_ staying the same.
    entry.onTap = [self, i, id = path_[std::size_t(i)].id] {
      if (self) self->chooseOverflowEntry(i, id);
    };
    entries.push_back(std::move(entry));
  }
  showFrostedMenuFor(overflow_, entries, /*alignRight*/ false);
}

bool GalleryPathBar::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The plain mark above the minimum depth tells where the hidden folders lie.
    auto* help = static_cast<QHelpEvent*>(event);
    // The prefix is painted rather than a widget with a tooltip of its own, so its area is worked
    // out here from the layout: it starts after the home button and is overflowWidth wide.
    const double left = kPathSidePadding + PathBarLayout::kHome;
    if (layout_.plainPrefix && help->pos().x() >= left && help->pos().x() < left + layout_.overflowWidth)
      QToolTip::showText(help->globalPos(), pathBarParentPath(rootTitle_, path_, layout_.hidden), this);
    else
      QToolTip::hideText();
    return true;
  }
  return QWidget::event(event);
}

void GalleryPathBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), P::ink());
  painter.fillRect(QRectF(0, height() - 1, width(), 1), P::surfaceEdge());
  // Also guards the path_.back() calls below, which need at least one folder.
  if (path_.empty()) return;
  painter.setRenderHint(QPainter::Antialiasing);
  const double mid = height() / 2.0;
  const auto chevron = [&](double x) {
    glyphs::chevronRight().paint(painter, QRectF(x + 1.5, mid - 4, 8, 8), P::mist());
  };
  double x = kPathSidePadding + PathBarLayout::kHome;
  if (layout_.hidden > 0) {
    chevron(x);
    if (layout_.plainPrefix) paintPathDots(painter, QRectF(x + PathBarLayout::kChevron, mid - 8, 16, 16), P::mist());
    x += layout_.overflowWidth;
  }
  for (const PathSegmentWidth& segment : layout_.ancestors) {
    chevron(x);
    x += PathBarLayout::kChevron + segment.used;
  }
  chevron(x);
  x += PathBarLayout::kChevron;
  // The current folder: a chip, not a control.
  const QRectF chip(x, mid - 13, layout_.current.used, 26);
  // In a very narrow bar the layout can leave the current folder no width at all, and then no chip
  // is drawn.
  if (chip.width() <= 0) return;
  painter.setPen(Qt::NoPen);
  painter.setBrush(P::slate2());
  painter.drawRoundedRect(chip, 6, 6);
  painter.setFont(pathLabelFont(true));
  painter.setPen(P::text());
  const QRectF text = chip.adjusted(8, 0, -8, 0);
  if (layout_.current.truncated())
    paintMiddleElided(painter, text, path_.back().name, Qt::AlignLeft | Qt::AlignVCenter);
  else
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedName(path_.back().name));
}

}  // namespace orlimar
