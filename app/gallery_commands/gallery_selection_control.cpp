/*
 * Turns clicks and rubber-band drags on a library level's grid or list into changes of the level's
 * selection model, and routes that model's callbacks back to the screen. A click picks its action
 * first, then waits for a running rename to be committed, then acts; a drag keeps a marquee whose
 * rectangle is mapped to positions and from there to item ids. With a paged query the ids may have
 * to be loaded, so those paths are coroutines that apply a result only while the query, its
 * exclusion revision and the model's intent number are unchanged. afterRebuild has to follow the
 * level's rebuilds, because it ends a marquee and prunes the selection when a new load was
 * applied. dispose releases life_, the token that pending coroutines and timers test before they
 * touch the control.
 */
#include "gallery_commands/gallery_selection_control.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/gestures/marquee.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_open.h"
#include "shell/frame/host_window_channels.h"
#include "gallery_commands/gallery_rename.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"
#include "shell/kit/theme.h"
#include "vault/paged_catalog.h"

#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace orlimar {
namespace {

// One value for the whole process, handed out by reference: the reply that one root level receives
// sets the interval for the other controls too.
std::chrono::microseconds& sharedDoubleClickInterval() {
  static std::chrono::microseconds interval = GallerySelectionControl::kDefaultDoubleClickInterval;
  return interval;
}

// On Linux, Control stands where other desktops have Command: it toggles.
// The context menu comes from the right button.
constexpr Qt::KeyboardModifier kToggleModifier = Qt::ControlModifier;

// The rectangle of the marquee and the selection wait indicator, drawn over
// the viewport of the grid or list; pointer events pass through.
class MarqueeView final : public QWidget {
 public:
  MarqueeView(GallerySelectionControl& control, QWidget* parent) : QWidget(parent), control_(control) {
    // The view is raised over the viewport, so without this it would take the very drag and clicks
    // it illustrates.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName(QStringLiteral("galleryMarquee"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The rectangle is in viewport coordinates and needs no mapping, since marqueeBegin gives this
    // view the viewport's own rectangle.
    if (const auto rect = control_.marqueeRect(); rect && !rect->isEmpty()) {
      QColor fill = P::accent();
      fill.setAlphaF(0.12);
      painter.fillRect(*rect, fill);
      painter.setPen(QPen(P::accent(), 1));
      // The half pixel inset keeps the 1 px outline inside the fill: edges at 10 and 20 are
      // stroked along 10.5 and 19.5, which covers exactly 10 to 20.
      painter.drawRect(rect->adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (const auto& wait = control_.model().selectionWait()) {
      // 2 px across the top: the share loaded so far, or a full faint bar while unknown.
      QColor track = P::brass();
      track.setAlphaF(0.25);
      painter.fillRect(QRectF(0, 0, width(), 2), track);
      // At a width of 800 and a share of 0.5 the bright bar covers 400 px of the faint track; the
      // clamp stops a share above 1 at the right edge.
      if (wait->progress)
        painter.fillRect(QRectF(0, 0, width() * std::clamp(*wait->progress, 0.0, 1.0), 2), P::brass());
    }
  }

 private:
  GallerySelectionControl& control_;
};

}  // namespace

// A marquee that runs: where it started and where the pointer is, in the
// viewport of the view it started on.
struct GallerySelectionControl::Marquee {
  // Turns null when the view is destroyed; recomputeMarquee then ends the marquee.
  QPointer<QAbstractScrollArea> view;
  bool list = false;
  // Stays at the press position. Together with startScroll it ties the start to the content, so
  // that the rectangle grows when the view scrolls under a still pointer.
  QPointF start;
  QPointF point;
  double startScroll = 0;
  // The selection the hits are combined with: a copy of the current one when the drag began with
  // Ctrl, otherwise empty.
  SelectionIdSet base;
  // Taken at the first recompute; a later difference ends the marquee.
  std::optional<MarqueeLayoutSignature> layout;
  // Ids already known by position in the paged query. Shared, because a loading coroutine may
  // outlive the marquee that started it.
  std::shared_ptr<QHash<qint64, QString>> indexIds;
  QRectF drawn;
  bool released = false;
};

GallerySelectionControl::GallerySelectionControl(GalleryCommands& commands)
    : commands_(commands), model_(commands.level().model().selection()) {
  model_.changed = [this] { changed(); };
  model_.forgetClick = [this] { clearMacClick(); };
  model_.endMarquee = [this] { marqueeEnd(); };
  model_.dropGone = [this](const QSet<QString>& gone) { dropGone(gone); };
  model_.loadFailed = [this] {
    if (!disposed_ && !level().isDisposed())
      showVaultStatus(&level(), AppLocalizations::current().feedbackLoadFailed());
  };
  attachPointerInput();
  // A root level of the Files section asks the desktop for its double-click interval.
  if (filesSection() && level().isRoot()) readDoubleClickInterval().then(nullptr, [](const engine::Future<void>&) {});
}

GallerySelectionControl::~GallerySelectionControl() {
  // The level's selection outlives its screen's commands.
  model_.changed = nullptr;
  model_.forgetClick = nullptr;
  model_.endMarquee = nullptr;
  model_.dropGone = nullptr;
  model_.loadFailed = nullptr;
  // The recognizers' callbacks capture this and the marquee view holds a reference to it, so both
  // must go before the control does, even if the viewports live on.
  for (const auto& recognizer : recognizers_) delete recognizer.data();
  delete marqueeView_.data();
}

GalleryScreen& GallerySelectionControl::level() const { return commands_.level(); }

// The marquee view needs its own update because it also draws the selection wait, which can change
// without a marquee.
void GallerySelectionControl::changed() {
  if (disposed_ || level().isDisposed()) return;
  level().rebuild();
  if (marqueeView_) marqueeView_->update();
}

// A hidden level fails this test too, which ends a running marquee at its next recompute and makes
// ownsPagedSelection refuse a pending result.
bool GallerySelectionControl::interactive() const { return !disposed_ && !level().isDisposed() && level().isVisible(); }

// Ids in the order shown; a level without a list yields an empty result.
QStringList GallerySelectionControl::shownIds() const {
  QStringList ids;
  const VaultItemList& shown = level().state().shownItems;
  if (!shown) return ids;
  ids.reserve(qsizetype(shown->size()));
  for (const VaultItem& item : *shown) ids.append(item.id);
  return ids;
}

// Null tells the caller to work on the shown list in memory. The pointer does not own the query,
// so code that waits takes the shared pointer from the level's state instead.
PagedCatalogQuery* GallerySelectionControl::pagedQuery() const {
  return level().usingPagedTimeline() ? level().state().pagedQuery.get() : nullptr;
}

// Null when the body is neither view, and then marqueeBegin starts nothing.
QAbstractScrollArea* GallerySelectionControl::contentView() const {
  if (level().currentBody() == level().list()) return level().list();
  if (level().currentBody() == level().grid()) return level().grid();
  return nullptr;
}

std::optional<QString> GallerySelectionControl::renamingId() const { return commands_.rename().renamingId(); }

TileMarks GallerySelectionControl::marksOf(const QString& id) const {
  TileMarks marks;
  marks.selected = model_.selected().contains(id);
  marks.focused = model_.focusId() == id;
  marks.showCheck = model_.selectionToolbarActive();
  marks.rowStyle = filesSection() && !model_.explicitSelectMode();
  return marks;
}

// Reads the keys held at this moment. Ctrl or Shift marks the tap as a selection click, so it must
// not zoom.
bool GallerySelectionControl::tapZooms() const {
  if (filesSection() || model_.selectMode()) return false;
  return !(QGuiApplication::keyboardModifiers() & (kToggleModifier | Qt::ShiftModifier));
}

// Decides whether a load may still write to the selection. A load that holds intent 7 is refused
// once the model's number is 8, so a slow result cannot overwrite a newer click.
bool GallerySelectionControl::ownsPagedSelection(const PagedCatalogQuery* query, quint64 exclusionRevision,
                                                 int intent) const {
  if (disposed_ || level().isDisposed() || intent != model_.selectionGen()) return false;
  const auto& current = level().state().pagedQuery;
  // Queries are compared by address: one that replaced the old query fails even if it lists the
  // same items.
  if (!query || current.get() != query || !level().usingPagedTimeline()) return false;
  if (current->vault() != level().vault() || current->exclusionRevision() != exclusionRevision) return false;
  return interactive();
}

// ---- The selection on the level ----------------------------------------------------------------------------

void GallerySelectionControl::exitSelectInline() { model_.exitSelect(); }

void GallerySelectionControl::exitSelect() { level().model().exitSelection(); }

void GallerySelectionControl::enterSelectMode() {
  if (filesSection()) {
    model_.enterExplicitSelectMode();
  } else if (!model_.selectMode()) {
    // Photos: select mode with an empty selection until the first tap.
    model_.waitForSelection(model_.newSelectionIntent(), true);
    // Nothing has to load here, so the wait opened on the line above is finished at once.
    model_.finishSelectionWait(model_.selectionGen());
  }
  clearMacClick();
}

// The exclusion revision is read now and compared on each later call. The predicate holds the
// query, so its address cannot be reused by another one, and it tests life first because the
// member call after it needs a living control.
std::function<bool(int)> GallerySelectionControl::pagedOwner(std::shared_ptr<PagedCatalogQuery> query) const {
  const quint64 revision = query->exclusionRevision();
  std::weak_ptr<int> life = life_;
  return [this, life, query, revision](int intent) {
    return !life.expired() && ownsPagedSelection(query.get(), revision, intent);
  };
}

engine::Future<void> GallerySelectionControl::selectAll() { return engine::toFuture(runSelectAll()); }

QCoro::Task<> GallerySelectionControl::runSelectAll() {
  if (pagedQuery()) {
    // The query stays alive for the walk even when the level replaces it.
    std::shared_ptr<PagedCatalogQuery> held = level().state().pagedQuery;
    // Two conditions guard the walk: the level still shows this query under the same intent, and
    // the file access captured at the start still holds.
    const std::function<bool(int)> owner = pagedOwner(held);
    const std::function<bool()> access = captureFileAccess(level().model());
    const std::function<bool(int)> owns = [owner, access](int intent) { return owner(intent) && access(); };
    auto selecting = model_.selectAll(*held, owns);
    const std::optional<PendingSelectAll> applied = co_await selecting;
    // A copy or cut asked for while the ids loaded runs now on the whole selection, then a
    // paste asked for after it.
    if (!applied || !applied->clipboardCut || !owns(applied->gen)) co_return;
    const GalleryCommandHooks& hooks = galleryCommandHooks();
    if (!hooks.clipCopyOrCut) co_return;
    // The clipboard hook runs outside code that may dispose of this control or close the level.
    // Both are tested before the paste, which then reaches the model through the guarded pointer
    // and not through this.
    const std::weak_ptr<int> life = life_;
    const QPointer<GalleryScreen> alive(&level());
    hooks.clipCopyOrCut(level().model(), model_.selected().toList(), *applied->clipboardCut);
    if (!applied->pasteAfter || life.expired() || !alive || alive->isDisposed() || !hooks.paste) co_return;
    const auto pasting = hooks.paste(alive->model());
    co_await pasting;
    co_return;
  }
  model_.selectAll(shownIds());
}

engine::Future<void> GallerySelectionControl::selectRange(const QString& from, const QString& to) {
  return engine::toFuture(runSelectRange(from, to));
}

// The ids are taken by value: they live in the coroutine's frame, while references could dangle
// after the first wait.
QCoro::Task<> GallerySelectionControl::runSelectRange(QString from, QString to) {
  if (pagedQuery()) {
    std::shared_ptr<PagedCatalogQuery> held = level().state().pagedQuery;
    auto selecting = model_.selectRange(*held, from, to, pagedOwner(held));
    co_await selecting;
    co_return;
  }
  model_.selectRange(from, to, shownIds());
}

// Clears vanished ids from the state kept outside the model. A click remembered for a missing item
// could otherwise pair up as a double click, and an id left in the marquee's base would return
// with the next recompute.
void GallerySelectionControl::dropGone(const QSet<QString>& gone) {
  if (lastClick_ && gone.contains(lastClick_->id)) clearMacClick();
  if (marquee_)
    for (const QString& id : gone) marquee_->base.remove(id);
}

// ---- Clicks -----------------------------------------------------------------------------------------------

std::chrono::microseconds GallerySelectionControl::doubleClickInterval() { return sharedDoubleClickInterval(); }

// Asks the platform for the interval in seconds. A missing handler, a platform error or a reply
// that is not a number leaves the current interval in place.
engine::Future<void> GallerySelectionControl::readDoubleClickInterval() {
  // The lambda captures nothing on purpose of lifetime: a coroutine reads captures from the lambda
  // object, which is gone once this function returns.
  auto read = []() -> QCoro::Task<> {
    static engine::MethodChannel channel(pointer_settings_channel::name.toString());
    engine::Value reply;
    try {
      auto asking = channel.invokeMethod(pointer_settings_channel::method::doubleClickInterval.toString());
      reply = co_await asking;
    } catch (const engine::MissingHandlerException&) {
      co_return;
    } catch (const engine::PlatformException&) {
      co_return;
    } catch (const engine::NotImplementedException&) {
      co_return;
    }
    if (!reply.isDouble() && !reply.isInt()) co_return;
    const double seconds = reply.isDouble() ? reply.toDouble() : double(reply.toInt());
    // Rejects NaN, infinity, zero and negative values, none of which can serve as a timer length.
    if (!std::isfinite(seconds) || !(seconds > 0)) co_return;
    // A reply of 0.4 seconds is stored as 400000 microseconds.
    sharedDoubleClickInterval() = std::chrono::microseconds(std::llround(seconds * 1e6));
  };
  return engine::toFuture(read());
}

// Timer and click go together: a timer left from an earlier click would wipe the next click's
// record before its time.
void GallerySelectionControl::clearMacClick() {
  clickTimer_ = {};
  lastClick_.reset();
}

engine::Future<std::optional<GallerySelectionControl::ClickAction>> GallerySelectionControl::itemClicked(
    const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  return engine::toFuture(runItemClick(item, modifiers, globalPos));
}

// Works on its own copy of the item, since the caller's may be gone after a wait and a committed
// rename may require a fresh one.
QCoro::Task<std::optional<GallerySelectionControl::ClickAction>> GallerySelectionControl::runItemClick(
    VaultItem item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  if (disposed_) co_return std::nullopt;
  // Numbers the clicks so that a newer one wins. If click 4 waits for a rename and click 5
  // arrives, click 4 finds the number changed and gives up.
  const int serial = ++clickSerial_;
  if (!filesSection()) {
    // Photos: Shift extends from the anchor, Ctrl or select mode toggles, a plain
    // click opens (the dense grids zoom in instead, through the level's zoom).
    if (modifiers & Qt::ShiftModifier && model_.anchorId()) {
      const QString anchor = *model_.anchorId();
      auto ranging = selectRange(anchor, item.id);
      co_await ranging;
      co_return ClickAction::range;
    }
    if (modifiers & kToggleModifier || model_.selectMode()) {
      model_.toggleWithAnchor(item.id);
      co_return ClickAction::toggle;
    }
    // From 15 columns on, the click reports no action and leaves the tap to the zoom; the list
    // opens items whatever column count the grid holds.
    if (!level().isListView() && level().grid()->layout().columns() >= 15) co_return std::nullopt;
    auto opening = commands_.open().openItem(item);
    co_await opening;
    co_return ClickAction::open;
  }

  // The new intent comes first, so that a paged load from an earlier click can no longer land on
  // top of this one. The values read next are snapshots: clearMacClick and the rename commit may
  // change their sources.
  model_.newSelectionIntent();
  const bool renaming = renamingId().has_value();
  const std::optional<QString> anchor = model_.anchorId();
  const std::optional<LastClick> previous = lastClick_;
  clearMacClick();

  ClickAction action = ClickAction::select;
  // Shift wins over Ctrl. Without an anchor there is nothing to extend from, so a Shift click is
  // handled as a Ctrl or plain click.
  if (modifiers & Qt::ShiftModifier && anchor) {
    action = ClickAction::range;
  } else if (modifiers & kToggleModifier || model_.explicitSelectMode()) {
    action = ClickAction::toggle;
  } else {
    const QPoint apart = previous ? previous->globalPos - globalPos : QPoint();
    // Squared distances are compared, which needs no root: clicks 3 and 4 px apart on the two axes
    // give 25 and pass if the limit is 5 or more. The products are formed as doubles and cannot
    // overflow an int.
    const bool sameSpot =
        previous && previous->id == item.id &&
        double(apart.x()) * apart.x() + double(apart.y()) * apart.y() <= kDoubleClickDistance * kDoubleClickDistance;
    const bool onlyThis = model_.selected().size() == 1 && model_.selected().contains(item.id);
    // The same spot alone is not enough. The first click normally leaves this item as the sole
    // selection, and the second opens it; if a rename was running at either click, that condition
    // is waived.
    if (sameSpot && (renaming || previous->renaming || onlyThis)) {
      action = ClickAction::open;
    } else {
      // Stored for select clicks only. After an open nothing is remembered, so a third quick click
      // starts a new pair.
      lastClick_ = LastClick{globalPos, item.id, renaming};
      // Rounds up so that the wait is not shorter than the interval: 400500 microseconds become
      // 401 ms.
      const auto interval = std::chrono::ceil<std::chrono::milliseconds>(doubleClickInterval());
      clickTimer_ = level().clock().singleShot(interval, [this] { lastClick_.reset(); });
    }
  }

  // The action is already fixed here, so time spent on the commit cannot turn a double click into
  // a single one.
  if (renaming) {
    auto finishing = finishMacRename(serial);
    const bool proceed = co_await finishing;
    if (!proceed) co_return std::nullopt;
    // The rename may have replaced the item.
    const VaultItemList& shown = level().state().shownItems;
    const auto it = std::find_if(shown->begin(), shown->end(), [&](const VaultItem& i) { return i.id == item.id; });
    if (it == shown->end()) {
      // The click recorded above names an item that is no longer shown, so it must not count
      // towards a double click.
      clearMacClick();
      co_return std::nullopt;
    }
    item = *it;
  }

  level().requestKeyboardFocus();
  switch (action) {
    case ClickAction::select:
      // Selecting the item that is already the sole selection and has the focus would change
      // nothing, so it is skipped.
      if (!(model_.selected().size() == 1 && model_.selected().contains(item.id) && model_.focusId() == item.id))
        model_.selectOne(item.id);
      break;
    case ClickAction::toggle:
      model_.toggleWithAnchor(item.id);
      break;
    case ClickAction::range: {
      // The focus moves to the clicked item; the anchor stays.
      model_.setFocusId(item.id);
      // A range action is chosen only when the anchor was set, so it can be dereferenced. It is
      // the anchor from before the rename.
      auto ranging = selectRange(*anchor, item.id);
      co_await ranging;
      break;
    }
    case ClickAction::open: {
      auto opening = commands_.open().openItem(item);
      co_await opening;
      break;
    }
  }
  co_return action;
}

// Commits the running rename, if there is one, and reports whether the click numbered serial may
// go on. False means that a newer click came, the rename is still open, its item is not shown, or
// the level stopped being interactive.
QCoro::Task<bool> GallerySelectionControl::finishMacRename(int serial) {
  const QPointer<GalleryScreen> screen(&level());
  std::weak_ptr<int> life = life_;
  if (const auto id = renamingId()) {
    const VaultItemList& shown = level().state().shownItems;
    const auto it = std::find_if(shown->begin(), shown->end(), [&](const VaultItem& i) { return i.id == *id; });
    if (it == shown->end()) {
      clearMacClick();
      co_return false;
    }
    auto committing = commands_.rename().commitRename(it->id, it->name);
    co_await committing;
  }
  // The screen and the life token are tested first, because the remaining tests read members of
  // this control.
  auto current = [&] {
    return screen && !life.expired() && !disposed_ && clickSerial_ == serial && !renamingId() && interactive();
  };
  if (!current()) {
    // The control may have gone during the commit; only a living one has a click to clear.
    if (!life.expired()) clearMacClick();
    co_return false;
  }
  co_return true;
}

engine::Future<void> GallerySelectionControl::backgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  return engine::toFuture(runBackgroundClick(modifiers, globalPos));
}

QCoro::Task<> GallerySelectionControl::runBackgroundClick(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  (void)modifiers;
  (void)globalPos;
  if (disposed_) co_return;
  const int serial = ++clickSerial_;
  clearMacClick();
  // The rename is settled before the selection is touched. If it does not end, the selection stays
  // as it is.
  if (filesSection() && renamingId()) {
    auto finishing = finishMacRename(serial);
    if (!co_await finishing) co_return;
  }
  level().requestKeyboardFocus();
  // A focus without a selection, or a selection still loading, also counts as something to leave.
  if (model_.selectMode() || model_.focusId() || model_.selectionWait()) exitSelect();
}

// ---- The marquee ------------------------------------------------------------------------------------------

void GallerySelectionControl::attachPointerInput() {
  for (QAbstractScrollArea* view :
       {static_cast<QAbstractScrollArea*>(level().grid()), static_cast<QAbstractScrollArea*>(level().list())}) {
    if (!view) continue;
    QWidget* viewport = view->viewport();
    // Both views get a recognizer up front, although only one of them is the body at a time.
    auto* band = new engine::MarqueeRecognizer(viewport);
    const bool list = view == level().list();
    // A marquee starts on empty space only; a press on an item is left to the click handling. The
    // grid's point is converted to unscaled coordinates before the hit test, the list's is used as
    // it is.
    band->setBackgroundTest([this, view, list](QPointF p) {
      if (!interactive() || renamingId()) return false;
      if (list) return !level().list()->itemAtViewport(p).has_value();
      return !level().grid()->itemAtViewport(level().grid()->unscaledViewportPoint(p)).has_value();
    });
    band->onStart = [this, view](const engine::MarqueeInfo& m) {
      // Nothing begins for a view that is not the body. marquee_ then stays null, and the updates
      // that follow return at once.
      if (contentView() != view) return;
      marqueeBegin(m.startPos, m.modifiers);
      marqueeUpdate(m.pos);
    };
    band->onUpdate = [this](const engine::MarqueeInfo& m) { marqueeUpdate(m.pos); };
    band->onEnd = [this](const engine::MarqueeInfo& m) {
      // The last position is applied before the end. Passing true keeps the intent, so a paged
      // load for the final rectangle may still complete.
      marqueeUpdate(m.pos);
      marqueeEnd(true);
    };
    band->onCancel = [this] { marqueeEnd(); };
    recognizers_.emplace_back(band);
    // The content moved under the marquee: the hits follow after the frame.
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, band, [this, view] {
      if (!marquee_ || marquee_->view != view) return;
      // The call is put off to the event loop, by which time the control or the marquee may be
      // gone. The view as context drops the call if the view itself is destroyed.
      std::weak_ptr<int> life = life_;
      QTimer::singleShot(0, view, [this, life] {
        if (!life.expired() && marquee_) recomputeMarquee();
      });
    });
  }
}

