/*
 * Shows accent colour swatches, saves the chosen colour through AccentSetting, and offers a dialog
 * for a custom colour by area, hue slider or hex digits. A preset click or a dialog commit starts
 * a coroutine that begins the write, notes the accent revision right after, and awaits the result;
 * a failure counts only while that revision is still the latest. Picker and dialog keep their
 * state in fields and push it to their children in refresh(), so a state change needs a refresh()
 * after it. Code after an await works on local copies until a guard shows that the widget still
 * lives.
 */
#include "shell/kit/accent_picker.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "l10n/locale_scope.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QConicalGradient>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Re-reads texts when the interface language changes.
void onLanguageChange(QObject* receiver, std::function<void()> refresh) {
  // Without a locale scope nothing is connected. The receiver is the connection's context object,
  // so Qt drops the connection when it is destroyed and refresh may capture it.
  if (LocaleScope* scope = LocaleScope::instance()) {
    QObject::connect(scope, &LocaleScope::changed, receiver, std::move(refresh));
  }
}

QColor withAlpha(QColor color, double opacity) {
  // Scales the alpha the colour already has instead of replacing it: a colour at 0.5 with opacity
  // 0.12 ends at 0.06.
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette pal = widget->palette();
  // Labels draw with WindowText and text inputs with Text, so setting both roles serves either
  // kind of widget.
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  widget->setPalette(pal);
}

bool isCancelKey(const QKeyEvent& event) {
  // Masks out flags such as the keypad one, so they do not stop Escape from matching. Escape must
  // come without modifiers, the period with Control alone.
  const auto mods = event.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  if (event.key() == Qt::Key_Escape && mods == Qt::NoModifier) return true;
  return event.key() == Qt::Key_Period && mods == Qt::ControlModifier;
}

// Return is the main key and Enter the one on the keypad. Space is left out because
// QAbstractButton handles it itself, clicking on release.
bool isActivationKey(const QKeyEvent& event) { return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter; }

// The sweep of the custom swatch and the hue track: red, yellow, green, cyan,
// blue, magenta and back to red.
const std::array<QColor, 7>& rainbow() {
  // The first and last colours are equal so the sweep closes without a seam. Callers place stop i
  // at i / 6, which puts each colour 60 degrees after the one before.
  static const std::array<QColor, 7> colors = {
      QColor::fromRgba(0xFFFF0000), QColor::fromRgba(0xFFFFFF00), QColor::fromRgba(0xFF00FF00),
      QColor::fromRgba(0xFF00FFFF), QColor::fromRgba(0xFF0000FF), QColor::fromRgba(0xFFFF00FF),
      QColor::fromRgba(0xFFFF0000),
  };
  return colors;
}

// Whether focus arrived from the keyboard, so the focus highlight shows.
bool isKeyboardFocusReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// The state layer of a control: pressed, focused (from the keyboard) or
// hovered.
void paintStateLayer(QPainter& painter, const QAbstractButton& button, const QPainterPath& shape, bool keyboardFocus) {
  // The first match wins: pressed, then keyboard focus, then hover. With no match the colour stays
  // invalid and nothing is painted; a disabled button gets no layer.
  QColor layer;
  if (!button.isEnabled()) return;
  if (button.isDown()) {
    layer = withAlpha(P::accent(), kit::kIconButtonPressedOverlay);
  } else if (button.hasFocus() && keyboardFocus) {
    layer = withAlpha(P::accent(), kit::kIconButtonFocusedOverlay);
  } else if (button.underMouse()) {
    layer = withAlpha(P::line(), kit::kIconButtonHoveredOverlay);
  }
  if (layer.isValid()) painter.fillPath(shape, layer);
}

// A text or filled button of the kit; a busy filled button shows a spinner
// in place of its label and keeps its size. Enter and Return activate it
// once however long they are held.
class KitButton : public QAbstractButton {
 public:
  enum class Kind { text, filled };

  KitButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    spinner_ = new CircularSpinner(16, 2, this);
    spinner_->hide();
    themeSub_ = P::listen([this] { update(); });
  }

  // Changes only the look. A busy button still emits clicked, so its owner has to turn the click
  // away, as commitTask() does through isInteractive(). The early return matters because refresh()
  // calls this on each run.
  void setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    spinner_->setVisible(busy);
    update();
  }
  bool isBusy() const { return busy_; }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    // Text width rounded up plus 20 pixels on both sides, with a floor per kind. A text 30.2 wide
    // gives 31 + 40 = 71, which a text button keeps and a filled one raises to 88. busy_ plays no
    // part, so the size holds while the spinner shows.
    const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2 * 20;
    return QSize(std::max(width, kind_ == Kind::filled ? 88 : 64), kit::kMinTapSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
    QPainterPath shape;
    shape.addRoundedRect(box, kit::kFilledButtonRadius, kit::kFilledButtonRadius);
    QColor fg;
    if (kind_ == Kind::filled) {
      const bool enabled = isEnabled();
      painter.fillPath(shape, enabled ? P::accent() : P::slate2());
      fg = enabled ? P::onBrass() : withAlpha(P::mist(), 0.5);
    } else {
      fg = isEnabled() ? P::brass() : withAlpha(P::mist(), 0.5);
    }
    paintStateLayer(painter, *this, shape, keyboardFocus_);
    // The spinner takes its colour and place on each paint, so it follows theme, enabled state and
    // size. This must stay ahead of the busy return, which skips only the label.
    spinner_->setColor(fg);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    if (busy_) return;
    QFont f = baseFont(14, kit::kFilledButtonLabelWeight);
    painter.setFont(f);
    painter.setPen(fg);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (isActivationKey(*event)) {
      // Repeats of a held key are accepted without a click, so they do not travel on to a parent's
      // key handler either.
      if (!event->isAutoRepeat() && isEnabled()) click();
      event->accept();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

  void focusInEvent(QFocusEvent* event) override {
    keyboardFocus_ = isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
  }

 private:
  Kind kind_;
  bool busy_ = false;
  bool keyboardFocus_ = false;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

// The inline failure: the message in the error tone, with an optional action.
class FailureCard : public QWidget {
 public:
  explicit FailureCard(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 6, 8);
    layout->setSpacing(8);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("AccentFailureText"));
    label_->setWordWrap(true);
    label_->setFont(baseFont(13, 500));
    layout->addWidget(label_, 1);
    action_ = new KitButton(KitButton::Kind::text, this);
    action_->setObjectName(QStringLiteral("AccentFailureRetry"));
    // Hidden unless the owner shows it. The picker does so for its retry; the custom dialog leaves
    // it hidden and lets its primary button offer the retry.
    action_->hide();
    layout->addWidget(action_, 0, Qt::AlignVCenter);
    themeSub_ = P::listen([this] { restyle(); });
    restyle();
  }

  QLabel* label() const { return label_; }
  QAbstractButton* action() const { return action_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset keeps the one-pixel outline wholly inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(shape, withAlpha(P::danger(), 0.12));
    painter.setPen(QPen(withAlpha(P::danger(), 0.35), 1));
    painter.drawPath(shape);
  }

 private:
  void restyle() {
    setTextColor(label_, P::danger());
    update();
  }

  QLabel* label_;
  KitButton* action_;
  engine::Subscription themeSub_;
};

}  // namespace

