/*
 * Shows and changes the security settings: timing rows that open a sheet of choices, and on/off
 * rows. Both kinds share a base that holds the row, the error card and the write. A tap starts a
 * task, writeValue() calls the controller's setter and waits, and refresh() redraws from what the
 * controller then holds, so a row shows the stored value and not the tapped one. A failed value is
 * kept with the setting's revision and offered again only while that revision stands. Each tile
 * runs one write at a time.
 */
#include "security/security_tiles.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "engine/async/spawn.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "security/security_hooks.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

const QString kDot = QStringLiteral(" · ");

// The page's route is the top route (true when no route encloses the tile).
bool pageRouteIsCurrent(const QWidget* tile) {
  // Keeps a tile from acting while its page is covered by another route or is no longer active.
  const engine::Route* route = engine::Route::of(tile);
  return !route || (route->isActive() && route->isCurrent());
}

// ---- Rows ---------------------------------------------------------------------------------------

// A settings list row: leading icon (or a small spinner), title, optional
// subtitle, and a trailing chevron or spinner. A button when it acts.
class TileRow final : public QAbstractButton {
 public:
  using IconPainter = std::function<void(QPainter&, const QRectF&, const QColor&)>;

  // trailingChevron decides the kind of row. With it the row itself takes the focus and shows the
  // hand cursor; without it the focus is left to the widget at the trailing edge. It also sets
  // where the spinner goes: over the chevron, or in place of the icon.
  TileRow(IconPainter icon, bool trailingChevron, QWidget* parent)
      : QAbstractButton(parent), icon_(std::move(icon)), chevron_(trailingChevron) {
    setCursor(trailingChevron ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(trailingChevron ? Qt::StrongFocus : Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spinner_ = new CircularSpinner(trailingChevron ? 18 : 20, 2.2, this);
    spinner_->hide();
    themeSub_ = P::listen([this] { update(); });
  }

  void setTexts(const QString& title, const QString& subtitle) {
    title_ = title;
    subtitle_ = subtitle;
    setText(title);
    setAccessibleName(title);
    // The value is announced whenever it changes.
    setAccessibleDescription(subtitle);
    // A longer text may wrap onto another line, so the layout has to ask for the height again.
    updateGeometry();
    update();
  }
  void setWorking(bool working, const QString& label) {
    working_ = working;
    spinner_->setVisible(working);
    spinner_->setToolTip(working ? label : QString());
    spinner_->setAccessibleName(working ? label : QString());
    placeSpinner();
    update();
  }
  // A widget at the trailing edge (the switch), centred vertically.
  void setTrailingWidget(QWidget* widget) {
    trailingWidget_ = widget;
    // Room kept free of text, measured once here: a switch 52 wide takes 52 plus the gap. A widget
    // whose size hint changes later needs another call.
    trailing_ = widget->sizeHint().width() + kit::kListTitleGap;
    placeTrailing();
  }
  const QString& subtitle() const { return subtitle_; }

  QSize sizeHint() const override { return {360, heightForWidth(360)}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // At least 80, so a very narrow row still measures its text against a usable width. The 10000
    // below is merely a height that does not limit the wrapping.
    const int textWidth = std::max(80, width - textLeft() - textRight());
    const QFontMetrics title(baseFont(kit::kListTitleSize, kit::kListTitleWeight));
    int h = title.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, title_).height();
    if (!subtitle_.isEmpty()) {
      const QFontMetrics sub(baseFont(kit::kListSubtitleSize));
      h += 2 + sub.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, subtitle_).height();
    }
    // Ten pixels above and below the text, and never under 56. A title 20 high with a subtitle 16
    // high gives 20 + 2 + 16 + 20 = 58; the title alone would give 40 and so becomes 56.
    // paintEvent() measures with the same fonts, and the two must stay in step or text is cut off.
    return std::max(56, h + 20);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The row has no layout of its own, so its children are placed by hand after every change of
    // size.
    placeSpinner();
    placeTrailing();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (chevron_ && isEnabled() && (underMouse() || hasFocus())) {
      QColor hover = P::text();
      hover.setAlphaF(0.05);
      p.fillRect(rect(), hover);
    }
    const double h = height();
    // In a row without a chevron the spinner takes the icon's place while working, so the icon is
    // left out. A chevron row keeps its icon and drops the chevron instead.
    if (!(working_ && !chevron_)) icon_(p, QRectF(kit::kListPaddingH, h / 2 - 12, 24, 24), P::brass());
    const int textWidth = width() - textLeft() - textRight();
    const QFont titleFont = baseFont(kit::kListTitleSize, kit::kListTitleWeight);
    const QFont subFont = baseFont(kit::kListSubtitleSize);
    const int titleH =
        QFontMetrics(titleFont).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, title_).height();
    const int subH = subtitle_.isEmpty()
                         ? 0
                         : 2 + QFontMetrics(subFont)
                                   .boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, subtitle_)
                                   .height();
    // Centres title and subtitle as one block; subH already holds the gap of 2. In a row 58 high
    // with a title of 20 and a subtitle of 16, the title starts at 10 and the subtitle at 32.
    double y = (h - titleH - subH) / 2.0;
    p.setFont(titleFont);
    p.setPen(P::text());
    p.drawText(QRectF(textLeft(), y, textWidth, titleH), Qt::TextWordWrap | Qt::AlignLeft, title_);
    if (!subtitle_.isEmpty()) {
      p.setFont(subFont);
      p.setPen(P::mist());
      p.drawText(QRectF(textLeft(), y + titleH + 2, textWidth, subH), Qt::TextWordWrap | Qt::AlignLeft, subtitle_);
    }
    if (chevron_ && !working_)
      glyphs::chevronRight().paint(p, QRectF(width() - kit::kListPaddingH - 20, h / 2 - 10, 20, 20), P::mist());
  }

 private:
  int textLeft() const { return kit::kListPaddingH + 24 + 16; }
  // The space to the right of the text: the chevron's 20 and a gap, or what setTrailingWidget()
  // reserved, which is 0 without such a widget.
  int textRight() const { return kit::kListPaddingH + (chevron_ ? 20 + kit::kListTitleGap : trailing_); }
  void placeSpinner() {
    const int d = spinner_->sizeHint().width();
    // A spinner 18 wide sits one pixel inside each edge of the chevron's box of 20; one 20 wide
    // sits two pixels inside each edge of the icon's box of 24.
    if (chevron_)
      spinner_->move(width() - kit::kListPaddingH - 19, (height() - d) / 2);
    else
      spinner_->move(kit::kListPaddingH + (24 - d) / 2, (height() - d) / 2);
  }

  void placeTrailing() {
    if (!trailingWidget_) return;
    const QSize size = trailingWidget_->sizeHint();
    trailingWidget_->setGeometry(width() - kit::kListPaddingH - size.width(), (height() - size.height()) / 2,
                                 size.width(), size.height());
  }

  IconPainter icon_;
  // Turns null if the widget is deleted elsewhere, and placeTrailing() then does nothing.
  QPointer<QWidget> trailingWidget_;
  bool chevron_;
  bool working_ = false;
  int trailing_ = 0;
  QString title_;
  QString subtitle_;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

