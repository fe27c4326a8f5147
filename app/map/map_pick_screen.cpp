/*
 * Lets the user choose a position by moving a platform map under a fixed marker or by taking a
 * search hit, and hands it back in WGS-84. Positions are converted to the map's datum before they
 * go to the view and converted back by the two reply parsers. Searching and confirming need
 * channel_, which prepareMap() sets once the map is ready. Slow answers are matched against
 * counters noted when the call began, and stale ones are dropped. State lives in flags that
 * refresh() turns into widgets, and finish() or cancel() ends the screen once.
 */
#include "map/map_pick_screen.h"
#include "map/map_view_channel.h"

#include <QEvent>
#include <QAction>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/async/combinators.h"
#include "engine/ui/navigator.h"
#include "gallery_commands/gallery_bar_glyphs.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "session/session_flags.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

// Accepts integer microdegrees with both limits included: latitude 90000000 passes, 90000001 does
// not, and a double such as 39.9 is refused whatever its value. The type tests come first so that
// toInt() is read from integers alone.
bool onGlobe(const engine::Value& lat, const engine::Value& lon) {
  return lat.isInt() && lon.isInt() && std::abs(lat.toInt()) <= 90000000 && std::abs(lon.toInt()) <= 180000000;
}

// The red marker in the middle of the map; clicks pass through to the map.
class CentreMarker final : public QWidget {
 public:
  explicit CentreMarker(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(40, 52);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor red(0xE5, 0x39, 0x35);
    glyphs::location().paint(p, QRectF(2, 0, 36, 36), red);
    p.setPen(Qt::NoPen);
    p.setBrush(red);
    p.drawEllipse(QPointF(width() / 2.0, height() - 4), 3, 3);
  }
};

// A place found by the search: a red location glyph, the title and, under
// it, the address in the secondary colour; a thin divider between rows.
class PlaceRowDelegate final : public QStyledItemDelegate {
 public:
  static constexpr int kAddressRole = Qt::UserRole + 1;
  static constexpr int kIcon = 20;
  static constexpr int kPadH = 12;
  static constexpr int kGap = 12;
  static constexpr int kPadV = 8;

  using QStyledItemDelegate::QStyledItemDelegate;

  // The width of 0 leaves the row's width to the list. With fonts 20 and 16 high, a row with an
  // address needs 20 + (16 + 2) + 2 * 8 = 54; without one it needs 36, raised to kMinTapSize if
  // that is larger.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int lines = index.data(kAddressRole).toString().isEmpty() ? 0 : 1;
    const int h = QFontMetrics(titleFont()).height() + lines * (QFontMetrics(addressFont()).height() + 2) + 2 * kPadV;
    return QSize(0, std::max(kit::kMinTapSize, h));
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    const bool enabled = option.state & QStyle::State_Enabled;
    if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus))
      p->fillRect(r, kitpaint::withOpacity(P::selection(), 0.35));
    else if (option.state & QStyle::State_MouseOver)
      p->fillRect(r, kitpaint::withOpacity(P::line(), 0.55));
    const QColor red(0xE5, 0x39, 0x35);
    glyphs::location().paint(*p, QRectF(r.left() + kPadH, r.center().y() - kIcon / 2.0, kIcon, kIcon),
                             enabled ? red : kitpaint::withOpacity(red, 0.5));
    const int textLeft = r.left() + kPadH + kIcon + kGap;
    // QRect::right() is left + width - 1. A row 300 wide starting at 0 has its text at 12 + 20 +
    // 12 = 44 and leaves 299 - 12 - 44 = 243 for it; longer text is elided.
    const int textWidth = r.right() - kPadH - textLeft;
    const QString title = index.data(Qt::DisplayRole).toString();
    const QString address = index.data(kAddressRole).toString();
    const QFontMetrics tm(titleFont()), am(addressFont());
    // Title and address are centred as one block, so a row without an address has its title in the
    // middle.
    const int block = tm.height() + (address.isEmpty() ? 0 : am.height() + 2);
    int y = r.top() + (r.height() - block) / 2;
    p->setFont(titleFont());
    p->setPen(enabled ? P::text() : P::mist());
    p->drawText(QRect(textLeft, y, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                tm.elidedText(title, Qt::ElideRight, textWidth));
    if (!address.isEmpty()) {
      y += tm.height() + 2;
      p->setFont(addressFont());
      p->setPen(P::mist());
      p->drawText(QRect(textLeft, y, textWidth, am.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  am.elidedText(address, Qt::ElideRight, textWidth));
    }
    if (index.row() + 1 < index.model()->rowCount()) {
      p->setPen(QPen(P::line(), 1));
      p->drawLine(QPointF(textLeft, r.bottom() + 0.5), QPointF(r.right(), r.bottom() + 0.5));
    }
    p->restore();
  }

 private:
  static QFont titleFont() { return textStyle(TextRole::bodyLarge).font; }
  static QFont addressFont() { return textStyle(TextRole::bodySmall).font; }
};

