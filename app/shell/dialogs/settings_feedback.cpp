/*
 * Runs settings writes for UI controls, shows their failures, and draws the rows those controls
 * use. A press reaches apply(), which passes the guards in mayApply() and spawns run(); run()
 * starts the write, waits for it, and hands a failure to report(), which picks the inline card or
 * the page's fallback. Two numbers keep late results out: the control's attempt counter and the
 * setting's revision, both captured when the write starts. Everything visible goes through
 * refresh(), which looks up the controller again, updates the control and then sets or hides the
 * card. The list row computes its geometry in one measuring function shared by sizing, child
 * placement and painting.
 */
#include "shell/dialogs/settings_feedback.h"

#include "l10n/texts.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/reveal_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <stdexcept>

namespace orlimar {

namespace {

constexpr int kPaddingH = kit::kListPaddingH;
constexpr int kIconBox = 24;
constexpr int kTextLeft = kPaddingH + kIconBox + 16;  // the security tiles' text column
constexpr int kSwitchW = 46;
constexpr int kSwitchH = 28;
constexpr int kMinRowHeight = 52;

}  // namespace

// An empty label leaves the title alone in the message, without the separator; the picker tile
// relies on this for a value that matches none of its options.
QString settingsChoiceFailure(const QString& title, const QString& label) {
  return texts().settingsChoiceSaveUnconfirmed(label.isEmpty() ? title : title + QStringLiteral(" · ") + label);
}

// ---- SettingsFailureFeedback ----------------------------------------------------------------------

SettingsFailureFeedback::SettingsFailureFeedback(engine::Route* route, SettingsFailureFallback fallback,
                                                 SettingsInlineFailure when)
    : route_(route), hadRoute_(route != nullptr), fallback_(std::move(fallback)), when_(when) {}

// The route is looked up once, here, so the reporter must be built while the control still exists
// and sits in its page.
SettingsFailureFeedback::SettingsFailureFeedback(const QWidget* control, SettingsFailureFallback fallback,
                                                 SettingsInlineFailure when)
    : SettingsFailureFeedback(control ? engine::Route::of(control) : nullptr, std::move(fallback), when) {}

QCoro::Task<> SettingsFailureFeedback::report(QString message, std::function<void()> showInline,
                                              std::function<bool()> stillRelevant,
                                              std::function<bool()> mounted) const {
  // Copies: the reporter may be gone by the time the route has left.
  const QPointer<engine::Route> route = route_;
  // Tells a route that has been destroyed from one that never existed, since the QPointer is null
  // in both cases. Without a route from the start, the failure may still show inline.
  const bool hadRoute = hadRoute_;
  const SettingsFailureFallback fallback = fallback_;
  const bool onTopOnly = when_ == SettingsInlineFailure::whilePageOnTop;
  try {
    // Only a route that is already leaving is waited for. An active route goes straight on, and a
    // disposed one has nothing left to wait for.
    if (route && !route->isActive() && route->state() != engine::RouteState::Disposed) {
      const auto completed = route->completed();
      co_await completed;
    }
  } catch (...) {
    // A route that went without completing has left all the same.
  }
  // Asked after the wait, not before, so a write queued while the page was leaving also retires
  // this report.
  if (stillRelevant && !stillRelevant()) co_return;
  // Example: an active route covered by another one counts as present with whilePageOpen, but as
  // gone with whilePageOnTop. A route destroyed during the wait counts as gone in both modes.
  const bool routeGone = hadRoute && (!route || !route->isActive() || (onTopOnly && !route->isCurrent()));
  if ((mounted && !mounted()) || routeGone) {
    if (fallback) fallback(message);
    co_return;
  }
  if (showInline) showInline();
}

// ---- SettingsFeedbackRow --------------------------------------------------------------------------

SettingsFeedbackRow::SettingsFeedbackRow(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The card's margins belong to this box and not to the outer column, so hiding the box removes
  // the gaps together with the card.
  cardBox_ = new QWidget(this);
  auto* box = new QVBoxLayout(cardBox_);
  box->setContentsMargins(16, 0, 16, 12);
  card_ = new VaultFeedbackCard({}, cardBox_);
  card_->setObjectName(QStringLiteral("settingsFailureCard"));
  box->addWidget(card_);
  cardBox_->hide();
  column->addWidget(cardBox_);
  reveal_ = new VaultRevealFeedback(this, {.identity = QString(), .active = false, .measureAgainstViewport = true});
}

SettingsFeedbackRow::~SettingsFeedbackRow() = default;

// The first row wins and later calls are ignored. Index 0 puts it above the card box, which the
// constructor has already added; the cast holds because the constructor installs a QVBoxLayout.
void SettingsFeedbackRow::setRow(QWidget* row) {
  if (row_) return;
  row_ = row;
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, row);
}