// An on/off switch: a 52 × 32 track with a round thumb.
class ToggleSwitch final : public QAbstractButton {
 public:
  explicit ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    themeSub_ = P::listen([this] { update(); });
  }
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, 1, width() - 2, height() - 2);
    const bool on = isChecked();
    QColor fill = on ? P::brass() : P::line();
    QColor thumb = on ? P::onFill(P::brass()) : P::mist();
    if (!isEnabled()) {
      fill.setAlphaF(fill.alphaF() * kit::kSwitchSelectedDisabledOpacity);
      thumb.setAlphaF(thumb.alphaF() * 0.6);
    }
    QPainterPath path;
    path.addRoundedRect(track, track.height() / 2, track.height() / 2);
    p.fillPath(path, fill);
    if (!on) {
      QColor edge = P::mist();
      if (!isEnabled()) edge.setAlphaF(0.38);
      p.setPen(QPen(edge, 2));
      // The pen is 2 wide and drawn centred on its path, so the path is moved in by 1 to keep the
      // edge inside the track.
      p.drawRoundedRect(track.adjusted(1, 1, -1, -1), track.height() / 2 - 1, track.height() / 2 - 1);
    }
    if (hasFocus() || underMouse()) {
      QColor ring = P::brass();
      ring.setAlphaF(0.16);
      p.setPen(Qt::NoPen);
      p.setBrush(ring);
      // The centre lies half the height in from the end: at x = 16 when off, and at 52 - 16 = 36
      // when on. The thumb below uses the same point.
      p.drawEllipse(QPointF(on ? width() - height() / 2.0 : height() / 2.0, height() / 2.0), 15, 15);
    }
    const double r = on ? 12 : 8;
    const QPointF centre(on ? width() - height() / 2.0 : height() / 2.0, height() / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(thumb);
    p.drawEllipse(centre, r, r);
  }
  // QAbstractButton would flip the checked state here on a click. Left empty, the state changes
  // only through setChecked() in the tile's refresh().
  void nextCheckState() override {}  // the tile sets the confirmed value

 private:
  engine::Subscription themeSub_;
};

}  // namespace