std::optional<QRectF> GallerySelectionControl::marqueeRect() const {
  if (!marquee_) return std::nullopt;
  return marquee_->drawn;
}

void GallerySelectionControl::marqueeBegin(QPointF point, Qt::KeyboardModifiers modifiers) {
  QAbstractScrollArea* view = contentView();
  if (!view || !interactive() || renamingId()) return;
  if (marquee_) marqueeEnd();
  level().requestKeyboardFocus();
  clearMacClick();
  // Revokes paged loads that are still running, so that they cannot write into the selection the
  // marquee builds.
  model_.newSelectionIntent();
  marquee_ = std::make_unique<Marquee>();
  marquee_->view = view;
  marquee_->list = view == level().list();
  marquee_->start = point;
  marquee_->point = point;
  marquee_->startScroll = view->verticalScrollBar()->value();
  if (modifiers & kToggleModifier) marquee_->base = model_.selected();
  // The overlay is reused while the marquee stays on the same viewport and is made anew when the
  // body has switched between grid and list.
  if (!marqueeView_ || marqueeView_->parentWidget() != view->viewport()) {
    delete marqueeView_.data();
    marqueeView_ = new MarqueeView(*this, view->viewport());
  }
  // Set at each start, because the viewport may have been resized since the last marquee.
  marqueeView_->setGeometry(view->viewport()->rect());
  marqueeView_->show();
  marqueeView_->raise();
  // This first pass also records the layout signature that later passes are compared with.
  recomputeMarquee();
}

