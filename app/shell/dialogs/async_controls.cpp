/*
 * Implements an icon button and a choice field, each a QWidget that wraps a VaultActionButton
 * around a control painted here. Setters store a value and call refresh(), which pushes the whole
 * state down to the wrapper and the control. A tap travels the other way, through the function
 * given to setAction, into the coroutine run() or openMenu(). Both coroutines test their
 * conditions again on entry, and after waiting they touch members only if the widget still exists.
 */
#include "shell/dialogs/async_controls.h"

#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/kit/kit_paint.h"
#include "shell/feedback/menu_actions.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using kitpaint::withOpacity;

namespace {

// ---- Failure reporting -------------------------------------------------------------------------

// Reports through an owned VaultActionFeedback (failure bars).
class FeedbackReporter final : public ActionFailureReporter {
 public:
  explicit FeedbackReporter(std::shared_ptr<VaultActionFeedback> feedback) : feedback_(std::move(feedback)) {}
  void report(QWidget* context, const QString& message) override { feedback_->report(context, message); }
  void clear() override { feedback_->clear(); }

 private:
  std::shared_ptr<VaultActionFeedback> feedback_;
};

// ---- The icon button control ------------------------------------------------------------------------

class KitIconButton : public QAbstractButton {
 public:
  explicit KitIconButton(QWidget* parent = nullptr)
      : QAbstractButton(parent), spinner_(new CircularSpinner(24, 2, this)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint when the pointer enters or leaves, which the underMouse() branch of
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    spinner_->hide();
    // Lets clicks on the spinner reach the button beneath it.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Colours are looked up while painting, so a theme change needs no more than a repaint.
    themeSub_ = P::listen([this] { update(); });
  }

  void setGlyph(const VaultGlyph& icon) {
    icon_ = icon;
    update();
  }
  void setSpinning(bool spinning) {
    spinning_ = spinning;
    spinner_->setVisible(spinning);
    update();
  }
  // Replaces the spinner, since its size is fixed at construction here. The new one takes over the
  // current spinning state, so this may be called while an action runs.
  void setSpinnerSize(int size) {
    delete spinner_;
    spinner_ = new CircularSpinner(size, 2, this);
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->setVisible(spinning_);
    // Centres the new spinner although the button's size has not changed. The null event is fine
    // because this handler never reads it.
    resizeEvent(nullptr);
  }
  bool isSpinning() const { return spinning_; }