// The location pin struck through.
VaultGlyph locationOff() {
  return VaultGlyph([](QPainter& p, const QRectF& r, const QColor& c) {
    glyphs::location().paint(p, r, c);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the glyph but stays at least 1.5: a 22 px glyph gets 22 / 11 = 2, a 12
    // px one gets 1.5.
    p.setPen(QPen(c, std::max(1.5, r.width() / 11), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(r.topLeft() + QPointF(r.width() * 0.12, r.height() * 0.12),
               r.bottomRight() - QPointF(r.width() * 0.12, r.height() * 0.12));
    p.restore();
  });
}

}  // namespace

// Bad entries are skipped one by one, so a single malformed place does not cost the others. A
// reply that is not a list gives an empty result, which the screen shows as "nothing found", not
// as a failed search.
std::vector<MapPlaceResult> parseMapSearch(const engine::Value& reply) {
  std::vector<MapPlaceResult> out;
  if (!reply.isList()) return out;
  for (const engine::Value& e : reply.toList()) {
    // The limit counts accepted places, so skipped entries do not use it up.
    if (int(out.size()) >= kMapSearchResultLimit) break;
    if (!e.isMap()) continue;
    namespace place = geo_candidate::key;
    const engine::Value& name = e[place::name];
    const engine::Value& addr = e[place::addr];
    if (!name.isString() || !addr.isString() || !onGlobe(e[place::lat], e[place::lon])) continue;
    const MicroDegrees w = mapToWgs84Micro(e[place::lat].toInt(), e[place::lon].toInt());
    out.push_back(MapPlaceResult{addr.toString(), w.lat, w.lon, name.toString()});
  }
  return out;
}

// Takes exactly two integers, latitude first. An empty return makes runConfirm() report a failed
// pick.
std::optional<MicroDegrees> parseMapCenter(const engine::Value& reply) {
  if (!reply.isList() || reply.toList().size() != 2) return std::nullopt;
  const auto& l = reply.toList();
  if (!onGlobe(l[0], l[1])) return std::nullopt;
  return mapToWgs84Micro(l[0].toInt(), l[1].toInt());
}

// Every widget has to exist before prepareMap() is called at the end, because that coroutine runs
// up to its first wait, including a refresh(), inside this constructor. A null views argument
// means the shared registry.
MapPickScreen::MapPickScreen(std::optional<MicroDegrees> initial, engine::PlatformViews* views, QWidget* parent,
                             engine::Clock& clock)
    : QWidget(parent), initial_(initial), clock_(clock), searchDebounce_(kSearchDelay, clock) {
  setObjectName(QStringLiteral("mapPickScreen"));
  setFocusPolicy(Qt::StrongFocus);
  const auto& t = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Toolbar.
  auto* bar = new QWidget(this);
  bar->setFixedHeight(56);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 12, 0);
  auto* close = new FeedbackIconButton(glyphs::close(), 22, bar);
  close->setObjectName(QStringLiteral("mapPickClose"));
  close->setToolTip(t.close());
  close->setAccessibleName(t.close());
  connect(close, &QAbstractButton::clicked, this, &MapPickScreen::cancel);
  row->addWidget(close);
  auto* title = new QLabel(t.pickLocationTitle(), bar);
  title->setFont(textStyle(TextRole::titleMedium).font);
  row->addWidget(title, 1);
  if (initial_) {
    remove_ = new FeedbackIconButton(locationOff(), 22, bar);
    remove_->setObjectName(QStringLiteral("mapPickRemove"));
    remove_->setToolTip(t.removeLocation());
    remove_->setAccessibleName(t.removeLocation());
    connect(remove_, &QAbstractButton::clicked, this, [this] {
      // Removal is returned as a position with kNoLatitude in both fields. An empty result already
      // means cancelled, so callers have to tell the two apart.
      if (pageCurrent() && !saving_) finish(MicroDegrees{kNoLatitude, kNoLatitude}, false);
    });
    row->addWidget(remove_);
  }
  save_ = new FeedbackTextButton(t.save(), bar);
  save_->setObjectName(QStringLiteral("mapPickSave"));
  save_->setFillColor(P::selection());
  save_->setRadius(12);
  connect(save_, &QAbstractButton::clicked, this, &MapPickScreen::confirm);
  row->addWidget(save_);
  column->addWidget(bar);

  // The map, the marker over its centre and the search panel.
  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("mapPickBody"));
  column->addWidget(body, 1);
  namespace key = map_view_channel::key;
  engine::Value args = engine::Value::map({{key::pick, true}});
  if (initial_) {
    const MicroDegrees m = wgs84ToMapMicro(initial_->lat, initial_->lon);
    args.insert(key::center, engine::Value::map({{key::lat, m.lat}, {key::lon, m.lon}}));
  }
  args.insert(key::dark, P::brightness() == Brightness::dark);
  engine::PlatformViews& registry = views ? *views : engine::PlatformViews::shared();
  const engine::PlatformViews::View view = registry.create(map_view_channel::viewType.toString(), args, body);
  // Without a platform view an empty widget takes its place, so layoutOverlays() can use map_
  // without a null test.
  map_ = view.widget ? view.widget : new QWidget(body);
  marker_ = new CentreMarker(body);
  panel_ = new QWidget(body);
  panel_->setObjectName(QStringLiteral("mapSearchPanel"));
  panel_->setMaximumWidth(400);
  panel_->setAutoFillBackground(false);
  auto* panelColumn = new QVBoxLayout(panel_);
  panelColumn->setContentsMargins(12, 12, 12, 12);
  panelColumn->setSpacing(6);
  query_ = new QLineEdit(panel_);
  query_->setObjectName(QStringLiteral("mapSearchField"));
  query_->setPlaceholderText(t.searchMapHint());
  query_->setClearButtonEnabled(true);
  query_->setMinimumHeight(40);
  // The icon is empty until applyTheme() draws it in the current colours.
  searchGlyph_ = query_->addAction(QIcon(), QLineEdit::LeadingPosition);
  query_->installEventFilter(this);
  connect(query_, &QLineEdit::textChanged, this, &MapPickScreen::queryEdited);
  connect(query_, &QLineEdit::returnPressed, this, &MapPickScreen::submitQuery);
  panelColumn->addWidget(query_);
  progress_ = new QProgressBar(panel_);
  // An empty range makes Qt show a busy indicator instead of a percentage.
  progress_->setRange(0, 0);
  progress_->setFixedHeight(3);
  progress_->setTextVisible(false);
  panelColumn->addWidget(progress_);
  card_ = new VaultFeedbackCard({}, panel_);
  panelColumn->addWidget(card_);
  list_ = new QListWidget(panel_);
  list_->setObjectName(QStringLiteral("mapSearchResults"));
  list_->setMaximumHeight(320);
  list_->setItemDelegate(new PlaceRowDelegate(list_));
  list_->setMouseTracking(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  applyKitScrollBarStyle(list_->verticalScrollBar());
  list_->installEventFilter(this);
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
  // One click can raise both signals where the platform activates on a single click. The second
  // choose() then does nothing, because the first has finished the page.
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
  panelColumn->addWidget(list_);
  body->installEventFilter(this);
  applyTheme();
  themeSub_ = P::listen([this] { applyTheme(); });

  if (view.widget) {
    auto channel = std::make_shared<engine::MethodChannel>(map_view_channel::channelName(view.id));
    prepareMap(channel);
  } else {
    // pendingChannel_ stays empty on this path, so refresh() shows the failure without a retry
    // button.
    preparing_ = false;
    prepareFailed_ = true;
  }
  refresh();
  QTimer::singleShot(0, query_, [q = QPointer<QLineEdit>(query_)] {
    if (q) q->setFocus();
  });
}