// ---- Names, values and labels ---------------------------------------------------------------

QString securityTimingKindName(SecurityTimingKind kind) {
  // The name becomes part of the object names of the tile, its row and its error card. There is no
  // default case, so a compiler can warn when a new kind is missing; the return after the switch
  // serves only values outside the enumeration.
  switch (kind) {
    case SecurityTimingKind::autoLock:
      return QStringLiteral("autoLock");
    case SecurityTimingKind::verification:
      return QStringLiteral("verification");
    case SecurityTimingKind::reveal:
      return QStringLiteral("reveal");
  }
  return {};
}

QString securitySwitchKindName(SecuritySwitchKind kind) {
  switch (kind) {
    case SecuritySwitchKind::hiddenEntry:
      return QStringLiteral("hiddenEntry");
    case SecuritySwitchKind::restrictedWeb:
      return QStringLiteral("restrictedWeb");
    case SecuritySwitchKind::geoIndex:
      return QStringLiteral("geoIndex");
    case SecuritySwitchKind::captureGeo:
      return QStringLiteral("captureGeo");
  }
  return {};
}

std::vector<int> securityTimingValues(SecurityTimingKind kind) {
  // In seconds, in the order the sheet lists them. Only autoLock has the special values -1 (never)
  // and 0 (at once). Values from 60 up are whole minutes, which securityTimingLabel() depends on.
  switch (kind) {
    case SecurityTimingKind::autoLock:
      return {-1, 0, 60, 300};
    case SecurityTimingKind::verification:
      return {30, 60, 120, 300, 600};
    case SecurityTimingKind::reveal:
      return {10, 15, 30, 60, 120};
  }
  return {};
}

QString securityTimingLabel(SecurityTimingKind kind, int seconds) {
  const AppLocalizations& t = texts();
  // Handled first, because -1 and 0 would otherwise be labelled as a number of seconds.
  if (kind == SecurityTimingKind::autoLock) {
    if (seconds == -1) return t.autoLockNever();
    if (seconds == 0) return t.autoLockImmediate();
    return t.autoLockMinutes(seconds / 60);
  }
  if (seconds < 60) return t.intervalSeconds(seconds);
  // Integer division: 300 reads as 5 minutes, but 90 would read as 1, so a new choice above 60
  // must be a multiple of 60.
  return t.minutesValue(seconds / 60);
}

// ---- What the tiles share ------------------------------------------------------------------------

