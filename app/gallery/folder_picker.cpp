/*
 * Lets the user walk through a vault's folders and answers with the id of the one chosen as
 * destination. pickFolderDestination starts runPick, which pushes one FolderPicker as a route,
 * ties that route to its opener through a FolderPickerRouteOwner and waits for the popped value.
 * Opening a sub-folder calls pickFolderDestination again from the level itself, so the stack is a
 * chain of waiting coroutines, and an answer is kept in pendingResult_ and popped level by level.
 * The state flags feed ready(), which gates the actions, and refresh() turns them into widget
 * state, so it has to run after a flag changes.
 */
#include "gallery/folder_picker.h"
#include "shell/kit/human_format.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "gallery/gallery_filters.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace orlimar {

// ---- Task source and owned route ---------------------------------------------------------------

FolderPickerSource FolderPickerSource::capture(QWidget* element) {
  FolderPickerSource source;
  source.element_ = element;
  source.route_ = element ? engine::Route::of(element) : nullptr;
  // route_ is a weak pointer and reads null once the route is destroyed. This flag tells an
  // element that never had a route, which is fine, from one whose route is gone, which ends the
  // task.
  source.hadRoute_ = source.route_ != nullptr;
  source.privacyRevision_ = VaultPrivacyChanges::revision().value();
  // The raw vault pointer is kept for comparison in allowed() and is not dereferenced, so it does
  // not keep the vault open.
  source.vault_ = appVault().get();
  return source;
}

// Stays true while another screen covers the element, so work already started may still store its
// result. Actions that need the element uncovered ask current() instead.
bool FolderPickerSource::allowed() const {
  if (!element_) return false;
  if (hadRoute_ && (!route_ || !route_->isActive())) return false;
  if (privacyRevision_ != VaultPrivacyChanges::revision().value()) return false;
  if (!VaultSectionScope::isCurrentOf(element_)) return false;
  return appUnlocked().value() && appVault().get() == vault_;
}

bool FolderPickerSource::current() const { return allowed() && vaultSourceIsCurrent(element_); }

FolderPickerRouteOwner::FolderPickerRouteOwner(FolderPickerSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {}

// Stops the watchers but leaves the route where it is. Whoever wants the route gone calls close()
// first.
FolderPickerRouteOwner::~FolderPickerRouteOwner() { dispose(); }

// Call this after the route was pushed, since close() acts on an active route and nothing else. A
// second call is ignored, so one owner stays with one route for its whole life.
void FolderPickerRouteOwner::bind(engine::Route* route) {
  if (bound_) return;
  bound_ = true;
  route_ = route;
  QPointer<FolderPickerRouteOwner> self(this);
  // The source's own route has ended here, so the bound route goes at once and without animation
  // instead of waiting for the next frame.
  unwatch_ = watchVaultRouteSource(source_.element(), [self] {
    if (!self || self->disposed_) return;
    self->cancelled_ = true;
    self->close(/*animate*/ false);
  });
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { sourceChanged(); });
  unlockedSub_ = appUnlocked().listen([this](const bool&) { sourceChanged(); });
  // The source may have lapsed between its capture and this call. The listeners above report later
  // changes, so that case has to be tested once by hand.
  if (!ownsSource()) {
    cancelled_ = true;
    closeAfterFrame();
  }
}

// The cancelled mark is set at once although the route closes a frame later, so an answer that
// arrives in between is already refused.
void FolderPickerRouteOwner::sourceChanged() {
  if (!ownsSource()) {
    cancelled_ = true;
    closeAfterFrame();
  }
}

// Several changes in one frame lead to a single callback, because closeScheduled_ stays set until
// it has run. The weak pointer covers an owner deleted before then.
void FolderPickerRouteOwner::closeAfterFrame() {
  if (closeScheduled_ || closed_) return;
  closeScheduled_ = true;
  engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<FolderPickerRouteOwner>(this)] {
    if (!self) return;
    self->closeScheduled_ = false;
    // The route is kept only if the source is allowed again by now and something else lies on top
    // of the route. cancelled_ is not reset, so the task still ends without an answer.
    const bool keep = !self->disposed_ && self->source_.allowed() && self->route_ && !self->route_->isCurrent();
    if (!keep) self->close();
  });
  // The callback runs after a frame, so one is requested in case nothing else on screen causes it.
  engine::FrameScheduler::instance().requestFrame();
}