// ---- Colours -------------------------------------------------------------------------

QString accentHex(quint32 argb) {
  // Drops the alpha byte and pads to six digits: 0xFF00A0B1 gives 00A0B1. The upper-casing is
  // needed because arg() writes hex digits in lower case.
  return QStringLiteral("%1").arg(argb & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

QString accentColorLabel(const AppLocalizations& t, quint32 argb) {
  return t.accentColor() + QStringLiteral(" · #") + accentHex(argb);
}

// The largest channel picks the 120-degree sector and the other two give the offset in it. For
// 255, 128, 0 red is largest and (g - b) / delta is 0.502, so the hue is about 30.1 with
// saturation 1 and value 1. Greys have no delta and get hue 0 and saturation 0; black also skips
// the division by max. A caller that needs the earlier hue of a grey must keep it itself.
HsvColor HsvColor::fromColor(const QColor& color) {
  const double r = color.red() / 255.0;
  const double g = color.green() / 255.0;
  const double b = color.blue() / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double delta = max - min;
  double hue = 0;
  if (max != 0 && delta != 0) {
    if (max == r) {
      hue = 60.0 * std::fmod((g - b) / delta, 6.0);
    } else if (max == g) {
      hue = 60.0 * ((b - r) / delta + 2.0);
    } else {
      hue = 60.0 * ((r - g) / delta + 4.0);
    }
    // Red as the largest channel with more blue than green gives a negative angle: 255, 0, 128
    // yields about -30.1, which becomes 329.9.
    if (hue < 0) hue += 360.0;
  }
  return HsvColor{hue, max == 0 ? 0.0 : delta / max, max, color.alpha() / 255.0};
}

// Chroma is the spread between the largest and smallest channel, secondary the middle channel's
// share, and match the amount added to all three to reach the value. Hue 30 at full saturation and
// value gives chroma 1, secondary 0.5 and match 0, so 255, 128, 0. Hue 360 lands in the last
// branch with secondary 0 and gives the same red as hue 0. Out-of-range components are clamped
// first.
QColor HsvColor::toColor() const {
  const double h = std::clamp(hue, 0.0, 360.0);
  const double chroma = std::clamp(saturation, 0.0, 1.0) * std::clamp(value, 0.0, 1.0);
  const double hPrime = h / 60.0;
  const double secondary = chroma * (1.0 - std::abs(std::fmod(hPrime, 2.0) - 1.0));
  const double match = std::clamp(value, 0.0, 1.0) - chroma;
  double r = 0;
  double g = 0;
  double b = 0;
  if (h < 60) {
    r = chroma, g = secondary;
  } else if (h < 120) {
    r = secondary, g = chroma;
  } else if (h < 180) {
    g = chroma, b = secondary;
  } else if (h < 240) {
    g = secondary, b = chroma;
  } else if (h < 300) {
    r = secondary, b = chroma;
  } else {
    r = chroma, b = secondary;
  }
  auto ch = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255); };
  return QColor(ch(r + match), ch(g + match), ch(b + match), ch(std::clamp(alpha, 0.0, 1.0)));
}

// ---- Swatch ---------------------------------------------------------------------------------

AccentSwatch::AccentSwatch(const QString& label, const QColor& color, bool custom, QWidget* parent)
    : QAbstractButton(parent), color_(color), custom_(custom) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setFixedSize(44, 44);
  spinner_ = new CircularSpinner(18, 2, this);
  // (44 - 18) / 2 = 13 centres the spinner in the fixed square.
  spinner_->move(13, 13);
  spinner_->hide();
  setLabel(label);
  themeSub_ = P::listen([this] { update(); });
}

// paintEvent() draws no text, so the label reaches the user through the tooltip and the accessible
// name.
void AccentSwatch::setLabel(const QString& label) {
  label_ = label;
  setText(label);
  setToolTip(label);
  setAccessibleName(label);
}

void AccentSwatch::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void AccentSwatch::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  spinner_->setVisible(busy);
  update();
}

// QAbstractButton asks this for mouse presses, so only the round target of radius 22 reacts. The
// point (2, 2) lies about 28 from the centre and misses, though it is inside the square.
bool AccentSwatch::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  return std::hypot(d.x(), d.y()) <= 22.0;
}

void AccentSwatch::focusInEvent(QFocusEvent* event) {
  keyboardFocus_ = isKeyboardFocusReason(event->reason());
  QAbstractButton::focusInEvent(event);
}