namespace {

// Each setting has a revision of its own, so a change to one does not make a failure noted for
// another look out of date.
qint64 timingRevision(const SettingsController& c, SecurityTimingKind kind) {
  switch (kind) {
    case SecurityTimingKind::autoLock:
      return c.autoLockRevision();
    case SecurityTimingKind::verification:
      return c.passwordVerificationRevision();
    case SecurityTimingKind::reveal:
      return c.passwordRevealRevision();
  }
  return 0;
}

qint64 switchRevision(const SettingsController& c, SecuritySwitchKind kind) {
  switch (kind) {
    case SecuritySwitchKind::hiddenEntry:
      return c.showHiddenEntryRevision();
    case SecuritySwitchKind::restrictedWeb:
      return c.restrictWebRevision();
    case SecuritySwitchKind::geoIndex:
      return c.geoIndexRevision();
    case SecuritySwitchKind::captureGeo:
      return c.captureGeoRevision();
  }
  return 0;
}

}  // namespace

// The base learns the revision through a function and so needs no knowledge of the kinds. The row
// and the error card are not made here: a derived constructor must call addRow() and
// addErrorCard() before the first refresh(), which uses both.
template<typename Value>
SecuritySettingTileBase<Value>::SecuritySettingTileBase(SettingsFailureFallback fallback, RevisionOf revisionOf,
                                                        QWidget* parent)
    : QWidget(parent), fallback_(std::move(fallback)), revisionOf_(std::move(revisionOf)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
}

// Cut here and not left to QObject's destructor, so a change signalled during the rest of the
// destruction cannot call refresh() on a tile that is half gone.
template<typename Value>
SecuritySettingTileBase<Value>::~SecuritySettingTileBase() {
  QObject::disconnect(changed_);
}

// Brings a tile up to date whenever it is shown. The refresh also binds it to its controller,
// which waits until now because the scope is looked up from the tile's place in the widget tree.
template<typename Value>
void SecuritySettingTileBase<Value>::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

// Widgets stand in the order they are added. The derived tiles cast row_ back to TileRow, so it
// must be one.
template<typename Value>
void SecuritySettingTileBase<Value>::addRow(QAbstractButton* row) {
  row_ = row;
  layout()->addWidget(row);
  themeSub_ = P::listen([this] { row_->update(); });
}

template<typename Value>
void SecuritySettingTileBase<Value>::addErrorCard(const QString& objectName) {
  errorCard_ = new VaultFeedbackCard({}, this);
  errorCard_->setObjectName(objectName);
  errorCard_->hide();
  layout()->addWidget(errorCard_);
}

template<typename Value>
SettingsController* SecuritySettingTileBase<Value>::controller() {
  // Looked up on every call, as the tile may have come under another scope; the connection is
  // renewed only when the controller really differs.
  SettingsController* c = &SettingsScope::of(this);
  if (c != controller_) {
    QObject::disconnect(changed_);
    controller_ = c;
    changed_ = connect(c, &SettingsController::changed, this, [this] { refresh(); });
  }
  return c;
}

template<typename Value>
qint64 SecuritySettingTileBase<Value>::currentRevision() {
  return revisionOf_(*controller());
}

template<typename Value>
bool SecuritySettingTileBase<Value>::routeIsCurrent() const {
  return pageRouteIsCurrent(this);
}

// A failure counts only while the setting is at the revision it was noted for. One noted at
// revision 7 is ignored once the setting reports 8, since a newer choice has replaced it.
template<typename Value>
bool SecuritySettingTileBase<Value>::holdsCurrentFailure() {
  return failedValue_ && failedRevision_ && *failedRevision_ == currentRevision();
}

template<typename Value>
void SecuritySettingTileBase<Value>::showErrorCard(const QString& message, std::function<void()> retry) {
  VaultFeedbackCard::Fields f;
  f.message = message;
  f.actionLabel = texts().retry();
  // writeValue() notes a failure while applying_ is still true, so a card shown at that moment has
  // no action. The refresh at the end of the write adds the retry.
  if (!applying_) f.onAction = std::move(retry);
  f.tone = VaultFeedbackTone::error;
  errorCard_->setFields(f);
  errorCard_->setVisible(true);
}

template<typename Value>
void SecuritySettingTileBase<Value>::hideErrorCard() {
  errorCard_->setVisible(false);
}