MapPickScreen::~MapPickScreen() {
  // A QPointer to the screen clears only when the base classes are destroyed, so this flag covers
  // the time before that. Raising the counters makes outstanding searches and preparations stale
  // as well.
  disposed_ = true;
  searchDebounce_.cancel();
  ++searchGeneration_;
  ++prepareAttempt_;
}

QWidget* MapPickScreen::saveButton() const { return save_; }
QWidget* MapPickScreen::removeButton() const { return remove_; }

// The gate for whatever ends the page. It can turn false for a while, as when the app's privacy
// lock is on, and true again later; finished_ and disposed_ are final.
bool MapPickScreen::pageCurrent() const {
  return !disposed_ && !finished_ && !appPrivacyLocked().value() && vaultSourceIsCurrent(this);
}

// Makes the map ready and then publishes its channel. Each call starts a new attempt and drops the
// searches of the one before; a retry passes the same channel again. Until it succeeds channel_ is
// empty, which keeps Save disabled and searches from starting.
QCoro::Task<> MapPickScreen::prepareMap(std::shared_ptr<engine::MethodChannel> channel) {
  const quint64 a = ++prepareAttempt_;
  ++searchGeneration_;
  searchDebounce_.cancel();
  pendingChannel_ = channel;
  channel_.reset();
  preparing_ = true;
  prepareFailed_ = placeSearching_ = searched_ = searchFailed_ = false;
  results_.clear();
  refresh();
  QPointer<MapPickScreen> self(this);
  try {
    auto frame = engine::nextTurn();
    co_await frame;
    // After a wait the screen may be gone or a newer attempt under way, so self is tested before
    // any member is touched.
    if (!self || self->disposed_ || self->prepareAttempt_ != a) co_return;
    if (initial_) {
      const MicroDegrees m = wgs84ToMapMicro(initial_->lat, initial_->lon);
      auto centring = engine::withTimeout(
          channel->invokeMethod(map_view_channel::method::setCenter.toString(), engine::Value::list({m.lat, m.lon})),
          kCenterTimeout, clock_);
      co_await centring;
    }
  } catch (...) {
    // A late failure of an older attempt must not mark the newer one as failed.
    if (self && !self->disposed_ && self->prepareAttempt_ == a) {
      self->preparing_ = false;
      self->prepareFailed_ = true;
      self->refresh();
    }
    co_return;
  }
  if (!self || self->disposed_ || self->prepareAttempt_ != a) co_return;
  // Published after the centring call, so Save cannot read the map's centre before the map has
  // been moved to the starting position.
  channel_ = channel;
  preparing_ = false;
  refresh();
  // Text typed during preparation could not be searched without a channel, so it is searched now,
  // without the typing delay.
  if (query_->text().trimmed().size() >= 2) onQueryChanged(true);
}