void AccentSwatch::keyPressEvent(QKeyEvent* event) {
  if (isActivationKey(*event)) {
    if (!event->isAutoRepeat() && isEnabled()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void AccentSwatch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF center = QRectF(rect()).center();

  QPainterPath target;
  target.addEllipse(center, 22, 22);
  paintStateLayer(painter, *this, target, keyboardFocus_);

  const bool selected = isChecked();
  const double border = selected ? 2.5 : 1.0;
  const double radius = 18.0;
  if (custom_) {
    QConicalGradient sweep(center, 0);
    // Clockwise from three o'clock: the conical gradient turns the other way.
    const auto& colors = rainbow();
    // Yellow, at index 1, gets position 1 - 1/6, or 300 degrees counter-clockwise, which is 60
    // degrees clockwise.
    for (std::size_t i = 0; i < colors.size(); ++i) {
      sweep.setColorAt(1.0 - double(i) / double(colors.size() - 1), colors[i]);
    }
    painter.setBrush(sweep);
  } else {
    painter.setBrush(color_);
  }
  painter.setPen(QPen(selected ? P::text() : P::line(), border));
  // The pen straddles the path, so half its width comes off the radius. The outer edge stays at 18
  // for both the thin and the selected border.
  painter.drawEllipse(center, radius - border / 2.0, radius - border / 2.0);

  // On the custom swatch color_ is the stored accent while the fill is the rainbow, so a mark
  // chosen to contrast with color_ would not suit what lies under it.
  const QColor mark = custom_ ? QColor(Qt::white) : P::onFill(color_);
  spinner_->setColor(P::onFill(color_));
  if (!busy_ && selected) glyphs::checkBold().paint(painter, QRectF(center.x() - 9, center.y() - 9, 18, 18), mark);
}

// ---- Picker -------------------------------------------------------------------------------------

namespace {
// Has to equal the fixed size set in the AccentSwatch constructor, because setGeometry() cannot
// resize a widget beyond its fixed size and the rows are computed from this number.
constexpr int kSwatch = 44;
constexpr int kSpacing = 2;
constexpr int kRunSpacing = 6;
constexpr int kPadLeft = 16;
constexpr int kPadTop = 4;
constexpr int kPadRight = 16;
constexpr int kPadBottom = 8;
constexpr int kCardGap = 4;
}  // namespace

VaultAccentPicker::VaultAccentPicker(AccentSetting& settings, FailureCallback onFailure, Hooks hooks, QWidget* parent)
    : QWidget(parent), settings_(&settings), onFailure_(std::move(onFailure)), hooks_(std::move(hooks)) {
  // openCustom() calls this hook without testing it, so it must be set from here on.
  if (!hooks_.presentDialog) hooks_.presentDialog = presentCustomAccentDialog;
  setObjectName(QStringLiteral("VaultAccentPicker"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The swatches wrap, so the height depends on the width; this flag makes a parent layout ask
  // heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  // The order is relied on later: refresh() pairs swatches_[i] with kPresetAccents[i] and takes
  // the last entry as the custom swatch.
  for (std::size_t i = 0; i < kPresetAccents.size(); ++i) {
    const quint32 value = kPresetAccents[i];
    auto* swatch = new AccentSwatch(QString(), QColor::fromRgba(value), false, this);
    swatch->setObjectName(QStringLiteral("AccentSwatch%1").arg(i));
    connect(swatch, &QAbstractButton::clicked, this, [this, value] { apply(value); });
    swatches_.push_back(swatch);
  }
  auto* custom = new AccentSwatch(QString(), QColor::fromRgba(settings_->accentColor()), true, this);
  custom->setObjectName(QStringLiteral("AccentSwatchCustom"));
  connect(custom, &QAbstractButton::clicked, this, [this] { openCustom(); });
  swatches_.push_back(custom);

  auto* card = new FailureCard(this);
  card->setObjectName(QStringLiteral("AccentFailureCard"));
  failureCard_ = card;
  failureLabel_ = card->label();
  retryButton_ = card->action();
  retryButton_->show();
  connect(retryButton_, &QAbstractButton::clicked, this, [this] {
    // Only while the recorded failure is still the latest accent write.
    if (failedValue_ && failedRevision_ == settings_->accentRevision()) apply(*failedValue_);
  });
  failureCard_->hide();

  settingsSub_ = settings_->listen([this] { refresh(); });
  themeSub_ = P::listen([this] { update(); });
  onLanguageChange(this, [this] { refresh(); });
  // The swatches were created without labels or selection; this fills them in and does the first
  // layout, so it has to follow the creation of the failure card and the swatches.
  refresh();
}

VaultAccentPicker::~VaultAccentPicker() = default;

// An unset hook counts as permission. Both ways of changing the colour, applyTask() and
// openCustom(), ask this first.
bool VaultAccentPicker::interactive() const {
  return !pending_ && !dialogOpen_ && (!hooks_.interactive || hooks_.interactive());
}

QString VaultAccentPicker::failureText(quint32 value) const {
  const AppLocalizations& t = texts();
  return t.settingsChoiceSaveUnconfirmed(accentColorLabel(t, value));
}

// Asks isHidden() and not isVisible(), because the latter is also false while a parent window is
// not shown.
QString VaultAccentPicker::shownFailure() const { return failureCard_->isHidden() ? QString() : failureLabel_->text(); }

void VaultAccentPicker::apply(quint32 value) { engine::spawn(this, applyTask(value), QStringLiteral("accent.apply")); }

QCoro::Task<> VaultAccentPicker::applyTask(quint32 value) {
  // The swatch being saved stays enabled for its look, so clicks on it do arrive and are dropped
  // here.
  if (!interactive()) co_return;
  AccentSetting* settings = settings_;
  if (value == settings->accentColor()) co_return;
  // The message and the callback are taken before the await, since the picker and its members may
  // be gone afterwards. The settings object is used after the await too, so it must outlive the
  // task.
  const QString failure = failureText(value);
  const FailureCallback onFailure = onFailure_;

  pending_ = value;
  failedValue_.reset();
  // Shows the busy swatch and takes the old failure away before the write starts.
  refresh();

  const engine::Guard guard(this);
  // Read twice on purpose. If setAccentColor() throws at once, this first reading stands;
  // otherwise the second one includes any revision change made by starting this write, so a later
  // difference means that a newer write took place.
  qint64 noted = settings->accentRevision();
  bool failed = false;
  try {
    const engine::Future<void> write = settings->setAccentColor(value);
    noted = settings->accentRevision();
    co_await write;
  } catch (...) {
    failed = true;
  }
  // A failure noted at revision 5 is dropped if the revision is now 6, because a newer choice has
  // replaced it. Otherwise the living picker shows it, and a destroyed one passes the text to the
  // page's callback.
  if (failed && settings->accentRevision() == noted) {
    if (guard) {
      failedValue_ = value;
      failedRevision_ = noted;
    } else if (onFailure) {
      onFailure(failure);
    }
  }
  // Below this line members are touched again. pending_ must be cleared after success and failure
  // alike, or interactive() would refuse every later choice.
  if (!guard) co_return;
  pending_.reset();
  refresh();
}

void VaultAccentPicker::openCustom() {
  if (!interactive()) return;
  AccentSetting* settings = settings_;
  // The closures below get copies and a QPointer but no plain this, because the dialog may still
  // run after the picker is destroyed.
  const quint32 stored = settings->accentColor();
  const QPointer<VaultAccentPicker> self(this);
  const FailureCallback onFailure = onFailure_;
  const std::function<bool()> interactiveHook = hooks_.interactive;

  // A failure the dialog could not show: under the swatches while the picker
  // lives, else through the page's callback; dropped once superseded.
  CustomAccentDialog::FailureCallback dialogFailure = [self, settings, onFailure](const QString& message, quint32 value,
                                                                                  qint64 revision) {
    if (settings->accentRevision() != revision) return;
    if (self) {
      self->failedValue_ = value;
      self->failedRevision_ = revision;
      self->refresh();
    } else if (onFailure) {
      onFailure(message);
    }
  };
  // The route exists only once the presenter makes it, so the ownership test is a parameter here
  // and everything else is captured now.
  DialogBuilder build = [stored, settings, dialogFailure, interactiveHook](std::function<bool()> ownsSource) {
    return new CustomAccentDialog(stored, *settings, std::move(ownsSource), dialogFailure, interactiveHook);
  };

  // Set before presenting, so a second click during the opening is refused by interactive().
  dialogOpen_ = true;
  refresh();
  engine::Future<void> closed;
  try {
    closed = hooks_.presentDialog(this, std::move(build));
  } catch (...) {
    // A throwing presenter is turned into a failed future, so both outcomes reach the same then()
    // call, which holds the only reset of dialogOpen_.
    closed = engine::makeFailedFuture<void>(std::current_exception());
  }
  closed.then(this, [this] {
    dialogOpen_ = false;
    refresh();
  });
}

void VaultAccentPicker::refresh() {
  const quint32 stored = settings_->accentColor();
  const bool isPreset = std::find(kPresetAccents.begin(), kPresetAccents.end(), stored) != kPresetAccents.end();
  const AppLocalizations& t = texts();
  for (std::size_t i = 0; i < kPresetAccents.size(); ++i) {
    AccentSwatch* swatch = swatches_[i];
    const quint32 value = kPresetAccents[i];
    swatch->setLabel(accentColorLabel(t, value));
    swatch->setSelected(stored == value);
    // An empty pending_ compares unequal to any value, so without a write no swatch is busy.
    swatch->setBusy(pending_ == value);
    // A busy swatch keeps its look; taps are ignored while a write is pending.
    swatch->setEnabled(!pending_ || pending_ == value);
  }
  AccentSwatch* custom = swatches_.back();
  custom->setLabel(t.accentCustom());
  custom->setColor(QColor::fromRgba(stored));
  // Selected for any stored colour outside the presets, so the custom swatch and a preset are not
  // marked together.
  custom->setSelected(!isPreset);
  custom->setEnabled(!pending_);

  // Checked anew on each refresh: once another accent write moves the revision, the card goes away
  // although failedValue_ is still set.
  const bool showFailure = failedValue_ && failedRevision_ == settings_->accentRevision();
  if (showFailure) {
    failureLabel_->setText(failureText(*failedValue_));
    retryButton_->setText(t.retry());
  }
  // Equal means the card is in the wrong state, since hidden should be the opposite of
  // showFailure. Only then is the parent layout told that the height changed.
  if (failureCard_->isHidden() == showFailure) {
    failureCard_->setVisible(showFailure);
    updateGeometry();
  }
  layoutSwatches(width(), true);
  update();
}

// Measures and places with the same arithmetic, so heightForWidth() and the real layout cannot
// disagree. At width 220, 188 are available: swatches start at 0, 46, 92 and 138, and a fifth at
// 184 would end at 228, so it wraps to y 50. Two rows then need 4 + 50 + 44 + 8 = 106. The test
// for x > 0 and the minimum of one swatch keep narrow widths at one per row.
int VaultAccentPicker::layoutSwatches(int width, bool place) const {
  const int available = std::max(kSwatch, width - kPadLeft - kPadRight);
  int x = 0;
  int y = 0;
  for (AccentSwatch* swatch : swatches_) {
    if (x > 0 && x + kSwatch > available) {
      x = 0;
      y += kSwatch + kRunSpacing;
    }
    if (place) swatch->setGeometry(kPadLeft + x, kPadTop + y, kSwatch, kSwatch);
    x += kSwatch + kSpacing;
  }
  int height = kPadTop + y + kSwatch + kPadBottom;
  if (!failureCard_->isHidden()) {
    const int cardWidth = std::max(0, width - kPadLeft - kPadRight);
    const int cardHeight =
        failureCard_->hasHeightForWidth() ? failureCard_->heightForWidth(cardWidth) : failureCard_->sizeHint().height();
    // The card takes the place of the bottom padding. With a height of 106 the swatches end at 98
    // and the card starts at 106 + 4 - 8 = 102; the sum below leaves the 8 pixels under the card
    // again.
    if (place) failureCard_->setGeometry(kPadLeft, height + kCardGap - kPadBottom, cardWidth, cardHeight);
    height += kCardGap + cardHeight;
  }
  return height;
}

int VaultAccentPicker::heightForWidth(int width) const { return layoutSwatches(width, false); }

QSize VaultAccentPicker::sizeHint() const {
  // The width of a single row; the last swatch has no gap after it, so one spacing comes off.
  const int width = kPadLeft + kPadRight + int(swatches_.size()) * (kSwatch + kSpacing) - kSpacing;
  return QSize(width, heightForWidth(width));
}

void VaultAccentPicker::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSwatches(width(), true);
}

// ---- Custom dialog: parts --------------------------------------------------------------------------

namespace accent_detail {

// Saturation left to right, value top to bottom, over the pure hue.
class SaturationValueArea : public QWidget {
 public:
  // Only reports the wish. The marker moves when the dialog accepts the pick and calls setHsv(),
  // so a refused pick leaves it where it was.
  std::function<void(double saturation, double value)> onPick;

  explicit SaturationValueArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccentSaturationValue"));
    setFixedHeight(144);
    setCursor(Qt::CrossCursor);
  }

  void setHsv(const HsvColor& hsv) {
    hsv_ = hsv;
    update();
  }

  // The marker's top-left corner.
  QPointF markerPos() const {
    // Centres the 18-pixel marker on the colour but keeps it inside the area. At width 320,
    // saturation 0.5 gives 151, while saturation 1 gives 311 and is held at 302.
    const double x = std::clamp(hsv_.saturation * width() - 9.0, 0.0, double(std::max(0, width() - 18)));
    const double y = std::clamp((1.0 - hsv_.value) * height() - 9.0, 0.0, double(std::max(0, height() - 18)));
    return QPointF(x, y);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 12, 12);
    painter.setClipPath(clip);
    // Three layers make the colour: the pure hue, white fading out to the right for saturation,
    // then black growing downwards for value. The order matters, as black has to darken the white
    // too.
    painter.fillRect(rect(), HsvColor{hsv_.hue, 1, 1, 1}.toColor());
    QLinearGradient toWhite(0, 0, width(), 0);
    toWhite.setColorAt(0, Qt::white);
    toWhite.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillRect(rect(), toWhite);
    QLinearGradient toBlack(0, 0, 0, height());
    toBlack.setColorAt(0, QColor(0, 0, 0, 0));
    toBlack.setColorAt(1, Qt::black);
    painter.fillRect(rect(), toBlack);

    painter.setClipping(false);
    const QPointF center = markerPos() + QPointF(9, 9);
    // A soft shadow (black at 0.38, blur 3) under the marker.
    for (int i = 3; i >= 1; --i) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0, 0, 0, int(0.38 * 255 / 3)));
      painter.drawEllipse(center, 9.0 + i * 0.8, 9.0 + i * 0.8);
    }
    painter.setBrush(hsv_.toColor());
    painter.setPen(QPen(Qt::white, 2.5));
    painter.drawEllipse(center, 9.0 - 1.25, 9.0 - 1.25);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    pick(event->position());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (event->buttons() & Qt::LeftButton) pick(event->position());
  }

 private:
  void pick(const QPointF& pos) {
    // The size test prevents a division by zero. A drag can leave the widget, so the results are
    // clamped: any point left of the area gives saturation 0, any below it value 0.
    if (!isEnabled() || width() <= 0 || height() <= 0) return;
    const double s = std::clamp(pos.x() / width(), 0.0, 1.0);
    const double v = std::clamp(1.0 - pos.y() / height(), 0.0, 1.0);
    if (onPick) onPick(s, v);
  }

  HsvColor hsv_;
};