// The card's fields are set on every call with a message, because retry and busy can change while
// the text stays the same. The reveal is updated only when the text differs, so a refresh with an
// unchanged failure does not scroll the page again.
void SettingsFeedbackRow::setFailure(const QString& message, std::function<void()> retry, bool busy) {
  if (!message.isEmpty()) {
    VaultFeedbackCard::Fields f;
    f.message = message;
    f.actionLabel = texts().retry();
    f.onAction = std::move(retry);
    f.busy = busy;
    f.tone = VaultFeedbackTone::error;
    card_->setFields(f);
  }
  cardBox_->setVisible(!message.isEmpty());
  if (message != message_) {
    message_ = message;
    reveal_->update({.identity = message, .active = !message.isEmpty(), .measureAgainstViewport = true});
  }
}

// ---- SettingsChoiceFeedbackBase -------------------------------------------------------------------

SettingsChoiceFeedbackBase::SettingsChoiceFeedbackBase(RevisionOf revision, SettingsFailureFallback fallback,
                                                       QWidget* parent)
    : SettingsFeedbackRow(parent), revision_(std::move(revision)), fallback_(std::move(fallback)) {}

// Disconnects before the base destructors run, so a change signal during teardown cannot reach
// refresh() and its virtual calls on a partly destroyed object.
SettingsChoiceFeedbackBase::~SettingsChoiceFeedbackBase() { QObject::disconnect(changed_); }

// Looks the scope up on each call, so moving the control under another scope is noticed at the
// next use. A changed result is adopted as a side effect, which can reset the saving and failure
// state; read those fields after this call.
SettingsController* SettingsChoiceFeedbackBase::controller() {
  SettingsController* found = nullptr;
  try {
    found = &SettingsScope::of(this);
  } catch (const std::logic_error&) {
    found = nullptr;
  }
  if (found != controller_) adopt(found);
  return found;
}

void SettingsChoiceFeedbackBase::adopt(SettingsController* controller) {
  // A new configuration: outstanding writes no longer touch this state.
  const bool hadOne = !controller_.isNull() || changed_;
  QObject::disconnect(changed_);
  controller_ = controller;
  if (controller) changed_ = connect(controller, &SettingsController::changed, this, [this] { refresh(); });
  if (hadOne) {
    // Raising the counter makes a run() still waiting fail its attempt check, so its result can
    // neither clear the saving flag of a newer write nor put up a card for the old controller.
    ++attempt_;
    saving_ = false;
    hasFailure_ = false;
  }
}

bool SettingsChoiceFeedbackBase::showsFailure() {
  // Fetched first, because adopting a new controller clears hasFailure_. Example: a failure held
  // for revision 5 shows while the setting is at 5 and disappears once another write moves it to
  // 6.
  SettingsController* c = controller();
  return hasFailure_ && c && c == failureController_ && failureRevision_ && *failureRevision_ == revision_(*c);
}

void SettingsChoiceFeedbackBase::showEvent(QShowEvent* event) {
  SettingsFeedbackRow::showEvent(event);
  refresh();
}

void SettingsChoiceFeedbackBase::changeEvent(QEvent* event) {
  SettingsFeedbackRow::changeEvent(event);
  // A new parent can mean a different scope, or none.
  if (event->type() == QEvent::ParentChange) refresh();
}

void SettingsChoiceFeedbackBase::refresh() {
  controller();
  updateControl();
  if (showsFailure()) {
    // The retry closure keeps its own copy of what the card was showing. A press that arrives
    // after the controller or the revision has moved on does nothing, so it cannot overwrite a
    // newer choice with the old failed value.
    const QPointer<SettingsController> shown = failureController_;
    const qint64 revision = *failureRevision_;
    setFailure(
        failedMessage(),
        [this, shown, revision] {
          SettingsController* c = controller();
          if (c && c == shown && revision_(*c) == revision) retryFailed();
        },
        saving_);
  } else {
    setFailure({});
  }
}