// After a normal dismissal the route is no longer active, so calling this during clean-up merely
// sets the flag.
void FolderPickerRouteOwner::close(bool animate) {
  if (closed_) return;
  // Set before the navigator is touched, so a close() triggered by the removal itself returns at
  // once.
  closed_ = true;
  if (!bound_ || !route_ || !route_->isActive()) return;
  engine::Navigator* navigator = route_->navigator();
  if (!navigator) return;
  // A pop takes whatever route is on top. When another route covers this one, it has to be removed
  // by name, or the wrong screen would close.
  if (animate && navigator->currentRoute() == route_) {
    navigator->pop();
  } else {
    navigator->removeRoute(route_);
  }
}

void FolderPickerRouteOwner::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (unwatch_) unwatch_();
  unwatch_ = nullptr;
  privacySub_.cancel();
  unlockedSub_.cancel();
}

// ---- pickFolderDestination -------------------------------------------------------------------------

namespace {

bool accessDisplays(const std::shared_ptr<HiddenMenuAccess>& access) {
  return !access->isDisposed() && access->canDisplay();
}

// The parameters are taken by value because the coroutine outlives the call that started it. The
// context is held weakly, as its widget may be destroyed while the picker is open.
QCoro::Task<std::optional<QString>> runPick(QPointer<QWidget> context, std::shared_ptr<AppVault> vault,
                                            QSet<QString> ids, FolderPickOptions options) {
  if (!context) co_return std::nullopt;
  const FolderPickerSource source = FolderPickerSource::capture(context);
  const std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(context);
  auto owner = std::make_unique<FolderPickerRouteOwner>(source);
  struct Flags {
    bool finished = false;
    bool closeScheduled = false;
  };
  // Shared with the post-frame callback, which can still run after this coroutine has ended.
  // finished then tells it to do nothing.
  auto flags = std::make_shared<Flags>();
  const QPointer<FolderPickerRouteOwner> ownerRef(owner.get());
  // Closes the picker one frame after the access lapses. The callback asks canDisplay() again, so
  // an access that has recovered by then keeps the picker open.
  const auto scheduleClose = [flags, ownerRef, access] {
    if (flags->finished || accessDisplays(access) || flags->closeScheduled) return;
    flags->closeScheduled = true;
    engine::FrameScheduler::instance().addPostFrameCallback([flags, ownerRef, access] {
      flags->closeScheduled = false;
      if (!flags->finished && ownerRef && ownerRef->isBound() && !access->canDisplay()) ownerRef->close();
    });
    engine::FrameScheduler::instance().requestFrame();
  };
  QObject::connect(access.get(), &HiddenMenuAccess::lapsedChanged, owner.get(), scheduleClose);

  // Runs on each way out, including exceptions. finished is set first so that closing the route
  // cannot start another close. The connected closure holds the access it listens to, so the
  // disconnect also drops that reference.
  const auto cleanUp = [&] {
    flags->finished = true;
    QObject::disconnect(access.get(), nullptr, owner.get(), nullptr);
    owner->close();
    owner->dispose();
    access->dispose();
  };

  engine::Navigator* navigator = engine::Navigator::of(context);
  // Nothing has been built yet at this point, but the access and the owner exist and still need
  // the clean-up.
  if (!navigator || !source.current() || !accessDisplays(access)) {
    cleanUp();
    co_return std::nullopt;
  }

  // Without a scope around the context, hidden folders count as not shown.
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(context);
  auto* level =
      new FolderPicker(vault, options.path, ids, options.duplicating, options.ancestors, scope && scope->active());
  // The boundary hides the level and removes its route once the access
  // lapses; Escape and Ctrl+Period cancel the level.
  const QPointer<FolderPicker> levelRef(level);
  auto* escape = new VaultEscapeScope(level, [levelRef] {
    if (levelRef) levelRef->cancel();
  });
  auto* boundary = new HiddenMenuBoundary(access, escape);
  // The level holds the keyboard from the start, so Escape and Tab work
  // before anything was clicked.
  level->setFocus();
  std::unique_ptr<engine::Route> route = hiddenRoute(context, boundary);
  // Taken before the push, because the unique_ptr is empty once it has been moved into the
  // navigator.
  const QPointer<engine::Route> routeRef(route.get());
  engine::Future<engine::RouteResult> popped = navigator->push(std::move(route));
  // The order matters: the push makes the route active, bind can then close it, and start() looks
  // up the route around the level. The level is reached through its weak pointer, as the route may
  // already have dropped it.
  owner->bind(routeRef);
  if (levelRef) levelRef->start();
  scheduleClose();  // the access may have lapsed meanwhile

  engine::RouteResult result;
  try {
    result = co_await popped;
  } catch (...) {
    cleanUp();
    throw;
  }
  std::optional<QString> answer;
  // Judged before cleanUp(), which disposes the access and would make each answer look lapsed. An
  // empty string is a real answer, the library root, and differs from no answer.
  if (!owner->isCancelled() && source.current() && accessDisplays(access)) answer = engine::resultAs<QString>(result);
  cleanUp();
  co_return answer;
}

// A folder row of the list: icon, name, the hidden mark, a chevron.
class FolderRow : public QAbstractButton {
 public:
  FolderRow(const VaultItem& folder, const QString& subtitle) : folder_(folder), subtitle_(subtitle) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(folder.name);
    setObjectName(QStringLiteral("folderRow"));
  }
  const VaultItem& folder() const { return folder_; }
  QSize sizeHint() const override { return QSize(320, subtitle_.isEmpty() ? 56 : 64); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double alpha = isEnabled() ? 1.0 : 0.45;
    p.setOpacity(alpha);
    if (underMouse() || hasFocus()) p.fillRect(rect(), P::selection());
    const QRectF icon(16, (height() - 24) / 2.0, 24, 24);
    glyphs::folder().paint(p, icon, P::brass());
    const QRectF chevron(width() - 36, (height() - 20) / 2.0, 20, 20);
    glyphs::rowChevron().paint(p, chevron, P::mist());
    const double textLeft = icon.right() + 16;
    // The text gets what icon and chevron leave over. In a row 360 wide the icon ends at 40, the
    // text starts at 56 and the chevron at 324, so the text is 324 - 8 - 56 = 260 wide.
    const double textWidth = chevron.left() - 8 - textLeft;
    p.setFont(baseFont(15, 500));
    p.setPen(P::text());
    const QFontMetricsF nameMetrics(p.font());
    // Elided in the middle, so that names which differ only at their end can still be told apart.
    const QString name = nameMetrics.elidedText(displayedName(folder_.name), Qt::ElideMiddle, textWidth);
    if (subtitle_.isEmpty()) {
      p.drawText(QRectF(textLeft, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, name);
      return;
    }
    p.drawText(QRectF(textLeft, 10, textWidth, 24), Qt::AlignVCenter | Qt::AlignLeft, name);
    p.setFont(baseFont(12.5));
    p.setPen(P::mist());
    p.drawText(QRectF(textLeft, 34, textWidth, 20), Qt::AlignVCenter | Qt::AlignLeft, subtitle_);
  }

 private:
  VaultItem folder_;
  QString subtitle_;
};

// The new-folder icon: a folder with a plus badge.
VaultGlyph newFolderGlyph() {
  return VaultGlyph([](QPainter& p, const QRectF& r, const QColor& color) {
    glyphs::folder().paint(p, r, color);
    const double badge = r.width() * 0.46;
    const QRectF plus(r.right() - badge, r.bottom() - badge, badge, badge);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(P::ink());
    // A disc in the window colour, one pixel larger than the badge on each side, cuts the plus out
    // of the folder outline. Without it the two shapes would run together.
    p.drawEllipse(plus.adjusted(-1, -1, 1, 1));
    p.restore();
    glyphs::add().paint(p, plus, color);
  });
}

}  // namespace