// The hue slider: 0 … 360 over a rainbow track; the thumb shows the hue.
class HueSlider : public QWidget {
 public:
  // As with the area, value_ is not changed by input itself; the dialog answers through
  // setValue().
  std::function<void(double hue)> onChange;

  explicit HueSlider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccentHueSlider"));
    setFixedHeight(32);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

  double value() const { return value_; }
  void setValue(double hue) {
    hue = std::clamp(hue, 0.0, 360.0);
    // refresh() calls this on every change of the dialog, so an unchanged hue must not repaint or
    // be announced to assistive tools again.
    if (hue == value_) return;
    value_ = hue;
    update();
    QAccessibleValueChangeEvent event(this, value_);
    QAccessible::updateAccessibility(&event);
  }
  // The announced value: whole degrees followed by "°".
  QString valueText() const { return QStringLiteral("%1°").arg(std::lround(value_)); }

  // At width 320 the span is 296, so hue 180 puts the thumb at 12 + 148 = 160. pick() does the
  // reverse.
  double thumbX() const { return kInset + (width() - 2 * kInset) * value_ / 360.0; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient mask(0, 0, width(), 0);
    const auto& colors = rainbow();
    for (std::size_t i = 0; i < colors.size(); ++i) mask.setColorAt(double(i) / (colors.size() - 1), colors[i]);
    const double cy = height() / 2.0;
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mask);
    painter.drawRoundedRect(QRectF(kInset - 3, cy - 3, width() - 2 * kInset + 6, 6), 3, 3);
    const QPointF thumb(thumbX(), cy);
    if (hasFocus()) {
      painter.setBrush(withAlpha(P::text(), 0.16));
      painter.drawEllipse(thumb, 16, 16);
    }
    // The gradient is in widget coordinates, so the same brush gives the thumb the track's colour
    // at its own position.
    painter.setBrush(mask);
    painter.setPen(QPen(withAlpha(QColor(Qt::black), 0.25), 1));
    painter.drawEllipse(thumb, 10, 10);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pick(event->position().x());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (event->buttons() & Qt::LeftButton) pick(event->position().x());
  }

  void keyPressEvent(QKeyEvent* event) override {
    double step = 0;
    switch (event->key()) {
      case Qt::Key_Left:
      case Qt::Key_Down:
        step = -1;
        break;
      case Qt::Key_Right:
      case Qt::Key_Up:
        step = 1;
        break;
      case Qt::Key_PageDown:
        step = -10;
        break;
      case Qt::Key_PageUp:
        step = 10;
        break;
      case Qt::Key_Home:
        // Home and End use a step as large as the range and leave it to the clamp below to land on
        // 0 or 360.
        step = -360;
        break;
      case Qt::Key_End:
        step = 360;
        break;
      default:
        // The base class ignores the key, so Escape goes on to the dialog's key handler.
        QWidget::keyPressEvent(event);
        return;
    }
    if (layoutDirection() == Qt::RightToLeft && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
      step = -step;
    }
    emitChange(std::clamp(value_ + step, 0.0, 360.0));
    event->accept();
  }

 private:
  static constexpr double kInset = 12;

  void pick(double x) {
    const double span = width() - 2 * kInset;
    if (span <= 0) return;
    emitChange(std::clamp((x - kInset) / span, 0.0, 1.0) * 360.0);
  }
  void emitChange(double hue) {
    if (!isEnabled()) return;
    if (onChange) onChange(hue);
  }

  double value_ = 0;
};

class HueSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit HueSliderAccessible(HueSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The result travels as a void pointer, so the cast has to select the value-interface base
    // explicitly; its address can differ from the object's.
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return slider()->valueText();
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 360.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 1.0; }

 private:
  HueSlider* slider() const { return static_cast<HueSlider*>(widget()); }
};

// HueSlider declares no Q_OBJECT, so its class name is that of QWidget and the key cannot identify
// it; the dynamic cast does. Returning null lets Qt go on to other factories.
QAccessibleInterface* hueSliderAccessible(const QString&, QObject* object) {
  if (auto* slider = dynamic_cast<HueSlider*>(object)) return new HueSliderAccessible(slider);
  return nullptr;
}

// Keeps 0-9, a-f and A-F, at most six of them.
class HexValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Filters the text instead of refusing it, and moves the cursor to match. The input #1G2f with
  // the cursor at 3 becomes 12f with the cursor at 1, since only the 1 was kept before it.
  State validate(QString& input, int& pos) const override {
    QString kept;
    int keptBeforeCursor = 0;
    for (int i = 0; i < input.size(); ++i) {
      const QChar c = input.at(i);
      const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                       (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                       (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
      if (!hex || kept.size() >= 6) continue;
      kept += c;
      if (i < pos) ++keptBeforeCursor;
    }
    input = kept;
    pos = keptBeforeCursor;
    // Acceptable even for too few digits, because QLineEdit holds back returnPressed otherwise.
    // The length is judged in hexEdited(), and commitTask() checks its verdict.
    return Acceptable;
  }
};

class HexLineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  bool isComposing() const { return composing_; }

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override {
    // Nonempty preedit text means an input method is still composing; commitTask() then refuses,
    // so a Return meant for the composition does not save.
    composing_ = !event->preeditString().isEmpty();
    QLineEdit::inputMethodEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    // Cleared on leaving the field, or a composition cut short would go on blocking the commit.
    composing_ = false;
    QLineEdit::focusOutEvent(event);
  }

 private:
  bool composing_ = false;
};