  QSize sizeHint() const override { return QSize(44, 44); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The first matching state wins: disabled, focused, pressed, hovered.
    QColor overlay = Qt::transparent;
    if (!isEnabled()) {
      overlay = Qt::transparent;
    } else if (hasFocus()) {
      overlay = withOpacity(P::accent(), 0.16);
    } else if (isDown()) {
      overlay = withOpacity(P::accent(), 0.12);
    } else if (underMouse()) {
      overlay = withOpacity(P::line(), 0.55);
    }
    if (overlay.alpha() > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(overlay);
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    // The spinner, a child widget, takes the place of the glyph.
    if (spinning_) return;
    const QColor color = isEnabled() ? P::text() : withOpacity(P::text(), 0.38);
    // Centres a 22 pixel glyph: at a width of 44 it starts at 11 and ends at 33.
    icon_.paint(p, QRectF((width() - 22) / 2.0, (height() - 22) / 2.0, 22, 22), color);
  }
  void resizeEvent(QResizeEvent*) override {
    const QSize s = spinner_->sizeHint();
    spinner_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
  }
  void keyPressEvent(QKeyEvent* event) override {
    // The Enter key of the number pad carries KeypadModifier, so that bit is masked out. With
    // another modifier, such as Ctrl, the key goes to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      // A held key clicks once; its repeats are accepted below without a further click.
      if (!event->isAutoRepeat()) click();
      event->accept();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  VaultGlyph icon_;
  bool spinning_ = false;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

// ---- The picker control -------------------------------------------------------------------------------

class PickerControl : public QAbstractButton {
 public:
  explicit PickerControl(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    chevron_ = new QWidget;
    chevron_->setFixedSize(18, 18);
    // The chevron is a plain QWidget whose painting is done in eventFilter, which spares a
    // subclass.
    chevron_->installEventFilter(this);
    progress_ = new VaultButtonProgress(chevron_, 16, this);
    themeSub_ = P::listen([this] { update(); });
  }

  // Takes the effective state separately from isEnabled(): the label and chevron colours and the
  // overlay follow effective_ alone.
  void setState(const QString& label, bool effectivelyEnabled, bool loading) {
    label_ = label;
    effective_ = effectivelyEnabled;
    loading_ = loading;
    progress_->setBusy(loading, AppLocalizations::current().loading());
    // sizeHint() depends on the label, so a layout has to ask again.
    updateGeometry();
    update();
    chevron_->update();
  }

  QSize sizeHint() const override {
    const QFontMetricsF fm(font14());
    const int text = static_cast<int>(std::ceil(fm.horizontalAdvance(label_)));
    // Padding 8, text, gap 6, chevron 18, padding 8: a label 50 wide gives 90. The height is the
    // taller of chevron and font plus 16, so a font height of 17 gives 34.
    return QSize(8 + text + 6 + 18 + 8, std::max(18, static_cast<int>(std::ceil(fm.height()))) + 16);
  }
  // Leaves 24 pixels for the text, 64 in all; paintEvent elides a longer label.
  QSize minimumSizeHint() const override { return QSize(8 + 24 + 6 + 18 + 8, sizeHint().height()); }

 protected:
  static QFont font14() { return baseFont(14); }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor overlay = Qt::transparent;
    if (effective_) {
      // Pressed is tested before focus here, so a press shows on a focused field too;
      // KitIconButton tests focus first.
      if (isDown())
        overlay = withOpacity(P::text(), 0.10);
      else if (hasFocus())
        overlay = withOpacity(P::accent(), 0.16);
      else if (underMouse())
        overlay = withOpacity(P::text(), 0.06);
    }
    if (overlay.alpha() > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(overlay);
      p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
    p.setFont(font14());
    p.setPen(effective_ ? P::text() : P::mist());
    // The rest of the width after the same paddings: 90 leaves 50. Under 40 the difference turns
    // negative and is held at 0.
    const QRect textRect(8, 0, std::max(0, width() - 8 - 6 - 18 - 8), height());
    const QString shown = QFontMetrics(font14()).elidedText(label_, Qt::ElideRight, textRect.width());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, shown);
  }
  // Uses the same right padding and chevron width as sizeHint() and the text rectangle; a change
  // to one must be made in all three.
  void resizeEvent(QResizeEvent*) override { progress_->setGeometry(width() - 8 - 18, (height() - 18) / 2, 18, 18); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == chevron_ && event->type() == QEvent::Paint) {
      QPainter p(chevron_);
      p.setRenderHint(QPainter::Antialiasing);
      glyphs::chevronDown().paint(p, QRectF(chevron_->rect()), effective_ ? P::mist() : withOpacity(P::mist(), 0.45));
      // Ends the paint event here, so the chevron's own paintEvent does not run; its other events
      // go on to the base class.
      return true;
    }
    return QAbstractButton::eventFilter(watched, event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (!event->isAutoRepeat()) click();
      event->accept();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  QString label_;
  bool effective_ = true;
  bool loading_ = false;
  QWidget* chevron_;
  VaultButtonProgress* progress_;
  engine::Subscription themeSub_;
};

}  // namespace

// The returned reporter shares ownership of the feedback, so the feedback lives at least as long
// as the reporter.
std::shared_ptr<ActionFailureReporter> actionFeedbackReporter(std::shared_ptr<VaultActionFeedback> feedback) {
  if (!feedback) feedback = std::make_shared<VaultActionFeedback>();
  return std::make_shared<FeedbackReporter>(std::move(feedback));
}

// ---- VaultAsyncIconButton ------------------------------------------------------------------------------------

VaultAsyncIconButton::VaultAsyncIconButton(const VaultGlyph& icon, const QString& tooltip,
                                           const QString& failureMessage, QWidget* parent)
    : QWidget(parent), tooltip_(tooltip), failureMessage_(failureMessage) {
  // The factory decides the type of the control: every static_cast to KitIconButton in this class
  // relies on it creating one.
  button_ = new VaultActionButton(
      tooltip,
      [icon](VaultActionButton* wrapper) {
        auto* control = new KitIconButton(wrapper);
        control->setGlyph(icon);
        return control;
      },
      this);
  button_->setTooltip(tooltip);
  setFocusProxy(button_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  refresh();
}

// Takes back the message of the last reporter used, so it does not outlast the button.
VaultAsyncIconButton::~VaultAsyncIconButton() {
  if (used_) used_->clear();
}

QAbstractButton* VaultAsyncIconButton::iconButton() const { return button_->control(); }

void VaultAsyncIconButton::setIcon(const VaultGlyph& icon) {
  static_cast<KitIconButton*>(iconButton())->setGlyph(icon);
}

void VaultAsyncIconButton::setTooltip(const QString& tooltip) {
  tooltip_ = tooltip;
  refresh();
}

// Without a value the tooltip serves as the label; an empty string is a value and is passed on as
// it is.
void VaultAsyncIconButton::setSemanticsLabel(const std::optional<QString>& label) {
  semanticsLabel_ = label;
  refresh();
}

void VaultAsyncIconButton::setAction(Action action) {
  action_ = std::move(action);
  refresh();
}

// busy_ belongs to the owner and working_ to run(). They are kept apart so that the end of an
// action does not clear a busy state set from outside, or the reverse.
void VaultAsyncIconButton::setBusy(bool busy) {
  busy_ = busy;
  refresh();
}

void VaultAsyncIconButton::setLongPressAction(std::function<void()> action) {
  button_->setLongPressAction(std::move(action));
}

void VaultAsyncIconButton::setSpinnerSize(int size) { static_cast<KitIconButton*>(iconButton())->setSpinnerSize(size); }

void VaultAsyncIconButton::setInnerObjectName(const QString& name) { iconButton()->setObjectName(name); }

void VaultAsyncIconButton::refresh() {
  button_->setLabel(semanticsLabel_.value_or(tooltip_));
  button_->setTooltip(tooltip_);
  button_->setBusy(busy_ || working_);
  if (action_) {
    // The function may be called after the widget is gone; the QPointer is then null and the call
    // ends with a ready future.
    const QPointer<VaultAsyncIconButton> self(this);
    button_->setAction([self]() -> engine::Future<void> {
      if (!self) return engine::makeReadyFuture();
      return engine::toFuture(self->run());
    });
  } else {
    button_->setAction({});
  }
  static_cast<KitIconButton*>(iconButton())->setSpinning(busy_ || working_);
}

// Passes through fixed steps: refuse or start, clear the old message, show the spinner, await the
// action, report, restore the idle state. Calls made while busy_ or working_ is set return at
// once.
QCoro::Task<> VaultAsyncIconButton::run() {
  if (busy_ || working_ || !action_ || !vaultSourceIsCurrent(this)) co_return;
  const engine::Guard guard(this);
  // A copy, because setAction may replace action_ during the wait, and the running function could
  // still need what it captured.
  const Action action = action_;
  // There is no try block on this path, so a failure of the action leaves run() and reaches
  // whoever awaits it. working_ is not touched.
  if (direct_) {
    engine::Future<void> direct = action(this);
    co_await direct;
    co_return;
  }
  std::shared_ptr<ActionFailureReporter> feedback = feedback_ ? feedback_ : used_ ? used_ : actionFeedbackReporter();
  // Remembered so that the next run can reuse it and the destructor can clear it.
  used_ = feedback;
  feedback->clear();
  working_ = true;
  refresh();
  bool failed = false;
  try {
    // The call itself is inside the try block, so an action that throws before it returns a future
    // is handled like one whose future fails.
    engine::Future<void> running = action(this);
    co_await running;
  } catch (...) {
    failed = true;
  }
  // The button may have been destroyed during the wait; no member may be used before this check.
  if (!guard) co_return;
  // The failure is reported here and goes no further.
  if (failed && vaultSourceIsCurrent(this)) feedback->report(this, failureMessage_);
  working_ = false;
  refresh();
}

QSize VaultAsyncIconButton::sizeHint() const { return button_->sizeHint(); }
QSize VaultAsyncIconButton::minimumSizeHint() const { return button_->minimumSizeHint(); }
void VaultAsyncIconButton::resizeEvent(QResizeEvent*) { button_->setGeometry(rect()); }

// ---- VaultPickerFieldBase ---------------------------------------------------------------------------------------

VaultPickerFieldBase::VaultPickerFieldBase(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VaultPickerField"));
  // refresh() is not called in this constructor because it needs itemCount() and the other pure
  // virtual methods. The derived constructor calls it once its items are in place.
  button_ = new VaultActionButton(
      QString(), [](VaultActionButton* wrapper) { return new PickerControl(wrapper); }, this);
  setFocusProxy(button_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  themeSub_ = P::listen([this] { update(); });
}

VaultPickerFieldBase::~VaultPickerFieldBase() = default;

QString VaultPickerFieldBase::label() const {
  const int n = itemCount();
  if (n == 0) return QString();
  const int index = valueIndex();
  return itemLabel(index >= 0 ? index : 0);
}

// Shared test for the painted state, for opening the menu and, through mayChoose(), for accepting
// a choice.
bool VaultPickerFieldBase::isEffectivelyEnabled() const { return enabled_ && !loading_ && itemCount() > 0; }

void VaultPickerFieldBase::setLoading(bool loading) {
  loading_ = loading;
  refresh();
}

void VaultPickerFieldBase::setFieldEnabled(bool enabled) {
  enabled_ = enabled;
  refresh();
}

// Asked again when an entry is tapped, since the field can be disabled or start loading while its
// menu is open.
bool VaultPickerFieldBase::mayChoose() const { return isEffectivelyEnabled() && canShowActionMenu(this); }

void VaultPickerFieldBase::refresh() {
  const QString shown = label();
  button_->setLabel(shown);
  // The tooltip repeats the label; it is not announced a second time.
  button_->control()->setToolTip(shown);
  button_->setBusy(loading_);
  // Loading does not remove the action; openMenu() itself returns while loading_ is set.
  if (enabled_ && itemCount() > 0) {
    const QPointer<VaultPickerFieldBase> self(this);
    button_->setAction([self]() -> engine::Future<void> {
      if (!self) return engine::makeReadyFuture();
      return engine::toFuture(self->openMenu());
    });
  } else {
    button_->setAction({});
  }
  button_->control()->setToolTip(shown);
  // Valid because the constructor's factory creates a PickerControl.
  static_cast<PickerControl*>(button_->control())->setState(shown, isEffectivelyEnabled(), loading_);
  updateGeometry();
}

QCoro::Task<> VaultPickerFieldBase::openMenu() {
  // open_ keeps a second tap from opening another menu over the first.
  if (open_ || !isEffectivelyEnabled() || !canShowActionMenu(this)) co_return;
  const engine::Guard guard(this);
  open_ = true;
  // One entry per item of a copy of the items: a choice list with the check
  // mark on the current value.
  std::vector<VaultSheetAction> entries;
  // The index of the first match, so with duplicate values a single entry gets the check mark; -1
  // marks none.
  const int selected = valueIndex();
  for (int i = 0; i < itemCount(); ++i) {
    VaultSheetAction entry;
    if (i == selected) entry.icon = glyphs::check();
    entry.label = itemLabel(i);
    entry.selected = i == selected;
    // The entry holds a copy of its value, not its index. If the items change from A, B to B, C
    // while the menu is open, tapping A does nothing and tapping B still means B.
    entry.onTap = chooser(i);
    entries.push_back(std::move(entry));
  }
  // The exception is kept until open_ has been reset. Thrown straight on, it would leave the field
  // marked as open, and each later tap would be refused.
  std::exception_ptr failure;
  try {
    engine::Future<void> menu = showFrostedMenuFor(this, entries);
    co_await menu;
  } catch (...) {
    failure = std::current_exception();
  }
  // Skipped when the field is gone; failure is a local of the coroutine and can still be rethrown.
  if (guard) open_ = false;
  if (failure) std::rethrow_exception(failure);
}

QSize VaultPickerFieldBase::sizeHint() const { return button_->sizeHint(); }
QSize VaultPickerFieldBase::minimumSizeHint() const { return button_->minimumSizeHint(); }
void VaultPickerFieldBase::resizeEvent(QResizeEvent*) { button_->setGeometry(rect()); }

}  // namespace orlimar