engine::Future<std::optional<QString>> pickFolderDestination(QWidget* context, std::shared_ptr<AppVault> vault,
                                                             QSet<QString> ids, FolderPickOptions options) {
  return engine::toFuture(runPick(QPointer<QWidget>(context), std::move(vault), std::move(ids), std::move(options)));
}

// ---- FolderPicker ----------------------------------------------------------------------------------

FolderPicker::FolderPicker(std::shared_ptr<AppVault> vault, std::vector<GalleryFolderEntry> path,
                           QSet<QString> movingIds, bool duplicating, std::vector<QPointer<engine::Route>> ancestors,
                           bool showsHidden, QWidget* parent)
    : QWidget(parent),
      vault_(std::move(vault)),
      path_(std::move(path)),
      movingIds_(std::move(movingIds)),
      duplicating_(duplicating),
      ancestors_(std::move(ancestors)),
      showsHidden_(showsHidden) {
  const AppLocalizations& t = AppLocalizations::current();
  setObjectName(QStringLiteral("folderPicker"));
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget;
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 8, 8, 8);
  back_ = new FeedbackIconButton(glyphs::arrowBack(), 22);
  back_->setObjectName(QStringLiteral("folderPickerBack"));
  back_->setToolTip(t.back());
  connect(back_, &QAbstractButton::clicked, this, [this] { cancel(); });
  title_ = new QLabel(title());
  title_->setObjectName(QStringLiteral("folderPickerTitle"));
  title_->setFont(baseFont(18, 650));
  newFolder_ = new FeedbackIconButton(newFolderGlyph(), 22);
  newFolder_->setObjectName(QStringLiteral("folderPickerNewFolder"));
  newFolder_->setToolTip(t.newFolder());
  connect(newFolder_, &QAbstractButton::clicked, this, [this] { newFolderHere(); });
  barLayout->addWidget(back_);
  barLayout->addWidget(title_, 1);
  barLayout->addWidget(newFolder_);
  column->addWidget(bar);

  pathBar_ = new QWidget;
  pathBar_->setObjectName(QStringLiteral("folderPickerPath"));
  new QHBoxLayout(pathBar_);
  pathBar_->layout()->setContentsMargins(12, 0, 12, 4);
  column->addWidget(pathBar_);

  auto* bodyHost = new QWidget;
  body_ = new QStackedLayout(bodyHost);
  auto* progressPage = new QWidget;
  auto* progressLayout = new QVBoxLayout(progressPage);
  auto* spinner = new CircularSpinner;
  spinner->setAccessibleName(t.loading());
  progressLayout->addWidget(spinner, 0, Qt::AlignCenter);
  progress_ = progressPage;
  auto* failedPage = new QWidget;
  auto* failedLayout = new QVBoxLayout(failedPage);
  VaultFeedbackCard::Fields failed;
  failed.message = t.feedbackLoadFailed();
  failed.actionLabel = t.retry();
  failed.onAction = [this] { load(); };
  loadCard_ = new VaultFeedbackCard(failed);
  loadCard_->setMaximumWidth(460);
  failedLayout->addWidget(loadCard_, 0, Qt::AlignCenter);
  empty_ = new VaultEmptyState(glyphs::folder(), t.folderPickerEmpty(), std::nullopt, {}, false, true);
  auto* emptyPage = new QWidget;
  auto* emptyLayout = new QVBoxLayout(emptyPage);
  emptyLayout->addWidget(empty_, 0, Qt::AlignCenter);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listHost = new QWidget;
  list_ = new QVBoxLayout(listHost);
  list_->setContentsMargins(0, 4, 0, 4);
  list_->setSpacing(0);
  // The stretch keeps the rows at the top. rebuildList() relies on it being the last item and
  // leaves it in place.
  list_->addStretch(1);
  scroll->setWidget(listHost);
  listPage_ = scroll;
  body_->addWidget(progressPage);
  body_->addWidget(failedPage);
  body_->addWidget(emptyPage);
  body_->addWidget(listPage_);
  column->addWidget(bodyHost, 1);

  auto* bottom = new QWidget;
  auto* bottomLayout = new QHBoxLayout(bottom);
  bottomLayout->setContentsMargins(16, 8, 16, 16);
  choose_ = new FeedbackTextButton(duplicating_ ? t.copyHere() : t.moveHere());
  choose_->setObjectName(QStringLiteral("folderPickerChoose"));
  choose_->setRadius(14);
  connect(choose_, &QAbstractButton::clicked, this, [this] { selectHere(); });
  bottomLayout->addWidget(choose_, 1);
  column->addWidget(bottom);

  rebuildPathBar();
  // Applying the theme also runs refresh(), which touches the title, the pages and the choose
  // button, so this has to come after all of them exist.
  applyTheme();
  themeSub_ = P::listen([this] { applyTheme(); });
  refresh();
}