bool SettingsChoiceFeedbackBase::mayApply(const std::function<bool()>& canApply) {
  if (saving_ || !controller()) return false;
  if (!sourceAcceptsInput(this)) return false;
  // A canApply callback replaces the privacy lock test and does not add to it; the lock is
  // consulted only when the setting supplies none.
  if (canApply ? !canApply() : appPrivacyLocked().value()) return false;
  return true;
}

QCoro::Task<> SettingsChoiceFeedbackBase::reportFailure(const SettingsFailureFeedback& feedback, const QString& message,
                                                        QPointer<SettingsChoiceFeedbackBase> self,
                                                        QPointer<SettingsController> captured, qint64 revision,
                                                        quint64 attempt, RevisionOf revisionOf,
                                                        std::function<void()> recordFailure) {
  // This function is not a coroutine: it passes the message on by value and returns the report's
  // task. The callbacks hold guarded pointers and copies, since the control or the controller may
  // be destroyed before they are called.
  return feedback.report(
      message,
      [self, captured, revision, recordFailure] {
        if (!self) return;
        self->hasFailure_ = true;
        self->failureRevision_ = revision;
        self->failureController_ = captured;
        recordFailure();
        self->refresh();
      },
      [self, captured, revision, attempt, revisionOf] {
        // A control that is gone started no later attempt and keeps its
        // controller; only a later write of the setting retires the report.
        if (!captured) return false;
        // While the control lives, the attempt must still be its latest and the controller
        // unchanged. Once it is gone, only the revision decides, which lets the fallback still
        // receive the failure.
        if (self && (self->attempt_ != attempt || self->controller_ != captured)) return false;
        return revisionOf(*captured) == revision;
      },
      [self] { return !self.isNull(); });
}

QCoro::Task<> SettingsChoiceFeedbackBase::run(bool retry, QString message,
                                              std::function<engine::Future<void>(SettingsController&)> write,
                                              std::function<void()> recordFailure) {
  SettingsController* c = controller();
  if (!c) co_return;
  const QPointer<SettingsController> captured(c);
  // Built before the first wait, while the control is known to exist, so that its route can be
  // found.
  const SettingsFailureFeedback feedback(this, fallback_);
  const quint64 attempt = ++attempt_;
  saving_ = true;
  // A retry keeps the old failure so that its card stays up in the busy state; a fresh choice
  // drops the card at once.
  if (!retry) hasFailure_ = false;
  // Past the first wait the control may be gone: only self and copies.
  const QPointer<SettingsChoiceFeedbackBase> self(this);
  const RevisionOf revisionOf = revision_;
  engine::Future<void> written = write(*c);
  // Read after the write has started, so the number covers a change made by starting it. Read
  // earlier, the control's own write could look like a later one and its failure would be dropped.
  const qint64 revision = revision_(*c);
  // Moves the held failure to the retry's revision; otherwise showsFailure() would see a mismatch
  // and hide the card while the retry runs.
  if (retry) failureRevision_ = revision;
  refresh();
  bool failed = false;
  try {
    co_await written;
  } catch (...) {
    failed = true;
  }
  if (!failed) {
    // After a successful retry this clears the failure it was started from, unless a later attempt
    // has taken over.
    if (self && self->attempt_ == attempt) self->hasFailure_ = false;
  } else {
    // A statement of its own: temporaries inside a co_await expression are
    // not safe with this compiler.
    QCoro::Task<> reporting =
        reportFailure(feedback, message, self, captured, revision, attempt, revisionOf, recordFailure);
    co_await reporting;
  }
  // Only the latest attempt ends the saving state. Saving lasts through the report as well, so no
  // new change is accepted while a failure waits for its page to leave; the refresh then takes the
  // card out of its busy state.
  if (self && self->attempt_ == attempt) {
    self->saving_ = false;
    self->refresh();
  }
}

// ---- SettingsListRow ------------------------------------------------------------------------------

struct SettingsListRow::Layout {
  int height = kMinRowHeight;
  int textWidth = 0;
  int titleHeight = 0;
  int subtitleHeight = 0;
  bool trailingBelow = false;  // the trailing widget wraps under the title
  QSize trailing;
};