// Called for text changes and after input method events, so the same state can arrive twice; a
// repeat is ignored.
void MapPickScreen::queryEdited() {
  const QString text = query_->text();
  if (text == lastQueryText_ && composing_ == lastComposing_) return;
  const bool textChanged = text != lastQueryText_;
  lastQueryText_ = text;
  lastComposing_ = composing_;
  // If just the composing state changed, a completed search for this text keeps its results.
  // Otherwise the query is looked at again, as when a composition is abandoned and the unchanged
  // text becomes searchable.
  if (textChanged || !searched_) onQueryChanged(false);
}

// Every call makes earlier searches stale and empties the list, even when no new search follows,
// so old hits never stand under a different query.
void MapPickScreen::onQueryChanged(bool immediate) {
  searchDebounce_.cancel();
  const quint64 g = ++searchGeneration_;
  const QString q = query_->text().trimmed();
  // Length is measured after trimming: " a " counts as one character and is not searched.
  // Unfinished input method text also holds the search back.
  const bool due = q.size() >= 2 && channel_ && !composing_;
  results_.clear();
  searched_ = searchFailed_ = pickFailed_ = false;
  placeSearching_ = due;
  refresh();
  if (!due) return;
  if (immediate) {
    runSearch(q, g);
    return;
  }
  QPointer<MapPickScreen> self(this);
  searchDebounce_.run([self, q, g] {
    if (self) self->runSearch(q, g);
  });
}