// Runs again on each theme change, because a palette holds colours by value. The closing refresh()
// recolours the choose button, whose colours depend on its state.
void FolderPicker::applyTheme() {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, P::ink());
  palette.setColor(QPalette::WindowText, P::text());
  setPalette(palette);
  title_->setPalette(palette);
  QPalette quiet = palette;
  quiet.setColor(QPalette::WindowText, P::mist());
  for (auto* separator : pathBar_->findChildren<QLabel*>()) separator->setPalette(quiet);
  refresh();
}

FolderPicker::~FolderPicker() {
  // Set first, so that ready() is false for whatever closing the dialog below may trigger.
  closed_ = true;
  // Takes an open name dialog down together with the level that asked for the name.
  if (dialogOwner_) {
    dialogOwner_->close();
    dialogOwner_->dispose();
    dialogOwner_->deleteLater();
  }
  if (initialised_ && access_) access_->dispose();
}

// Captures the level itself, not the widget that opened it. Its checks therefore follow the
// level's own route, while runPick watches the opener.
void FolderPicker::start() {
  if (initialised_) return;
  initialised_ = true;
  source_ = FolderPickerSource::capture(this);
  access_ = HiddenMenuAccess::capture(this);
  connect(access_.get(), &HiddenMenuAccess::lapsedChanged, this, [this] { refresh(); });
  if (engine::Route* route = engine::Route::of(this)) {
    // A result held back while another screen lay on top goes out once the
    // level is current again.
    connect(route, &engine::Route::currentChanged, this, [this](bool current) {
      if (current && pendingResult_) queueCompletion();
      refresh();
    });
    // Leaving is refused while a folder is being created.
    route->addPopGuard(
        [self = QPointer<FolderPicker>(this)] { return engine::makeReadyFuture(!self || !self->creating_); }, this);
  }
  load();
}