// The filled hex field: label "HEX", prefix "#", hint "RRGGBB", and the
// error text below while the digits are not valid.
class HexField : public QWidget {
 public:
  explicit HexField(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccentHexField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    box_ = new QWidget(this);
    auto* inner = new QVBoxLayout(box_);
    inner->setContentsMargins(kit::kInputPaddingH, 6, kit::kInputPaddingH, 6);
    inner->setSpacing(0);
    caption_ = new QLabel(QStringLiteral("HEX"), box_);
    caption_->setFont(baseFont(12, 500));
    inner->addWidget(caption_);
    auto* row = new QHBoxLayout();
    row->setSpacing(2);
    prefix_ = new QLabel(QStringLiteral("#"), box_);
    prefix_->setFont(monoFont(15));
    row->addWidget(prefix_);
    edit_ = new HexLineEdit(box_);
    edit_->setObjectName(QStringLiteral("AccentHexInput"));
    edit_->setFrame(false);
    edit_->setMaxLength(6);
    edit_->setPlaceholderText(QStringLiteral("RRGGBB"));
    edit_->setValidator(new HexValidator(edit_));
    edit_->setFont(monoFont(15));
    edit_->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setAccessibleName(QStringLiteral("HEX"));
    row->addWidget(edit_, 1);
    inner->addLayout(row);
    // box_ is a plain QWidget, so its background and border are painted from the event filter. The
    // edit is watched for focus changes, which recolour the caption and the border.
    box_->installEventFilter(this);
    edit_->installEventFilter(this);
    column->addWidget(box_);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("AccentHexError"));
    error_->setWordWrap(true);
    error_->setFont(baseFont(kit::kInputErrorSize, kit::kInputErrorWeight));
    error_->hide();
    column->addWidget(error_);

    themeSub_ = P::listen([this] { restyle(); });
    restyle();
  }

  HexLineEdit* edit() const { return edit_; }
  bool isComposing() const { return edit_->isComposing(); }

  // An empty string hides the label. The box is repainted because its border colour depends on
  // whether the label is hidden.
  void setError(const QString& error) {
    error_->setText(error);
    error_->setVisible(!error.isEmpty());
    box_->update();
  }
  QString error() const { return error_->isHidden() ? QString() : error_->text(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && event->type() == QEvent::Paint) {
      QPainter painter(box_);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      const QRectF r = QRectF(box_->rect()).adjusted(0.75, 0.75, -0.75, -0.75);
      shape.addRoundedRect(r, kit::kInputRadius, kit::kInputRadius);
      painter.fillPath(shape, P::slate2());
      const bool focused = edit_->hasFocus();
      const bool failed = !error_->isHidden();
      if (focused || failed) {
        // An error outranks focus, so a focused field with wrong digits keeps the danger colour.
        painter.setPen(QPen(failed ? P::danger() : P::brass(), kit::kInputFocusedBorder));
        painter.drawPath(shape);
      }
      // Ends the paint event here; the children get paint events of their own and still appear on
      // top.
      return true;
    }
    // Qt moves the focus before it sends these events, so hasFocus() in restyle() already has the
    // new answer. The event itself is passed on.
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) restyle();
    return QWidget::eventFilter(watched, event);
  }

 private:
  void restyle() {
    setTextColor(caption_, edit_->hasFocus() ? P::brass() : P::mist());
    setTextColor(prefix_, P::mist());
    QPalette pal = edit_->palette();
    // Lets the fill painted on box_ show through the edit.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, P::text());
    pal.setColor(QPalette::PlaceholderText, P::mist());
    pal.setColor(QPalette::Highlight, P::selection());
    pal.setColor(QPalette::HighlightedText, P::text());
    edit_->setPalette(pal);
    setTextColor(error_, P::danger());
    box_->update();
  }

  QWidget* box_;
  QLabel* caption_;
  QLabel* prefix_;
  HexLineEdit* edit_;
  QLabel* error_;
  engine::Subscription themeSub_;
};

}  // namespace accent_detail

namespace {

// A circle of the current colour with a hairline border.
class ColorDot : public QWidget {
 public:
  explicit ColorDot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccentPreview"));
    setFixedSize(34, 34);
  }
  void setColor(const QColor& color) {
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color_);
    painter.setPen(QPen(P::line(), 1));
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  QColor color_;
};

constexpr int kDialogContentWidth = 320;
constexpr int kDialogPadding = 24;

}  // namespace