SettingsListRow::SettingsListRow(Fields fields, QWidget* parent) : QAbstractButton(parent), fields_(std::move(fields)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  setText(fields_.title);
  setAccessibleName(fields_.title);
  setAccessibleDescription(fields_.subtitle);
  auto* spinner = new CircularSpinner(18, 2.2, this);
  spinner->hide();
  spinner_ = spinner;
  // A row with a chevron starts as a button; others stay passive until setActivatable(true).
  setActivatable(fields_.chevron);
  themeSub_ = P::listen([this] { update(); });
}

SettingsListRow::~SettingsListRow() = default;

void SettingsListRow::setTitle(const QString& title) {
  if (title == fields_.title) return;
  fields_.title = title;
  setText(title);
  setAccessibleName(title);
  updateGeometry();
  update();
}

void SettingsListRow::setSubtitle(const QString& subtitle) {
  if (subtitle == fields_.subtitle) return;
  fields_.subtitle = subtitle;
  setAccessibleDescription(subtitle);
  updateGeometry();
  update();
}

void SettingsListRow::setTrailing(QWidget* trailing) {
  trailing_ = trailing;
  trailing->setParent(this);
  // Giving a widget a new parent hides it, so it has to be shown again. The pointer must not be
  // null.
  trailing->show();
  updateGeometry();
  place();
}

void SettingsListRow::setSwitch(std::optional<bool> on) {
  if (on == switch_) return;
  switch_ = on;
  // Must come before setChecked(), which has no effect on a button that is not checkable.
  setCheckable(on.has_value());
  if (on) setChecked(*on);
  updateGeometry();
  update();
}

void SettingsListRow::setWorking(bool working, const QString& label) {
  working_ = working;
  spinner_->setVisible(working);
  spinner_->setToolTip(working ? label : QString());
  spinner_->setAccessibleName(working ? label : QString());
  place();
  update();
}