// The strict test for user actions: the level must be uncovered. mayApply() is the loose one for
// results that arrive while another route still lies on top.
bool FolderPicker::interactive() const {
  return source_ && source_->current() && access_ && !access_->isDisposed() && access_->canDisplay();
}

bool FolderPicker::mayApply() const { return source_ && source_->allowed() && access_ && access_->canDisplay(); }

bool FolderPicker::ready() const {
  return !closed_ && !loading_ && !loadFailed_ && !creating_ && !naming_ && !openingChild_ && !pendingResult_ &&
         interactive();
}

// Leaves out loading_ and loadFailed_, so the user can still go back up the path while a folder
// loads or after it failed to load.
bool FolderPicker::pathNavigationReady() const {
  return !closed_ && !creating_ && !naming_ && !openingChild_ && !pendingResult_ && interactive();
}

QString FolderPicker::title() const {
  const AppLocalizations& t = AppLocalizations::current();
  const QString where = path_.empty() ? t.libraryRoot() : path_.back().name;
  return (duplicating_ ? t.copy() : t.move()) + QStringLiteral(" \u2192 ") + where;
}

void FolderPicker::load() {
  if (loading_ || !interactive()) return;
  // Set before the coroutine starts, so a second call, for instance from the retry button, cannot
  // begin a parallel load.
  loading_ = true;
  loadFailed_ = false;
  refresh();
  engine::spawn(this, runLoad(), QStringLiteral("folderPicker.load"));
}

QCoro::Task<> FolderPicker::runLoad() {
  // The level can be destroyed during any await. Members may be touched again only after the guard
  // has been tested.
  const engine::Guard guard(this);
  std::optional<std::vector<VaultItem>> listed;
  try {
    const QString parent = parentId();
    const std::uint8_t mode = showsHidden_ ? 1 : 0;
    listed = co_await vault_->listVisible(parent, mode);
  } catch (...) {
    listed.reset();
  }
  // A listing that arrives after the source or the access has lapsed is dropped without being
  // shown.
  if (!guard || !mayApply()) co_return;
  loading_ = false;
  if (!listed) {
    loadFailed_ = true;
    refresh();
    co_return;
  }
  if (duplicating_ || movingIds_.isEmpty()) {
    alreadyHere_ = false;
  } else {
    qsizetype here = 0;
    for (const VaultItem& item : *listed)
      if (movingIds_.contains(item.id)) ++here;
    // True only if everything being moved already lies in this folder, as moving it here would
    // change nothing. With three items of which two are here, 2 differs from 3 and choosing stays
    // possible. Duplicating into the same folder is allowed, so there the flag stays false.
    alreadyHere_ = here == movingIds_.size();
  }
  folders_.clear();
  for (const VaultItem& item : *listed) {
    // The items being handled are left out when duplicating as well, not just when moving.
    if (!item.isFolder || movingIds_.contains(item.id) || isPasswordArtefact(item)) continue;
    // Without hidden items shown, a hidden folder never appears.
    if (!showsHidden_ && itemIsHidden(item)) continue;
    folders_.push_back(item);
  }
  // The rows must exist before refresh(), which decides whether they are enabled.
  rebuildList();
  refresh();
}