// ---- Custom dialog ---------------------------------------------------------------------------------

CustomAccentDialog::CustomAccentDialog(quint32 initial, AccentSetting& settings, std::function<bool()> ownsSource,
                                       FailureCallback onFailure, std::function<bool()> interactive, QWidget* parent)
    : QWidget(parent),
      settings_(&settings),
      ownsSource_(std::move(ownsSource)),
      onFailure_(std::move(onFailure)),
      interactive_(std::move(interactive)),
      hsv_(HsvColor::fromColor(QColor::fromRgba(initial))) {
  // A static initialiser runs once, so the factory is installed a single time however many dialogs
  // are opened.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(accent_detail::hueSliderAccessible);
    return true;
  }();
  (void)accessibleInstalled;

  setObjectName(QStringLiteral("CustomAccentDialog"));
  setFocusPolicy(Qt::StrongFocus);
  // paintEvent() fills only the rounded shape; the corners outside it must stay see-through.
  setAttribute(Qt::WA_TranslucentBackground);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kDialogPadding, kDialogPadding, kDialogPadding, kDialogPadding);
  layout->setSpacing(0);

  title_ = new QLabel(this);
  title_->setFont(textStyle(TextRole::headlineSmall).font);
  layout->addWidget(title_);
  layout->addSpacing(16);

  area_ = new accent_detail::SaturationValueArea(this);
  area_->setFixedWidth(kDialogContentWidth);
  // Replaces two components and keeps the current hue and alpha; the hue slider's handler below
  // does the counterpart.
  area_->onPick = [this](double s, double v) { change(HsvColor{hsv_.hue, s, v, hsv_.alpha}); };
  layout->addWidget(area_);
  layout->addSpacing(8);

  hue_ = new accent_detail::HueSlider(this);
  hue_->setFixedWidth(kDialogContentWidth);
  hue_->onChange = [this](double hue) { change(HsvColor{hue, hsv_.saturation, hsv_.value, hsv_.alpha}); };
  layout->addWidget(hue_);
  layout->addSpacing(8);

  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  auto* dot = new ColorDot(this);
  dot_ = dot;
  row->addWidget(dot_, 0, Qt::AlignTop | Qt::AlignLeft);
  hex_ = new accent_detail::HexField(this);
  row->addWidget(hex_, 1);
  layout->addLayout(row);

  auto* card = new FailureCard(this);
  card->setObjectName(QStringLiteral("AccentDialogFailure"));
  failureCard_ = card;
  failureLabel_ = card->label();
  layout->addSpacing(12);
  layout->addWidget(failureCard_);
  failureCard_->hide();

  layout->addSpacing(20);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  actions->addStretch(1);
  cancelButton_ = new KitButton(KitButton::Kind::text, this);
  cancelButton_->setObjectName(QStringLiteral("AccentDialogCancel"));
  actions->addWidget(cancelButton_);
  primaryButton_ = new KitButton(KitButton::Kind::filled, this);
  primaryButton_->setObjectName(QStringLiteral("AccentDialogPrimary"));
  actions->addWidget(primaryButton_);
  layout->addLayout(actions);

  connect(cancelButton_, &QAbstractButton::clicked, this, [this] { cancel(); });
  connect(primaryButton_, &QAbstractButton::clicked, this, [this] { commit(); });
  // textEdited fires for the user's edits only. The setText() in change() therefore does not come
  // back through hexEdited(), which would recompute the colour from rounded digits.
  connect(hex_->edit(), &QLineEdit::textEdited, this, [this](const QString& text) { hexEdited(text); });
  connect(hex_->edit(), &QLineEdit::returnPressed, this, [this] { commit(); });

  hex_->edit()->setText(accentHex(hsv_.toColor().rgba()));
  settingsSub_ = settings_->listen([this] { refresh(); });
  themeSub_ = P::listen([this] { refresh(); });
  onLanguageChange(this, [this] { refresh(); });
  refresh();
}

CustomAccentDialog::~CustomAccentDialog() = default;

QSize CustomAccentDialog::sizeHint() const {
  return QSize(kDialogContentWidth + 2 * kDialogPadding, QWidget::sizeHint().height());
}

QString CustomAccentDialog::shownFailure() const {
  return failureCard_->isHidden() ? QString() : failureLabel_->text();
}

// An unset predicate counts as yes. With presentCustomAccentDialog() the ownership test is false
// until the route is active, so input before that changes nothing.
bool CustomAccentDialog::isInteractive() const {
  return !saving_ && (!ownsSource_ || ownsSource_()) && (!interactive_ || interactive_());
}

void CustomAccentDialog::change(const HsvColor& hsv) {
  if (!isInteractive()) return;
  // Taken as given and not read back from the hex text. At saturation 0 the digits describe a
  // grey, and reading them back would reset a hue of 200 to 0 and make the slider jump.
  hsv_ = hsv;
  hexValid_ = true;
  failure_.reset();
  const QString hex = accentHex(hsv_.toColor().rgba());
  hex_->edit()->setText(hex);
  hex_->edit()->setCursorPosition(int(hex.size()));
  refresh();
}

void CustomAccentDialog::hexEdited(const QString& text) {
  if (!isInteractive()) return;
  // A changed colour is no longer the one whose save failed, so the message goes.
  failure_.reset();
  bool ok = false;
  const uint rgb = text.toUInt(&ok, 16);
  // The length test is needed because FFF also parses as a number. While the digits are not valid,
  // hsv_ keeps the last good colour and the preview stays on it.
  hexValid_ = text.size() == 6 && ok;
  if (hexValid_) hsv_ = HsvColor::fromColor(QColor::fromRgba(0xFF000000u | rgb));
  refresh();
}

void CustomAccentDialog::cancel() {
  if (isInteractive()) emit closeRequested();
}

void CustomAccentDialog::commit() { engine::spawn(this, commitTask(), QStringLiteral("accent.custom.commit")); }