// Carries out one write and reports its outcome. The arguments are taken by value because the
// coroutine outlives its caller's variables once it is suspended; as references they would dangle.
template<typename Value>
QCoro::Task<> SecuritySettingTileBase<Value>::writeValue(Value value, QString message, Write write,
                                                         Confirmed confirmed) {
  // Set before the refresh below, so the row shows its spinner at once and a second tap finds the
  // tile busy.
  if (applying_) co_return;
  applying_ = true;
  // A new attempt replaces the old failure, so its card goes away now and not when the write ends.
  failedValue_.reset();
  failedRevision_.reset();
  refresh();
  // The tile may be deleted during a wait. The guard answers that for this coroutine, and the
  // pointer does so for the callbacks handed on below; settings does the same for the controller.
  const engine::Guard guard(this);
  const QPointer<QWidget> self(this);
  SettingsController* c = controller();
  const QPointer<SettingsController> settings(c);
  engine::Future<void> written = write(*c);
  // Read after the setter was called, so it includes any step the setter itself made. A different
  // revision later means that the setting has been changed again.
  const qint64 revision = currentRevision();
  // Made now: the failure is reported even when the tile is gone by then.
  // Inline only while the page is on top: a page under another one hands
  // the failure to its fallback.
  const SettingsFailureFeedback feedback(this, fallback_, SettingsInlineFailure::whilePageOnTop);
  // A copy, because the check below may run when the tile and its member are gone.
  const RevisionOf revisionOf = revisionOf_;
  bool failed = false;
  try {
    co_await written;
  } catch (...) {
    // Only noted here: C++ does not allow co_await inside a catch block, and reporting has to
    // wait.
    failed = true;
  }
  // The callback may use the tile, so it runs only while the tile exists. It gets the revision to
  // see whether its write is still the latest.
  if (!failed && confirmed && guard) confirmed(settings, revision);
  if (failed) {
    // Made in a statement of its own: temporaries inside a co_await
    // expression are not safe with this compiler.
    QCoro::Task<> reporting = feedback.report(
        message,
        [this, value, revision] {
          // Keeps the value with its revision, from which refresh() builds the card and its retry.
          // This uses the tile directly, which is why the last argument tells the reporter whether
          // the tile still exists.
          failedValue_ = value;
          failedRevision_ = revision;
          refresh();
        },
        [settings, revisionOf, revision] { return settings && revisionOf(*settings) == revision; },
        [self] { return !self.isNull(); });
    co_await reporting;
  }
  // From here on members are touched again, so a deleted tile ends the task. applying_ falls only
  // after the report, which keeps the tile busy until then.
  if (!guard) co_return;
  applying_ = false;
  refresh();
}

// The member bodies live in this source file, so the template can be used only with the types
// listed here. A tile with another value type needs a line of its own.
template class SecuritySettingTileBase<int>;
template class SecuritySettingTileBase<bool>;

// ---- Timing tile ----------------------------------------------------------------------------------

SecurityTimingSettingTile::SecurityTimingSettingTile(SecurityTimingKind kind, SettingsFailureFallback fallback,
                                                     QWidget* parent)
    : SecuritySettingTileBase<int>(
          std::move(fallback), [kind](const SettingsController& c) { return timingRevision(c, kind); }, parent),
      kind_(kind) {
  setObjectName(QStringLiteral("security-time-") + securityTimingKindName(kind));
  TileRow::IconPainter icon;
  if (kind == SecurityTimingKind::reveal) {
    icon = [](QPainter& p, const QRectF& r, const QColor& c) { glyphs::eyeOff().paint(p, r, c); };
  } else {
    icon = [](QPainter& p, const QRectF& r, const QColor& c) { glyphs::shieldLock().paint(p, r, c); };
  }
  auto* row = new TileRow(std::move(icon), true, this);
  row->setObjectName(QStringLiteral("security-time-row-") + securityTimingKindName(kind));
  connect(row, &QAbstractButton::clicked, this, &SecurityTimingSettingTile::open);
  addRow(row);
  addErrorCard(QStringLiteral("security-time-error-") + securityTimingKindName(kind));
}

SecurityTimingSettingTile::~SecurityTimingSettingTile() = default;