void FolderPicker::openFolder(const VaultItem& folder) {
  if (!ready()) return;
  // Makes ready() false right away, so a double click cannot push two levels.
  openingChild_ = true;
  refresh();
  engine::spawn(this, runOpenFolder(folder), QStringLiteral("folderPicker.open"));
}

// The folder is taken by value, since the row that supplied it may be deleted while the deeper
// level is open.
QCoro::Task<> FolderPicker::runOpenFolder(VaultItem folder) {
  const engine::Guard guard(this);
  FolderPickOptions options;
  options.path = path_;
  options.path.push_back({folder.id, folder.name});
  options.duplicating = duplicating_;
  options.ancestors = ancestors_;
  // Each level adds its own route, so path and ancestors grow together and minimumDepth() stays
  // the same through the whole stack. Opened on a path of two folders, the first level has 2 - 0 =
  // 2 and its child 3 - 1 = 2.
  options.ancestors.emplace_back(engine::Route::of(this));
  std::optional<QString> answer;
  try {
    answer = co_await pickFolderDestination(this, vault_, movingIds_, std::move(options));
  } catch (...) {
    if (guard) {
      openingChild_ = false;
      refresh();
    }
    throw;
  }
  if (!guard) co_return;
  // An answer from below becomes this level's own result and is passed on. The loose test is
  // enough here, because the deeper route may still be leaving. Without an answer the user has
  // come back and the level can be used again.
  if (mayApply() && answer) {
    pendingResult_ = answer;
    queueCompletion();
  }
  openingChild_ = false;
  refresh();
}

// Waits for the next frame, then pops with the result. If the level is covered at that moment the
// result stays in pendingResult_, and the currentChanged handler from start() queues it again.
void FolderPicker::queueCompletion() {
  if (completionQueued_ || closed_) return;
  completionQueued_ = true;
  engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<FolderPicker>(this)] {
    if (!self) return;
    self->completionQueued_ = false;
    if (self->closed_ || !self->interactive() || !self->pendingResult_) return;
    // Set before the pop, so the level accepts no further action while it leaves.
    self->closed_ = true;
    engine::Route* route = engine::Route::of(self);
    if (route && route->isCurrent() && route->navigator()) route->navigator()->pop(*self->pendingResult_);
  });
  engine::FrameScheduler::instance().requestFrame();
}

void FolderPicker::selectHere() {
  // A ready level has no pending result, so a first choice cannot be overwritten by a second
  // click.
  if (!ready() || alreadyHere_) return;
  pendingResult_ = parentId();
  refresh();
  queueCompletion();
}

void FolderPicker::newFolderHere() {
  if (!ready()) return;
  naming_ = true;
  // ready() includes interactive(), which requires source_ to be set, so it can be dereferenced
  // here. The dialog gets a copy of the level's source and is cancelled when that lapses.
  dialogOwner_ = new FolderPickerRouteOwner(*source_, this);
  refresh();
  engine::spawn(this, runNewFolder(), QStringLiteral("folderPicker.newFolder"));
}