QCoro::Task<> CustomAccentDialog::commitTask() {
  if (!isInteractive() || !hexValid_) co_return;
  // During a composition the text on screen may differ from the digits that hsv_ was made from.
  if (hex_->isComposing()) co_return;
  AccentSetting* settings = settings_;
  const quint32 value = hsv_.toColor().rgba();
  // Nothing to write, so the dialog just closes.
  if (value == settings->accentColor()) {
    emit closeRequested();
    co_return;
  }
  const AppLocalizations& t = texts();
  const QString failureText = t.settingsChoiceSaveUnconfirmed(accentColorLabel(t, value));
  // Copies for use after the await, when the dialog and its members may no longer exist.
  const FailureCallback onFailure = onFailure_;
  const std::function<bool()> ownsSource = ownsSource_;
  const std::function<bool()> interactive = interactive_;

  saving_ = true;
  // A retry is a commit while the last failure still belongs to the latest revision. Its message
  // stays up during the new attempt; an outdated one is dropped.
  retrying_ = failure_ && failureRevision_ == settings->accentRevision();
  if (!retrying_) failure_.reset();
  refresh();

  const engine::Guard guard(this);
  // As in applyTask(), this reading stands if the call throws at once; the second one belongs to
  // the started write.
  qint64 noted = settings->accentRevision();
  std::exception_ptr error;
  try {
    const engine::Future<void> write = settings->setAccentColor(value);
    noted = settings->accentRevision();
    // The shown failure stays attached to the new attempt.
    if (retrying_) failureRevision_ = noted;
    co_await write;
  } catch (...) {
    error = std::current_exception();
  }

  // The route can stop being active while the dialog object still exists, for example while it
  // leaves, so the guard alone is not enough to decide where a failure is shown.
  const bool routeActive = guard && (!ownsSource || ownsSource());
  if (!error) {
    if (routeActive && (!interactive || interactive())) emit closeRequested();
  } else if (settings->accentRevision() == noted) {
    if (routeActive) {
      failure_ = failureText;
      failureRevision_ = noted;
    } else if (onFailure) {
      // The value and revision go along so that the picker can test the revision again and offer a
      // retry of its own.
      onFailure(failureText, value, settings->accentRevision());
    }
  }
  if (!guard) co_return;
  // Reached on success and failure alike; a flag left set would keep isInteractive() false and
  // lock the dialog.
  saving_ = false;
  retrying_ = false;
  refresh();
}

void CustomAccentDialog::refresh() {
  const AppLocalizations& t = texts();
  title_->setText(t.accentCustom());
  setTextColor(title_, P::text());
  area_->setHsv(hsv_);
  area_->setEnabled(!saving_);
  // setValue() does not call onChange, so refreshing cannot loop back into change().
  hue_->setValue(hsv_.hue);
  hue_->setEnabled(!saving_);
  // The constructor stores a ColorDot in dot_, which this cast relies on.
  static_cast<ColorDot*>(dot_)->setColor(hsv_.toColor());
  // Read-only and not disabled, because disabling would take the keyboard focus away from the
  // field.
  hex_->edit()->setReadOnly(saving_);
  hex_->setError(hexValid_ ? QString() : t.accentHexInvalid());

  const bool showFailure = failure_ && failureRevision_ == settings_->accentRevision();
  if (showFailure) failureLabel_->setText(*failure_);
  failureCard_->setVisible(showFailure);

  cancelButton_->setText(t.cancel());
  cancelButton_->setEnabled(!saving_);
  // The second condition keeps the retry label during a repeated attempt, even when the revision
  // has moved and the failure no longer counts as shown.
  primaryButton_->setText(showFailure || (saving_ && retrying_) ? t.retry() : t.done());
  // Stays enabled while saving so the spinner sits on the accent fill instead of the disabled
  // grey; clicks in that time end in commitTask().
  primaryButton_->setEnabled(hexValid_);
  static_cast<KitButton*>(primaryButton_)->setBusy(saving_);
  update();
}

void CustomAccentDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kit::kDialogRadius, kit::kDialogRadius);
  painter.fillPath(shape, P::dialogSurface());
}

void CustomAccentDialog::keyPressEvent(QKeyEvent* event) {
  if (isCancelKey(*event)) {
    // A held key cancels once; its repeats are still accepted, so they do not reach a parent.
    if (!event->isAutoRepeat()) cancel();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- Presenting ------------------------------------------------------------------------------------

engine::Future<void> presentCustomAccentDialog(QWidget* context, const VaultAccentPicker::DialogBuilder& build) {
  engine::Navigator* navigator = context ? engine::Navigator::of(context, true) : nullptr;
  if (!navigator) {
    // A null context or no navigator is reported through the future, not by a throw, and build is
    // not called, so no dialog is left without an owner.
    return engine::makeFailedFuture<void>(
        std::make_exception_ptr(std::logic_error("the custom accent dialog needs a navigator")));
  }
  // The dialog needs a test of its route, and the route needs the dialog. The shared holder breaks
  // the circle: it starts empty, which makes the test false, and is filled once the route exists.
  // Being a QPointer, it goes back to null when the route is destroyed.
  auto route = std::make_shared<QPointer<engine::Route>>();
  CustomAccentDialog* dialog = build([route] { return !route->isNull() && (*route)->isActive(); });
  engine::DialogRouteOptions options;
  options.name = QStringLiteral("CustomAccentDialogRoute");
  auto owned = engine::makeDialogRoute(dialog, options);
  // Read before the push below moves ownership away.
  engine::Route* dialogRoute = owned.get();
  *route = dialogRoute;
  const QPointer<CustomAccentDialog> guarded(dialog);
  // Answers false while a save is running; a dialog that is already destroyed holds nothing back.
  dialogRoute->addPopGuard([guarded] { return engine::makeReadyFuture(!guarded || !guarded->isSaving()); }, dialog);
  QObject::connect(dialog, &CustomAccentDialog::closeRequested, dialogRoute, [dialogRoute] {
    engine::Navigator* nav = dialogRoute->navigator();
    // A second close request, or one during the closing transition, finds the route inactive and
    // does nothing.
    if (!nav || !dialogRoute->isActive()) return;
    // pop() takes the top route, so it fits only when this dialog is on top. With another route
    // above it, the dialog's own route is removed by pointer and the other one stays.
    if (dialogRoute->isCurrent()) {
      nav->pop();
    } else {
      nav->removeRoute(dialogRoute);
    }
  });
  // The callback discards the route's result, so the caller learns only that the dialog has ended;
  // the chosen colour is already in the settings.
  return navigator->push(std::move(owned)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

}  // namespace orlimar