int SecurityTimingSettingTile::currentValue() {
  SettingsController* c = controller();
  switch (kind_) {
    case SecurityTimingKind::autoLock:
      return c->autoLockSeconds();
    case SecurityTimingKind::verification:
      return c->passwordVerificationSeconds();
    case SecurityTimingKind::reveal:
      return c->passwordRevealSeconds();
  }
  return 0;
}

QString SecurityTimingSettingTile::title() const {
  const AppLocalizations& t = texts();
  switch (kind_) {
    case SecurityTimingKind::autoLock:
      return t.autoLock();
    case SecurityTimingKind::verification:
      return t.passwordVerificationTime();
    case SecurityTimingKind::reveal:
      return t.passwordRevealTime();
  }
  return {};
}

QString SecurityTimingSettingTile::failureMessage(int value) const {
  // Names the setting, because this text can also be shown away from the row. The card in
  // refresh() stands below its row and leaves the title out.
  return title() + kDot + texts().settingsChoiceSaveUnconfirmed(securityTimingLabel(kind_, value));
}

void SecurityTimingSettingTile::refresh() {
  const int value = currentValue();
  static_cast<TileRow*>(row_)->setTexts(title(), securityTimingLabel(kind_, value));
  static_cast<TileRow*>(row_)->setWorking(isApplying(), texts().feedbackSaving());
  if (holdsCurrentFailure())
    showErrorCard(texts().settingsChoiceSaveUnconfirmed(securityTimingLabel(kind_, *failedValue())),
                  [this] { retry(); });
  else
    hideErrorCard();
}

void SecurityTimingSettingTile::open() {
  // Refuses a second sheet, a choice during a write, and a tap that arrives while the page is
  // covered.
  if (sheetOpen_ || isApplying() || !routeIsCurrent()) return;
  engine::spawn(this, openTask(), QStringLiteral("settings.securityTiming"));
}

QCoro::Task<> SecurityTimingSettingTile::openTask() {
  sheetOpen_ = true;
  const engine::Guard guard(this);
  try {
    const int current = currentValue();
    // Shared between the sheet's entries and this task, so it stays valid for whichever lasts
    // longer. It remains empty when the sheet is closed without a choice.
    auto chosen = std::make_shared<std::optional<int>>();
    std::vector<VaultSheetAction> entries;
    for (int value : securityTimingValues(kind_)) {
      VaultSheetAction entry;
      entry.label = securityTimingLabel(kind_, value);
      entry.icon = value == current ? glyphs::checkCircle() : glyphs::emptyCircle();
      entry.selected = value == current;
      entry.onTap = [chosen, value] { *chosen = value; };
      entries.push_back(std::move(entry));
    }
    ActionSheetText text;
    text.title = title();
    switch (kind_) {
      case SecurityTimingKind::autoLock:
        text.message = texts().desktopAutoLockDesc();
        break;
      case SecurityTimingKind::verification:
        text.message = texts().passwordVerificationTimeDesc();
        break;
      case SecurityTimingKind::reveal:
        text.message = texts().passwordRevealTimeDesc();
        break;
    }
    // Kept in a named variable for the same reason as the report in writeValue(): no temporaries
    // inside the co_await expression.
    const auto sheet = showVaultActionSheet(this, entries, text);
    co_await sheet;
    // The guard comes first, since the tile may have been deleted while the sheet was open.
    if (guard && *chosen) {
      // The current value is written too: choosing it confirms it.
      co_await applyTask(**chosen, failureMessage(**chosen));
    }
  } catch (...) {
    // Cleared on failure as well, otherwise the row would never open its sheet again. The
    // exception then goes on to the spawned task's handling.
    if (guard) sheetOpen_ = false;
    throw;
  }
  if (guard) sheetOpen_ = false;
}

void SecurityTimingSettingTile::choose(int value) {
  // Writes a value directly, without the sheet and without asking whether the page is on top.
  if (isApplying()) return;
  engine::spawn(this, applyTask(value, failureMessage(value)), QStringLiteral("settings.securityTiming"));
}