// Runs in two stages: naming_ while the dialog is open, then creating_ as well while the vault
// works. As long as the level lives, each way out passes through endNaming(), or the level would
// stay disabled.
QCoro::Task<> FolderPicker::runNewFolder() {
  const engine::Guard guard(this);
  const AppLocalizations& t = AppLocalizations::current();
  const QPointer<FolderPickerRouteOwner> owner = dialogOwner_;
  VaultInputOptions options;
  options.access = access_;
  options.emptyError = t.nameRequired();
  options.hint = t.newFolder();
  options.entryName = true;
  options.onRoute = [owner](engine::Route* route) {
    if (owner) owner->bind(route);
  };
  // After a failed attempt the dialog opens with the name entered last, so a retry does not mean
  // typing it again.
  const QString initial = lastNewName_.value_or(t.newFolder());

  std::optional<QString> name;
  try {
    name = co_await showVaultInput(this, t.cancel(), t.create(), newFolderGlyph(), initial, t.newFolder(), options);
    // interactive() is false while the dialog still covers the level. Without this wait the check
    // below could discard a valid name.
    if (owner && owner->isBound() && owner->route()) {
      // Wait until the dialog has left the screen.
      co_await owner->route()->completed();
    }
  } catch (...) {
    if (guard) endNaming(owner);
    throw;
  }
  if (!guard) co_return;  // the owner went with the level
  if (!name || !owner || owner->isCancelled() || !interactive()) {
    endNaming(owner);
    co_return;
  }
  lastNewName_ = name;
  // From here on the pop guard and cancel() refuse to leave, so the new folder's id still finds
  // its level.
  creating_ = true;
  createFailed_ = false;
  refresh();
  std::optional<QString> created;
  try {
    const QString parent = parentId();
    const QString entered = *name;
    created = co_await vault_->createFolder(parent, entered);
  } catch (...) {
    created.reset();
  }
  if (guard && mayApply()) {
    if (created) {
      // The new folder itself becomes the destination, and the level closes with its id without a
      // further click.
      pendingResult_ = created;
      queueCompletion();
    } else {
      createFailed_ = true;
      // Puts the failure card at the top of the list. The refresh() in endNaming() then shows the
      // list page, even if there are no folders.
      rebuildList();
    }
  }
  if (guard) endNaming(owner);
}

// Accepts a null owner, which occurs when the owner was deleted earlier, and still resets the
// flags. Closing is harmless if the dialog has already gone.
void FolderPicker::endNaming(FolderPickerRouteOwner* owner) {
  if (owner) {
    owner->close();
    owner->dispose();
    owner->deleteLater();
  }
  if (dialogOwner_ == owner) dialogOwner_ = nullptr;
  naming_ = false;
  creating_ = false;
  refresh();
}

void FolderPicker::goToDepth(int depth) {
  if (!pathNavigationReady() || depth < minimumDepth() || depth >= int(path_.size())) return;
  // Depth 0 is the root and path_.size() is this level itself, which is refused. With four folders
  // in the path and two ancestors the minimum is 2, so depth 3 means ancestors_[1], while 0 and 1
  // have no picker level to return to.
  const QPointer<engine::Route> target = ancestors_[std::size_t(depth - minimumDepth())];
  engine::Route* own = engine::Route::of(this);
  engine::Navigator* navigator = own ? own->navigator() : nullptr;
  // Popping until a route that is not in this navigator would find no match and take away too
  // much, so the target is checked first.
  if (!navigator || !target || !target->isActive() || target->navigator() != navigator) return;
  navigator->popUntil([target](const engine::Route& route) { return &route == target.data(); });
}

// Leaves one level only. From a deeper level the user returns to its parent folder, whose
// runOpenFolder() receives no answer and makes it usable again.
void FolderPicker::cancel() {
  if (creating_ || closed_ || !interactive()) return;
  if (engine::Navigator* navigator = engine::Navigator::of(this)) navigator->maybePop();
}