void GallerySelectionControl::marqueeUpdate(QPointF point) {
  if (!marquee_) return;
  marquee_->point = point;
  recomputeMarquee();
}

// Runs for pointer moves and for scrolling alike. It checks that the view is still the body,
// updates the drawn rectangle, starts or stops auto scrolling, and hands the touched positions to
// the selection.
void GallerySelectionControl::recomputeMarquee() {
  if (!marquee_) return;
  QAbstractScrollArea* view = marquee_->view;
  if (!view || !interactive() || contentView() != view) {
    marqueeEnd();
    return;
  }
  const QRectF viewport(QPointF(0, 0), QSizeF(view->viewport()->size()));
  const double scroll = view->verticalScrollBar()->value();
  const MarqueeFrame frame = marqueeFrame(marquee_->start, marquee_->startScroll, marquee_->point, scroll, viewport);

  const auto& sortKey = level().state().sortKey;
  // Packs the sort key into one number: (2, 1, 0, 1) gives 16 + 4 + 0 + 1 = 21. With the last
  // three parts being 0 or 1, different keys give different numbers; -1 stands for no key.
  const int sortSignature = sortKey ? std::get<0>(*sortKey) * 8 + std::get<1>(*sortKey) * 4 +
                                          std::get<2>(*sortKey) * 2 + std::get<3>(*sortKey)
                                    : -1;
  // Holds what decides where a position lies on screen. The scroll offset is left out on purpose
  // of use: scrolling moves the content but keeps the marquee valid.
  const MarqueeLayoutSignature signature{
      view->viewport()->mapTo(&level(), QPoint(0, 0)).toPointF(),
      viewport.width(),
      marquee_->list ? 1 : level().grid()->layout().columns(),
      marquee_->list ? level().list()->rowExtent() : level().grid()->layout().pitch(),
      marquee_->list,
      sortSignature};
  // After a change of width, columns, pitch or sorting, the same rectangle would cover other
  // items, so the marquee ends and does not reselect at random.
  if (marquee_->layout && *marquee_->layout != signature) {
    marqueeEnd();
    return;
  }
  marquee_->layout = signature;
  marquee_->drawn = frame.drawn;
  if (marqueeView_) marqueeView_->update();

  maybeAutoScroll(marquee_->point.y() - viewport.top(), viewport.height());
  if (!marquee_) return;

  // The positions the rectangle touches, in ascending order.
  std::vector<qint64> indexes;
  if (marquee_->list) {
    const double extent = level().list()->rowExtent();
    const qint64 count = level().catalogLength();
    const QRectF& r = frame.content;
    if (extent > 0 && count > 0 && r.right() > 0 && r.left() < viewport.width()) {
      // Row i spans [pad + i·extent, pad + (i + 1)·extent − 1) (the last pixel is the separator).
      const double pad = GalleryListView::kPadding;
      // With a padding of 8 and an extent of 40, row 1 spans 48 to 87. A rectangle from 50 to 130
      // gives first = floor(3 / 40) + 1 = 1 and last = ceil(122 / 40) - 1 = 3. A rectangle lying
      // wholly on a separator or past the rows leaves first above last, and the loop adds nothing.
      qint64 first = qint64(std::floor((r.top() - pad - (extent - 1)) / extent)) + 1;
      qint64 last = qint64(std::ceil((r.bottom() - pad) / extent)) - 1;
      first = std::max<qint64>(first, 0);
      last = std::min(last, count - 1);
      for (qint64 i = first; i <= last; ++i) indexes.push_back(i);
    }
  } else {
    const bool rtl = level().layoutDirection() == Qt::RightToLeft;
    indexes = gridMarqueeIndexes(level().grid()->layout(), frame.content, rtl);
  }

  if (PagedCatalogQuery* query = pagedQuery()) {
    if (!marquee_->indexIds) marquee_->indexIds = std::make_shared<QHash<qint64, QString>>();
    // A new task starts at each recompute and raises the intent, so of several overlapping tasks
    // the latest one gets to apply its hits.
    engine::spawn(
        &level(),
        selectTimelineRectangle(level().state().pagedQuery, std::move(indexes), marquee_->base, marquee_->indexIds),
        QStringLiteral("gallery.marquee"));
    (void)query;
    return;
  }
  const VaultItemList& shown = level().state().shownItems;
  QStringList hits;
  hits.reserve(qsizetype(indexes.size()));
  // Positions outside the shown list are passed over.
  for (qint64 i : indexes)
    if (i >= 0 && i < qint64(shown->size())) hits.append((*shown)[std::size_t(i)].id);
  model_.applyMarqueeHits(hits, marquee_->base);
}