void SecurityTimingSettingTile::retry() {
  // Checked again at the press: the setting may have changed, or a write may have begun, since the
  // card was drawn.
  if (isApplying() || !holdsCurrentFailure() || !routeIsCurrent()) return;
  // Copied out first, because writeValue() clears the stored failure as it starts.
  const int value = *failedValue();
  engine::spawn(this, applyTask(value, failureMessage(value)), QStringLiteral("settings.securityTiming"));
}

QCoro::Task<> SecurityTimingSettingTile::applyTask(int value, QString message) {
  const SecurityTimingKind kind = kind_;
  // Not a coroutine itself; it passes on the task of writeValue(). The setter call captures copies
  // and not the tile, so it does not depend on the tile's lifetime.
  return writeValue(value, std::move(message), [kind, value](SettingsController& c) {
    switch (kind) {
      case SecurityTimingKind::autoLock:
        return c.setAutoLockSeconds(value);
      case SecurityTimingKind::verification:
        return c.setPasswordVerificationSeconds(value);
      case SecurityTimingKind::reveal:
        return c.setPasswordRevealSeconds(value);
    }
    return engine::Future<void>();
  });
}

// ---- Switch tile ----------------------------------------------------------------------------------

SecuritySwitchSettingTile::SecuritySwitchSettingTile(SecuritySwitchKind kind, SettingsFailureFallback fallback,
                                                     QWidget* parent)
    : SecuritySettingTileBase<bool>(
          std::move(fallback), [kind](const SettingsController& c) { return switchRevision(c, kind); }, parent),
      kind_(kind) {
  const QString name = securitySwitchKindName(kind);
  setObjectName(QStringLiteral("security-switch-") + name);

  VaultGlyph glyph;
  switch (kind) {
    case SecuritySwitchKind::hiddenEntry:
      glyph = glyphs::eyeOff();
      break;
    case SecuritySwitchKind::restrictedWeb:
      glyph = glyphs::globe();
      break;
    case SecuritySwitchKind::geoIndex:
      glyph = glyphs::location();
      break;
    case SecuritySwitchKind::captureGeo:
      glyph = glyphs::camera();
      break;
  }
  auto* row =
      new TileRow([glyph](QPainter& p, const QRectF& r, const QColor& c) { glyph.paint(p, r, c); }, false, this);
  row->setObjectName(QStringLiteral("security-switch-row-") + name);
  switch_ = new ToggleSwitch(row);
  row->setTrailingWidget(switch_);
  switch_->setObjectName(QStringLiteral("security-switch-toggle-") + name);
  // The switch does not flip by itself on a click, so isChecked() is still the stored value and
  // its opposite is what the user asks for.
  connect(switch_, &QAbstractButton::clicked, this, [this] { apply(!switch_->isChecked()); });
  // A click anywhere on the row toggles as well.
  connect(row, &QAbstractButton::clicked, this, [this] {
    if (switch_->isEnabled()) apply(!switch_->isChecked());
  });
  addRow(row);

  // The hook is asked once, while the tile is built, so it has to be filled before then. An empty
  // hook or a null card leaves the tile without one, and then no location access is requested
  // either.
  if (kind == SecuritySwitchKind::captureGeo && securityHooks().tiles.captureLocationCard) {
    locationCard_ = securityHooks().tiles.captureLocationCard();
    if (locationCard_) {
      locationCard_->setParent(this);
      locationCard_->setObjectName(QStringLiteral("security-capture-location-status"));
      layout()->addWidget(locationCard_);
    }
  }

  addErrorCard(QStringLiteral("security-switch-error-") + name);
}

SecuritySwitchSettingTile::~SecuritySwitchSettingTile() = default;

bool SecuritySwitchSettingTile::currentValue() {
  SettingsController* c = controller();
  switch (kind_) {
    case SecuritySwitchKind::hiddenEntry:
      return c->showHiddenEntry();
    case SecuritySwitchKind::restrictedWeb:
      return c->restrictWebRendering();
    case SecuritySwitchKind::geoIndex:
      return c->geoIndexEnabled();
    case SecuritySwitchKind::captureGeo:
      // A choice never made counts as off.
      return c->captureGeo().value_or(false);
  }
  return false;
}