void FolderPicker::keyPressEvent(QKeyEvent* event) {
  const bool commandUp = event->key() == Qt::Key_Up && (event->modifiers() & Qt::ControlModifier);
  // Goes to the parent folder. With at least one ancestor that depth is never below the minimum;
  // on the first level the key is passed on as usual.
  if (commandUp && !ancestors_.empty()) {
    goToDepth(int(path_.size()) - 1);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Only adds widgets and clears none, so it is meant to run once, from the constructor; path_ does
// not change afterwards. For a path of A and B it creates crumbs 0 (root), 1 (A) and 2 (B), with a
// separator before each but the first.
void FolderPicker::rebuildPathBar() {
  auto* layout = static_cast<QHBoxLayout*>(pathBar_->layout());
  pathBar_->setVisible(!path_.empty());
  if (path_.empty()) return;
  const AppLocalizations& t = AppLocalizations::current();
  for (int depth = -1; depth < int(path_.size()); ++depth) {
    // The root is depth 0 of the bar; entry i is depth i + 1.
    const int target = depth + 1;
    const QString name = depth < 0 ? t.libraryRoot() : path_[std::size_t(depth)].name;
    auto* crumb = new FeedbackTextButton(name);
    crumb->setObjectName(QStringLiteral("folderPickerCrumb%1").arg(target));
    crumb->setProperty("depth", target);
    crumb->setPadding(QMargins(6, 4, 6, 4));
    crumb->setMinimumTapSize(QSize(24, 32));
    connect(crumb, &QAbstractButton::clicked, this, [this, target] { goToDepth(target); });
    if (depth >= 0) {
      auto* separator = new QLabel(QStringLiteral("\u203A"));
      separator->setFont(baseFont(15));
      layout->addWidget(separator);
    }
    layout->addWidget(crumb);
  }
  layout->addStretch(1);
}

void FolderPicker::rebuildList() {
  // Stops at one remaining item, the stretch. takeAt() only detaches an item from the layout, so
  // the widget and the item are both deleted here.
  while (list_->count() > 1) {
    QLayoutItem* item = list_->takeAt(0);
    delete item->widget();
    delete item;
  }
  const AppLocalizations& t = AppLocalizations::current();
  int at = 0;
  if (createFailed_) {
    VaultFeedbackCard::Fields fields;
    fields.message = t.feedbackCreateFailed();
    fields.actionLabel = t.retry();
    fields.onAction = [this] { newFolderHere(); };
    auto* card = new VaultFeedbackCard(fields);
    card->setObjectName(QStringLiteral("folderPickerCreateFailed"));
    list_->insertWidget(at++, card);
  }
  for (const VaultItem& folder : folders_) {
    auto* row = new FolderRow(folder, itemIsHidden(folder) ? t.hiddenItems() : QString());
    // The folder is captured by copy, because folders_ is refilled by the next load.
    connect(row, &QAbstractButton::clicked, this, [this, folder] { openFolder(folder); });
    list_->insertWidget(at++, row);
  }
}

// Derives the whole visible state from the flags and changes none of them, so it can be called at
// any time once the widgets exist.
void FolderPicker::refresh() {
  const bool isReady = ready();
  title_->setText(title());
  engine::Route* route = engine::Route::of(this);
  back_->setVisible(route && route->navigator() && route->navigator()->canPop());
  back_->setEnabled(!creating_);
  newFolder_->setEnabled(isReady);
  const bool pathReady = pathNavigationReady();
  // Depths below the first level belong to the screen that opened the picker.
  for (auto* crumb : pathBar_->findChildren<FeedbackTextButton*>()) {
    const int depth = crumb->property("depth").toInt();
    crumb->setEnabled(pathReady && depth >= minimumDepth() && depth < int(path_.size()));
  }
  // The order sets the priority: loading hides an earlier failure, and a failed load hides the
  // list. A failed creation selects the list page even without folders, since its card is shown
  // there.
  if (loading_) {
    body_->setCurrentWidget(progress_);
  } else if (loadFailed_) {
    body_->setCurrentWidget(loadCard_->parentWidget());
  } else if (!folders_.empty() || createFailed_) {
    body_->setCurrentWidget(listPage_);
  } else {
    body_->setCurrentWidget(empty_->parentWidget());
  }
  for (auto* row : listPage_->findChildren<FolderRow*>()) row->setEnabled(isReady);
  if (auto* card = listPage_->findChild<VaultFeedbackCard*>(QStringLiteral("folderPickerCreateFailed"))) {
    if (card->actionButton()) card->actionButton()->setEnabled(isReady);
  }
  choose_->setBusy(creating_);
  const bool mayChoose = isReady && !alreadyHere_;
  choose_->setEnabled(mayChoose);
  // The button keeps its accent colours while a folder is being created, although it is disabled,
  // so that it reads as busy and not as unavailable.
  choose_->setFillColor(mayChoose || creating_ ? P::accent() : P::line());
  choose_->setTextColor(mayChoose || creating_ ? P::onBrass() : P::mist());
  choose_->setToolTip(alreadyHere_ ? AppLocalizations::current().feedbackAlreadyHere() : QString());
}

}  // namespace orlimar