QCoro::Task<> GallerySelectionControl::selectTimelineRectangle(std::shared_ptr<PagedCatalogQuery> query,
                                                               std::vector<qint64> indexes, SelectionIdSet base,
                                                               std::shared_ptr<QHash<qint64, QString>> indexIds) {
  const int intent = model_.raiseIntent();
  const quint64 revision = query->exclusionRevision();
  const int columns = level().state().columns;
  std::weak_ptr<int> life = life_;
  // The column count is part of ownership here, since the positions were computed for that grid
  // layout.
  const auto owns = [&] {
    return !life.expired() && level().state().columns == columns && ownsPagedSelection(query.get(), revision, intent);
  };
  QStringList hits;
  hits.reserve(qsizetype(indexes.size()));
  bool failed = false;
  // Looks for each id in the marquee's own map, then among the items the query has at hand, and
  // loads it only as a last resort. Dragging back over the same items therefore needs no second
  // load.
  for (qint64 index : indexes) {
    if (const auto known = indexIds->constFind(index); known != indexIds->constEnd()) {
      hits.append(*known);
      continue;
    }
    if (auto item = query->peek(index)) {
      indexIds->insert(index, item->id);
      hits.append(item->id);
      continue;
    }
    // Reached only when an item has to be loaded, so a rectangle over known items shows no wait
    // indicator.
    model_.waitForSelection(intent);
    std::optional<VaultItem> loaded;
    try {
      auto loading = query->item(index);
      loaded = co_await loading;
    } catch (const std::exception&) {
      failed = true;
    }
    // Tested before anything else after the wait, because the model is reached through this
    // control.
    if (life.expired()) co_return;
    if (!failed && !owns()) {
      model_.finishSelectionWait(intent);
      co_return;
    }
    // An empty result counts as a failure like an exception, and the first failure stops the walk.
    if (failed || !loaded) {
      failed = true;
      break;
    }
    indexIds->insert(index, loaded->id);
    hits.append(loaded->id);
  }
  if (life.expired()) co_return;
  if (!failed) {
    // The hits are applied together at the end, so the selection does not grow item by item while
    // loading.
    if (owns()) model_.applyMarqueeHits(hits, base);
  } else if (owns()) {
    // After a failure the selection falls back to the base, not to a partial set of hits.
    model_.applyMarqueeHits({}, base);
    if (LocaleScope::instance())
      showVaultSnack(&level(), AppLocalizations::current().feedbackLoadFailed(), {.tone = VaultFeedbackTone::error});
  }
  model_.finishSelectionWait(intent);
}