void MapPickScreen::submitQuery() {
  if (!pageCurrent() || saving_) return;
  onQueryChanged(true);
}

// Runs one search, provided g is still the newest generation. The same test follows the wait, so
// an answer to an older query changes nothing, whether it succeeded or failed.
QCoro::Task<> MapPickScreen::runSearch(QString q, quint64 g) {
  if (disposed_ || searchGeneration_ != g || !channel_) co_return;
  QPointer<MapPickScreen> self(this);
  // A copy of its own keeps the channel alive through the wait, even if prepareMap() resets
  // channel_ meanwhile.
  std::shared_ptr<engine::MethodChannel> channel = channel_;
  try {
    auto asked = engine::withTimeout(channel->invokeMethod(map_view_channel::method::search.toString(), q),
                                     kSearchTimeout, clock_);
    const engine::Value reply = co_await asked;
    if (!self || self->disposed_ || self->searchGeneration_ != g) co_return;
    self->results_ = parseMapSearch(reply);
    self->resultsGeneration_ = g;
    self->placeSearching_ = false;
    self->searched_ = true;
  } catch (...) {
    // A timeout or a channel error ends here and offers a retry; an empty reply counts as a
    // completed search.
    if (!self || self->disposed_ || self->searchGeneration_ != g) co_return;
    self->placeSearching_ = false;
    self->searchFailed_ = true;
  }
  self->refresh();
}

// Row numbers index results_ directly, because refresh() adds one list item per result in the same
// order. The generation test refuses hits from a search that has since been replaced.
void MapPickScreen::choose(int row) {
  if (!pageCurrent() || saving_ || row < 0 || row >= int(results_.size())) return;
  if (resultsGeneration_ != searchGeneration_) return;
  finish(MicroDegrees{results_[size_t(row)].lat, results_[size_t(row)].lon}, false);
}

// Shared by the Save button, the save shortcut and the retry action. A second press is ignored,
// since runConfirm() sets saving_ before its first wait.
void MapPickScreen::confirm() {
  if (!channel_ || !pageCurrent() || saving_) return;
  runConfirm();
}

QCoro::Task<> MapPickScreen::runConfirm() {
  saving_ = true;
  pickFailed_ = false;
  // Takes the focus before refresh() disables the field and the list, so that key input stays with
  // this screen.
  setFocus();
  refresh();
  QPointer<MapPickScreen> self(this);
  // If the app was locked or the page cancelled during the wait, the centre that arrives is not
  // used.
  const auto guard = [self] { return self && !self->disposed_ && !self->finished_ && self->pageCurrent(); };
  std::shared_ptr<engine::MethodChannel> channel = channel_;
  try {
    auto asked =
        engine::withTimeout(channel->invokeMethod(map_view_channel::method::center.toString()), kCenterTimeout, clock_);
    const engine::Value reply = co_await asked;
    if (guard()) {
      if (const auto centre = parseMapCenter(reply)) {
        // The flag lets finish() past its own saving_ test, since saving_ was set by this very
        // confirmation.
        self->finish(*centre, true);
        co_return;
      }
      self->pickFailed_ = true;
    }
  } catch (...) {
    if (guard()) self->pickFailed_ = true;
  }
  // Reached after a failure, and also when the page was not current as the answer came. Clearing
  // saving_ makes the screen usable again in both cases.
  if (self && !self->disposed_ && !self->finished_) {
    self->saving_ = false;
    self->refresh();
  }
}

// Ends the page with a result. A search hit or a removal is refused while a confirmation is
// running; fromConfirm marks the confirmation's own call.
void MapPickScreen::finish(std::optional<MicroDegrees> result, bool fromConfirm) {
  if (!pageCurrent() || (saving_ && !fromConfirm)) return;
  searchDebounce_.cancel();
  ++searchGeneration_;
  // Set before the signal goes out, so a slot that calls back into the screen finds it no longer
  // current and cannot finish it twice.
  finished_ = true;
  saving_ = true;
  emit finished(result);
  // The signal reports the result even without a route; the pop happens only while this route is
  // on top, so that no other page is closed.
  if (auto* route = engine::Route::of(this); route && route->navigator() && route->isCurrent())
    route->navigator()->pop(result ? engine::RouteResult(*result) : engine::RouteResult());
}