void SettingsListRow::setActivatable(bool on) {
  activatable_ = on;
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

QRectF settingsRowIconRect(int width, double centreY, bool rtl) {
  QRectF r(kPaddingH, centreY - kIconBox / 2.0, kIconBox, kIconBox);
  // Mirrors the box about the row's centre: in a row 360 wide, a box from 16 to 40 moves to 320 to
  // 344.
  if (rtl) r.moveLeft(width - r.right());
  return r;
}

QRectF settingsRowChevronRect(int width, double centreY, bool rtl) {
  QRectF r(width - kPaddingH - 20, centreY - 10, 20, 20);
  if (rtl) r.moveLeft(width - r.right());
  return r;
}

int settingsRowTextLeft() { return kTextLeft; }

int settingsRowChevronRoom() { return kPaddingH + 20 + 12; }

QFont settingsRowTitleFont() { return baseFont(kit::kListTitleSize, kit::kListTitleWeight); }

QFont settingsRowSubtitleFont() { return baseFont(12); }

SettingsListRow::Layout SettingsListRow::measure(int width) const {
  Layout l;
  int right = kPaddingH;
  if (fields_.chevron) right = settingsRowChevronRoom();
  if (switch_) right += kSwitchW + 12;
  if (trailing_) l.trailing = trailing_->sizeHint();
  // The width left for text before the trailing widget takes its share. The floor of 60 keeps the
  // text column usable, and wrapping defined, in a very narrow row.
  const int full = std::max(60, width - kTextLeft - right);
  const QFontMetrics titleMetrics(settingsRowTitleFont());
  if (trailing_) {
    const int natural = titleMetrics.horizontalAdvance(fields_.title);
    // Decided by the title's width on one line. Example: with 200 available, a title of 120 and a
    // widget of 80 need 120 + 12 + 80 = 212, so the widget goes below. The subtitle plays no part
    // in the choice.
    l.trailingBelow = !fields_.trailingBeside && natural + 12 + l.trailing.width() > full;
    if (!l.trailingBelow) right += l.trailing.width() + 12;
  }
  l.textWidth = std::max(60, width - kTextLeft - right);
  l.titleHeight = titleMetrics.boundingRect(QRect(0, 0, l.textWidth, 10000), Qt::TextWordWrap, fields_.title).height();
  if (!fields_.subtitle.isEmpty()) {
    const QFontMetrics sub(baseFont(12));
    // The 2 is the gap between title and subtitle, counted here so that callers can simply add the
    // two heights.
    l.subtitleHeight =
        2 + sub.boundingRect(QRect(0, 0, l.textWidth, 10000), Qt::TextWordWrap, fields_.subtitle).height();
  }
  int content = l.titleHeight + l.subtitleHeight;
  // A widget below adds its height and a gap of 8, while one beside the text only raises the row
  // if it is taller than the text.
  if (trailing_ && l.trailingBelow) content += 8 + l.trailing.height();
  if (trailing_ && !l.trailingBelow) content = std::max(content, l.trailing.height());
  // Adds 12 above and 12 below. Content of 40 gives a height of 64; content of 20 would give 44
  // and is raised to 52.
  l.height = std::max(kMinRowHeight, content + 24);
  return l;
}

int SettingsListRow::heightForWidth(int width) const { return measure(width).height; }

QSize SettingsListRow::sizeHint() const { return {360, heightForWidth(360)}; }

QSize SettingsListRow::minimumSizeHint() const { return {120, kMinRowHeight}; }

void SettingsListRow::place() {
  const int d = spinner_->sizeHint().width();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const int spinnerX = kPaddingH + (kIconBox - d) / 2;
  spinner_->move(rtl ? width() - spinnerX - d : spinnerX, (height() - d) / 2);
  if (!trailing_) return;
  const Layout l = measure(width());
  QRect r;
  if (l.trailingBelow) {
    // Centres title, subtitle and widget as one block. paintEvent() computes the same top for the
    // text, so a change to the gaps must be made in both places and in measure().
    const int top = (height() - (l.titleHeight + l.subtitleHeight + 8 + l.trailing.height())) / 2;
    r = QRect(kTextLeft, top + l.titleHeight + l.subtitleHeight + 8, std::min(l.trailing.width(), l.textWidth),
              l.trailing.height());
  } else {
    // The offsets must match those in measure() and paintEvent(): 32 is the chevron's 20 plus a
    // gap of 12, and the switch takes its width plus 12.
    int right = kPaddingH;
    if (fields_.chevron) right += 32;
    if (switch_) right += kSwitchW + 12;
    r = QRect(width() - right - l.trailing.width(), (height() - l.trailing.height()) / 2, l.trailing.width(),
              l.trailing.height());
  }
  // QRect::right() is the last pixel inside the rectangle, hence the extra 1 that the QRectF
  // versions do not need.
  if (rtl) r.moveLeft(width() - r.right() - 1);
  trailing_->setGeometry(r);
}

void SettingsListRow::resizeEvent(QResizeEvent*) { place(); }

bool SettingsListRow::event(QEvent* event) {
  // The trailing widget changed its size (a picker field shows a new label).
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QAbstractButton::event(event);
}

// For a passive row this answers false, so the base class ignores the mouse press and the event
// can go on to the parent.
bool SettingsListRow::hitButton(const QPoint& pos) const { return activatable_ && rect().contains(pos); }

void SettingsListRow::keyPressEvent(QKeyEvent* event) {
  // Ignoring auto-repeat makes a held Enter activate the row once. Other keys, Space among them,
  // are left to the base class.
  if (activatable_ && !event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void SettingsListRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const auto mirror = [&](QRectF r) {
    if (rtl) r.moveLeft(width() - r.right());
    return r;
  };
  if (activatable_ && isEnabled() && (underMouse() || hasFocus())) {
    QColor hover = P::text();
    hover.setAlphaF(hasFocus() ? 0.08 : 0.05);
    p.fillRect(rect(), hover);
  }
  const Layout l = measure(width());
  const double h = height();
  if (!working_ && !fields_.icon.isNull()) {
    // The warning colour wins when both flags are set. The icon is skipped while working because
    // the spinner occupies the same box.
    const QColor color = fields_.warningIcon ? P::danger() : fields_.accentIcon ? P::brass() : P::mist();
    fields_.icon.paint(p, settingsRowIconRect(width(), h / 2, rtl), color);
  }
  const int below = trailing_ && l.trailingBelow ? 8 + l.trailing.height() : 0;
  const double top = (h - l.titleHeight - l.subtitleHeight - below) / 2.0;
  const int align = Qt::TextWordWrap | (rtl ? Qt::AlignRight : Qt::AlignLeft);
  p.setFont(settingsRowTitleFont());
  p.setPen(P::text());
  p.drawText(mirror(QRectF(kTextLeft, top, l.textWidth, l.titleHeight)), align, fields_.title);
  if (!fields_.subtitle.isEmpty()) {
    p.setFont(baseFont(12));
    p.setPen(P::mist());
    p.drawText(mirror(QRectF(kTextLeft, top + l.titleHeight + 2, l.textWidth, l.subtitleHeight)), align,
               fields_.subtitle);
  }
  // Kept in left-to-right coordinates; the switch is mirrored when its track is built, and the
  // chevron's helper mirrors by itself.
  double right = width() - kPaddingH;
  if (fields_.chevron) {
    glyphs::rowChevron().paint(p, settingsRowChevronRect(width(), h / 2, rtl), P::mist());
    right -= 32;
  }
  if (switch_) {
    const QRectF track = mirror(QRectF(right - kSwitchW, h / 2 - kSwitchH / 2.0, kSwitchW, kSwitchH));
    const bool on = *switch_;
    QColor fill = on ? P::brass() : P::line();
    QPainterPath path;
    path.addRoundedRect(track, kSwitchH / 2.0, kSwitchH / 2.0);
    p.fillPath(path, fill);
    if (!on) {
      p.setPen(QPen(P::mist(), 1.5));
      // Inset by half the 1.5 pen width, so the outline stays inside the track.
      p.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), kSwitchH / 2.0 - 0.75, kSwitchH / 2.0 - 0.75);
    }
    // On sits at the trailing end: right in a left-to-right layout, left in a right-to-left one.
    // Off takes the other end.
    const bool thumbRight = on != rtl;
    const QPointF centre(thumbRight ? track.right() - kSwitchH / 2.0 : track.left() + kSwitchH / 2.0, h / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? P::onFill(P::brass()) : P::mist());
    p.drawEllipse(centre, on ? 10.0 : 7.0, on ? 10.0 : 7.0);
  }
}