QString SecuritySwitchSettingTile::title() const {
  const AppLocalizations& t = texts();
  switch (kind_) {
    case SecuritySwitchKind::hiddenEntry:
      return t.showHiddenEntry();
    case SecuritySwitchKind::restrictedWeb:
      return t.restrictWebTitle();
    case SecuritySwitchKind::geoIndex:
      return t.geoIndexTitle();
    case SecuritySwitchKind::captureGeo:
      return t.captureGeoTitle();
  }
  return {};
}

QString SecuritySwitchSettingTile::failureMessage(bool value) const {
  const AppLocalizations& t = texts();
  // Joins the title and the wanted state, so the message says which way the switch was meant to
  // go.
  return t.settingsChoiceSaveUnconfirmed(title() + kDot + (value ? t.enable() : t.disable()));
}

void SecuritySwitchSettingTile::refresh() {
  const AppLocalizations& t = texts();
  const bool on = currentValue();
  QString subtitle;
  switch (kind_) {
    case SecuritySwitchKind::hiddenEntry:
      break;
    case SecuritySwitchKind::restrictedWeb:
      subtitle = on ? t.restrictWebOnSubtitle() : t.restrictWebOffSubtitle();
      break;
    case SecuritySwitchKind::geoIndex:
      subtitle = t.geoIndexSubtitle();
      break;
    case SecuritySwitchKind::captureGeo:
      subtitle = t.captureGeoSubtitle();
      break;
  }
  auto* row = static_cast<TileRow*>(row_);
  row->setTexts(title(), subtitle);
  row->setWorking(isApplying(), t.feedbackSaving());
  // Row and switch are disabled together, since a click on either one starts a write.
  row->setEnabled(!isApplying());
  // setChecked() does not emit clicked, so showing the stored value cannot start another write.
  switch_->setChecked(on);
  switch_->setEnabled(!isApplying());
  switch_->setAccessibleName(title());

  if (holdsCurrentFailure()) {
    // The retry keeps its own copy of the value and goes through apply(), which checks again for a
    // running write and a covered page.
    const bool value = *failedValue();
    showErrorCard(failureMessage(value), [this, value] { apply(value); });
  } else {
    hideErrorCard();
  }
}

void SecuritySwitchSettingTile::apply(bool value) {
  if (isApplying() || !routeIsCurrent()) return;
  engine::spawn(this, applyTask(value), QStringLiteral("settings.securitySwitch"));
}

QCoro::Task<> SecuritySwitchSettingTile::applyTask(bool value) {
  const SecuritySwitchKind kind = kind_;
  Confirmed confirmed;
  // For the other switches, and when capturing places is turned off, the callback stays empty and
  // writeValue() skips it.
  if (kind == SecuritySwitchKind::captureGeo && value) {
    // Location access is asked for once capturing places is confirmed on.
    confirmed = [this](SettingsController* settings, qint64 revision) {
      // The request is made only if it still makes sense after the wait: the page is on top, no
      // later change has moved the revision, and both capturing and the place index are on. Using
      // the tile here is sound because writeValue() calls this only while it exists.
      if (routeIsCurrent() && settings && revision == currentRevision() && settings->captureGeo().value_or(false) &&
          settings->geoIndexEnabled()) {
        const auto& request = securityHooks().tiles.requestLocationAccess;
        if (locationCard_ && request) request(locationCard_);
      }
    };
  }
  return writeValue(
      value, failureMessage(value),
      [kind, value](SettingsController& c) {
        switch (kind) {
          case SecuritySwitchKind::hiddenEntry:
            return c.setShowHiddenEntry(value);
          case SecuritySwitchKind::restrictedWeb:
            return c.setRestrictWebRendering(value);
          case SecuritySwitchKind::geoIndex:
            return c.setGeoIndexEnabled(value);
          case SecuritySwitchKind::captureGeo:
            return c.setCaptureGeo(value);
        }
        return engine::Future<void>();
      },
      std::move(confirmed));
}

}  // namespace orlimar