void GallerySelectionControl::maybeAutoScroll(double y, double height) {
  QAbstractScrollArea* view = marquee_ ? marquee_->view.data() : nullptr;
  if (!view) return;
  const int direction = marqueeScrollDirection(y, height);
  // Stored before the test for a running timer, so that a timer already ticking picks up a changed
  // direction.
  marqueeScrollDir_ = direction;
  QScrollBar* bar = view->verticalScrollBar();
  // Pixels left in the scrolling direction; at the end of the range the timer is stopped instead
  // of ticking without effect.
  const double room = direction > 0 ? bar->maximum() - bar->value() : bar->value() - bar->minimum();
  if (direction == 0 || !(room > 0)) {
    stopMarqueeScroll();
    return;
  }
  if (marqueeScrollTimer_.isActive()) return;
  std::weak_ptr<int> life = life_;
  marqueeScrollTimer_ = level().clock().periodic(kMarqueeScrollTick, [this, life] {
    if (life.expired()) return;
    QAbstractScrollArea* view = marquee_ ? marquee_->view.data() : nullptr;
    if (!view || !interactive()) {
      marqueeEnd();
      return;
    }
    QScrollBar* bar = view->verticalScrollBar();
    const MarqueeScrollTick tick = marqueeScrollTick(bar->value(), marqueeScrollDir_, bar->minimum(), bar->maximum());
    // Setting the bar emits valueChanged, which schedules recomputeMarquee; that is how the
    // selection grows while the pointer rests at the edge. The bar holds whole pixels, so a step
    // that rounds to the current value is skipped.
    if (int(std::lround(tick.offset)) != bar->value()) bar->setValue(int(std::lround(tick.offset)));
    if (tick.stop) stopMarqueeScroll();
  });
}