// ---- Picker and toggle tiles ------------------------------------------------------------------------

SettingsPickerRow::SettingsPickerRow(const VaultGlyph& icon, const QString& title, VaultPickerFieldBase* field,
                                     QWidget* parent)
    : SettingsListRow({.icon = icon, .title = title}, parent), field_(field) {
  setTrailing(field);
}

// The failure text names the value that was being written, not the current one. With canApply
// empty, the privacy lock guards the toggle.
SettingsToggleTile::SettingsToggleTile(SettingsToggleFields fields, QWidget* parent)
    : SettingsChoiceFeedback<bool>({.value = fields.value,
                                    .revision = fields.revision,
                                    .save = fields.save,
                                    .failureMessage =
                                        [title = fields.title](const bool& on) {
                                          return settingsChoiceFailure(title,
                                                                       on ? texts().enable() : texts().disable());
                                        },
                                    .canApply = {},
                                    .onFailureAfterClose = fields.onFailureAfterClose},
                                   parent) {
  const VaultGlyph icon = fields.icon;
  const QString title = fields.title;
  const QString subtitle = fields.subtitle;
  // The button calls this builder to make the row. Until then isOn() answers false, whereas
  // updateControl() needs row_ to be set already.
  button_ = new VaultActionButton(title, [this, icon, title, subtitle](VaultActionButton*) {
    row_ = new SettingsListRow({.icon = icon, .title = title, .subtitle = subtitle});
    row_->setActivatable(true);
    row_->setSwitch(false);
    return row_;
  });
  button_->setAction([this] {
    toggle();
    // The button's own action ends at once; its busy state comes from updateControl() through
    // isSaving() and lasts as long as the real write.
    return engine::makeReadyFuture();
  });
  setRow(button_);
}

bool SettingsToggleTile::isOn() const { return row_ && row_->switchState().value_or(false); }

// The target is computed from the controller's value at the moment of the press. A second press
// while saving is refused by mayApply(), so it does not queue the reverse write.
void SettingsToggleTile::toggle() { apply(!value()); }

// The switch follows the controller's value and not the press, so after a failure it shows
// whatever the controller then holds.
void SettingsToggleTile::updateControl() {
  const bool on = value();
  row_->setSwitch(on);
  row_->setWorking(isSaving(), texts().feedbackSaving());
  button_->setBusy(isSaving());
  button_->setActive(on);
}

}  // namespace orlimar