// Works during a confirmation too, unlike finish(): there is no saving_ test, and the answer still
// to come is dropped because finished_ is set.
void MapPickScreen::cancel() {
  if (!pageCurrent()) return;
  auto* route = engine::Route::of(this);
  finished_ = true;
  searchDebounce_.cancel();
  ++searchGeneration_;
  ++prepareAttempt_;
  emit finished(std::nullopt);
  if (route && route->navigator() && route->navigator()->canPop()) route->navigator()->pop();
}

QString MapPickScreen::feedbackText() const {
  // isVisibleTo() is also true for a card that is not hidden itself while its window is not yet
  // shown, so the text can be read before then.
  return card_->isVisible() || card_->isVisibleTo(panel_) ? card_->fields().message : QString();
}

// Rebuilds the controls, the message card and the list from the flags, so it has to follow every
// change to them. One message shows at a time: a failed preparation comes before a failed pick,
// then a failed search, then an empty result.
void MapPickScreen::refresh() {
  const auto& t = AppLocalizations::current();
  save_->setEnabled(channel_ && !saving_);
  save_->setBusy(saving_);
  save_->setToolTip(saving_ ? t.feedbackSaving() : t.save() + QStringLiteral(" · ⌘S"));
  save_->setAccessibleName(saving_ ? t.feedbackSaving() : t.save());
  if (remove_) remove_->setEnabled(!saving_);
  query_->setEnabled(!saving_);
  progress_->setVisible(preparing_);

  VaultFeedbackCard::Fields fields;
  std::function<void()> retry;
  const bool mayRetry = !saving_ && !finished_;
  if (prepareFailed_) {
    fields.message = t.mapPrepareFailed();
    if (pendingChannel_ && mayRetry) {
      // Each retry remembers the counter of the failure it belongs to, so an action left over from
      // an earlier state does nothing.
      const quint64 a = prepareAttempt_;
      retry = [this, a] {
        if (prepareAttempt_ == a && pendingChannel_) prepareMap(pendingChannel_);
      };
    }
  } else if (pickFailed_) {
    fields.message = t.mapPickFailed();
    if (mayRetry) {
      const quint64 g = searchGeneration_;
      retry = [this, g] {
        if (searchGeneration_ == g) confirm();
      };
    }
  } else if (searchFailed_) {
    fields.message = t.mapSearchFailed();
    if (mayRetry) {
      const quint64 g = searchGeneration_;
      retry = [this, g] {
        if (searchGeneration_ == g) onQueryChanged(true);
      };
    }
  } else if (searched_ && results_.empty()) {
    fields.message = t.mapSearchEmpty();
    fields.tone = VaultFeedbackTone::neutral;
  }
  if (retry) {
    fields.actionLabel = t.retry();
    fields.onAction = retry;
  }
  card_->setVisible(!fields.message.isEmpty());
  if (!fields.message.isEmpty()) card_->setFields(fields);

  list_->clear();
  for (const MapPlaceResult& r : results_) {
    // A place without a name uses its address as the title and gets no second line; with both, the
    // address goes below the name.
    const QString title = r.name.isEmpty() ? r.addr : r.name;
    auto* item = new QListWidgetItem(title, list_);
    if (!r.name.isEmpty() && !r.addr.isEmpty()) item->setData(PlaceRowDelegate::kAddressRole, r.addr);
    item->setToolTip(!r.addr.isEmpty() && r.addr != title ? title + QStringLiteral("\n") + r.addr : title);
  }
  // Depends on the card's visibility set above: the hits make room while a message shows, for
  // instance after a failed pick, and return when it goes.
  list_->setVisible(!results_.empty() && card_->isHidden());
  list_->setEnabled(!saving_);
  // The panel's height follows from which of its parts are visible now.
  layoutOverlays();
}