void GallerySelectionControl::stopMarqueeScroll() {
  marqueeScrollTimer_ = {};
  marqueeScrollDir_ = 0;
}

void GallerySelectionControl::marqueeEnd(bool released) {
  // A cancelled marquee takes a new intent, which makes its pending load fail the ownership test.
  // A released one keeps the intent so that the load can finish. With neither a marquee nor a
  // wait, the number stays untouched.
  if (!released && (marquee_ || model_.selectionWait())) model_.newSelectionIntent();
  stopMarqueeScroll();
  marquee_.reset();
  if (marqueeView_) marqueeView_->update();
}

// ---- Lifecycle --------------------------------------------------------------------------------------------

void GallerySelectionControl::afterRebuild() {
  if (disposed_) return;
  const GalleryScreenState& state = level().state();
  // Rebuilds also happen for mere selection changes; the work below is done once per applied load.
  if (state.appliedLoadGen == seenLoad_) return;
  seenLoad_ = state.appliedLoadGen;
  // A new listing: a marquee or a selection wait does not survive it.
  if (marquee_ || model_.selectionWait()) marqueeEnd();
  if (model_.selected().isEmpty() && !model_.anchorId() && !model_.focusId()) return;
  if (state.pagedQuery) {
    // The paged timeline: ask the vault which of the selected ids still exist.
    if (!model_.selected().isEmpty())
      engine::spawn(&level(), pruneMissingSelected(), QStringLiteral("gallery.pruneSelection"));
    return;
  }
  // Search results keep the selection themselves.
  if (state.searching) return;
  QStringList ids;
  if (state.items) {
    ids.reserve(qsizetype(state.items->size()));
    for (const VaultItem& item : *state.items) ids.append(item.id);
  }
  // A missing list counts as an empty one, so no id is offered to keep.
  model_.retainSelectionIn(ids);
}

QCoro::Task<> GallerySelectionControl::pruneMissingSelected() {
  // Only these ids are judged: one selected while the vault is being read is not in the snapshot
  // and cannot be dropped by mistake.
  const QStringList snapshot = model_.selected().toList();
  const engine::Gen::Token load = level().state().loadGen.current();
  std::weak_ptr<int> life = life_;
  auto reading = level().model().catalogItemsByIds(snapshot);
  const QHash<QString, VaultItem> found = co_await reading;
  // A newer load makes this answer stale, so it is discarded.
  if (life.expired() || disposed_ || level().state().loadGen.current() != load) co_return;
  QSet<QString> gone;
  for (const QString& id : snapshot)
    if (!found.contains(id)) gone.insert(id);
  if (!gone.isEmpty()) model_.removeUnavailableSelection(gone);
}

void GallerySelectionControl::dispose() {
  if (disposed_) return;
  // Done while the control still counts as live, so that the running load loses its intent before
  // life_ is released.
  marqueeEnd();
  clearMacClick();
  disposed_ = true;
  life_.reset();
}

}  // namespace orlimar