// The field and the result list sit over the map on the surface of cards;
// the magnifier leads the field, its text starts after it.
void MapPickScreen::applyTheme() {
  const qreal ratio = devicePixelRatioF();
  // Drawn at device resolution: at a ratio of 2 the pixmap is 36 by 36 pixels, while the painter
  // still works in an 18 by 18 square.
  QPixmap magnifier(QSize(18, 18) * ratio);
  magnifier.setDevicePixelRatio(ratio);
  magnifier.fill(Qt::transparent);
  {
    QPainter p(&magnifier);
    galleryGlyphs::search().paint(p, QRectF(0, 0, 18, 18), P::mist());
  }
  searchGlyph_->setIcon(QIcon(magnifier));
  query_->setFont(textStyle(TextRole::bodyLarge).font);
  // The colours are written into the text, so a theme change has to build it again. The first
  // arg() call fills %1 to %3, the next two fill %4 and %5.
  query_->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; "
                     "border-radius: %4px; padding: 0 6px 0 4px; }"
                     "QLineEdit:focus { border: 1.5px solid %5; }")
          .arg(P::slate().name(QColor::HexArgb), P::text().name(), P::surfaceEdge().name(QColor::HexArgb))
          .arg(int(kit::kInputRadius))
          .arg(P::brass().name()));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: 1px solid %2; border-radius: 12px; "
                                      "padding: 4px 0; }")
                           .arg(P::slate().name(QColor::HexArgb), P::surfaceEdge().name(QColor::HexArgb)));
  list_->viewport()->setAutoFillBackground(false);
}

void MapPickScreen::layoutOverlays() {
  QWidget* body = panel_->parentWidget();
  map_->setGeometry(body->rect());
  // The marker's bottom edge goes to the middle of the map. In a body of 800 by 600 the 40 by 52
  // marker is placed at x 400 - 20 = 380 and y 300 - 52 = 248.
  marker_->move(body->width() / 2 - marker_->width() / 2, body->height() / 2 - marker_->height());
  panel_->setGeometry(0, 0, std::min(400, body->width()), panel_->sizeHint().height());
  marker_->raise();
  // Raised last, so the search panel covers the marker where the two overlap in a small window.
  panel_->raise();
}

bool MapPickScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == query_ && event->type() == QEvent::InputMethod) {
    composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
    // This filter runs before the field handles the event, so the committed text is not there yet.
    // The zero timer reads it afterwards.
    QTimer::singleShot(0, this, &MapPickScreen::queryEdited);
  }
  if (watched == query_ && event->type() == QEvent::FocusOut) composing_ = false;
  if (event->type() == QEvent::KeyPress && (watched == query_ || watched == list_)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool plain =
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier));
    if (key->key() == Qt::Key_Escape) {
      // The first Escape empties the query and a second one closes the screen; during a
      // confirmation Escape closes at once.
      if (!saving_ && !query_->text().isEmpty()) {
        query_->clear();
        query_->setFocus();
      } else {
        cancel();
      }
      return true;
    }
    if (key->matches(QKeySequence::Save) && !composing_) {
      confirm();
      return true;
    }
    if (watched == query_ && key->key() == Qt::Key_Down && plain && !composing_ && !results_.empty() && !saving_) {
      list_->setFocus();
      list_->setCurrentRow(0);
      return true;
    }
    // Up leaves the list from its first row only; on other rows the list moves its own selection.
    if (watched == list_ && key->key() == Qt::Key_Up && plain && list_->currentRow() == 0) {
      query_->setFocus();
      return true;
    }
  }
  if (event->type() == QEvent::Resize && watched == panel_->parentWidget()) layoutOverlays();
  return QWidget::eventFilter(watched, event);
}

void MapPickScreen::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

// Without a context or a navigator the future is ready and empty, which callers see just like a
// cancelled pick. onRoute gets the route before it is pushed, while this function still owns it.
engine::Future<std::optional<MicroDegrees>> pickMapLocation(QWidget* context, std::optional<MicroDegrees> initial,
                                                            std::function<void(engine::Route*)> onRoute) {
  auto* nav = context ? engine::Navigator::of(context) : nullptr;
  if (!nav) return engine::makeReadyFuture(std::optional<MicroDegrees>());
  auto* screen = new MapPickScreen(initial);
  auto route = hiddenRoute(context, screen);
  if (onRoute) onRoute(route.get());
  return nav->push<MicroDegrees>(std::move(route));
}

}  // namespace orlimar
