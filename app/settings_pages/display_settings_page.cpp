/*
 * Builds the display settings page: pickers for theme, menu style and font size, an accent picker
 * and a preview of the text size. Most rows describe their setting by small functions that read
 * the value, read its revision and save it through whichever SettingsController they are given.
 * The accent picker needs a controller when it is made, so its slot stays empty until
 * settingsChanged() supplies one. The functions at the end hold the font sizes and their wording,
 * shared by the font picker and the preview.
 */
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "settings_pages/advanced_settings_page.h"
#include "settings_pages/settings_pages.h"
#include "settings_pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/accent_picker.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace orlimar {

namespace {

// The accent setting of a controller as the accent picker reads and writes
// it; a child of the controller, so it outlives every write it starts.
class ControllerAccentSetting final : public QObject, public AccentSetting {
 public:
  // The object name is the key by which of() finds this adapter again, so the two must stay the
  // same.
  explicit ControllerAccentSetting(SettingsController* settings) : QObject(settings), settings_(settings) {
    setObjectName(QStringLiteral("accentSetting"));
  }

  // Gives one adapter per controller: the first call makes it, later calls find it among the
  // controller's direct children. The controller owns it as its parent, so the plain new needs no
  // matching delete.
  static ControllerAccentSetting& of(SettingsController* settings) {
    // Not a Q_OBJECT class: found by name, checked by its dynamic type.
    QObject* child = settings->findChild<QObject*>(QStringLiteral("accentSetting"), Qt::FindDirectChildrenOnly);
    // A null child and a child of another type both give null here, and in either case a new
    // adapter is made.
    if (auto* found = dynamic_cast<ControllerAccentSetting*>(child)) return *found;
    return *new ControllerAccentSetting(settings);
  }

  quint32 accentColor() const override { return settings_->accentColor(); }
  qint64 accentRevision() const override { return settings_->accentRevision(); }
  engine::Future<void> setAccentColor(quint32 argb) override {
    // Widening from unsigned keeps the value positive: opaque black, 0xFF000000, arrives as
    // 4278190080, which a signed 32-bit number could not hold.
    return settings_->setAccentColor(static_cast<qint64>(argb));
  }
  // The signal covers the whole controller, so onChange also runs when some other setting changed.
  // The returned subscription carries the disconnect.
  engine::Subscription listen(std::function<void()> onChange) override {
    const QMetaObject::Connection connection =
        connect(settings_, &SettingsController::changed, this, [onChange] { onChange(); });
    return engine::Subscription([connection] { QObject::disconnect(connection); });
  }

 private:
  SettingsController* settings_;
};

// The text preview: the sample text at 15 (drawn at the adopted text scale
// like all text) and the exact scale as a percentage in the accent colour.
class FontSizeControl final : public SettingsChoiceFeedback<double> {
 public:
  // Saves the same setting as the font size picker. Its failure message names the size by its
  // label, and changes are refused while the privacy lock is on.
  explicit FontSizeControl(SettingsFailureFallback fallback)
      : SettingsChoiceFeedback<double>(
            {.value = [](const SettingsController& c) { return c.textScale(); },
             .revision = [](const SettingsController& c) { return c.textScaleRevision(); },
             .save = [](SettingsController& c, const double& scale) { return c.setTextScale(scale); },
             .failureMessage =
                 [](const double& scale) {
                   QString label;
                   // Exact comparison of doubles works for values taken from fontSizeOptions()
                   // itself, such as 1.15. A scale that is not among them leaves the label empty.
                   for (const auto& [value, name] : fontSizeOptions())
                     if (value == scale) label = name;
                   return settingsChoiceFailure(texts().fontSize(), label);
                 },
             .canApply = [] { return !appPrivacyLocked().value(); },
             .onFailureAfterClose = std::move(fallback)},
            nullptr) {
    setObjectName(QStringLiteral("settings-fontPreview"));
    auto* holder = new QWidget;
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(16, 0, 16, 16);
    box_ = new QWidget(holder);
    box_->setObjectName(QStringLiteral("fontPreviewBox"));
    auto* row = new QHBoxLayout(box_);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    sample_ = new QLabel(texts().fontPreview(), box_);
    sample_->setObjectName(QStringLiteral("fontPreviewSample"));
    sample_->setWordWrap(true);
    percent_ = new QLabel(box_);
    percent_->setObjectName(QStringLiteral("fontPreviewPercent"));
    row->addWidget(sample_, 1);
    row->addWidget(percent_);
    outer->addWidget(box_);
    // The box is a plain widget without a paint handler of its own, so its background is drawn
    // from eventFilter().
    box_->installEventFilter(this);
    setRow(holder);
    // A theme change alters colours but not the setting, so it needs its own way into
    // updateControl().
    themeSub_ = P::listen([this] { updateControl(); });
  }

  QString percentText() const { return percent_->text(); }

 protected:
  // Sets fonts and colours again each time, because a change of either the scale or the theme ends
  // up here.
  void updateControl() override {
    const double scale = value();
    sample_->setFont(baseFont(15));
    percent_->setFont(baseFont(15, 700));
    percent_->setText(fontScalePercent(scale));
    QPalette sample = sample_->palette();
    sample.setColor(QPalette::WindowText, P::text());
    sample_->setPalette(sample);
    QPalette accent = percent_->palette();
    accent.setColor(QPalette::WindowText, P::brass());
    percent_->setPalette(accent);
    // The background takes its colour from the theme while painting, so it has to be asked to
    // paint again.
    box_->update();
  }

  // Paints the rounded background, then passes the event on as usual; the labels are child widgets
  // and appear on top. The painter lives only inside the block, so it has ended before the box
  // handles the event itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && event->type() == QEvent::Paint) {
      QPainter p(box_);
      p.setRenderHint(QPainter::Antialiasing);
      QColor fill = P::text();
      // Five percent of the text colour gives a faint tint that suits light and dark themes alike.
      fill.setAlphaF(0.05);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(QRectF(box_->rect()), 12, 12);
    }
    return SettingsChoiceFeedback<double>::eventFilter(watched, event);
  }

 private:
  QWidget* box_;
  QLabel* sample_;
  QLabel* percent_;
  engine::Subscription themeSub_;
};

// The accent picker under its heading; made once the page knows its
// controller, since the picker reads the accent at once.
class AccentPickerSlot final : public QWidget {
 public:
  explicit AccentPickerSlot(SettingsFailureFallback fallback) : fallback_(std::move(fallback)) {
    setObjectName(QStringLiteral("settings-accentPicker"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 14);
  }

  // Null until place() has been given a controller.
  VaultAccentPicker* picker() const { return picker_; }

  // May be called any number of times: a null controller is ignored, and once a picker exists it
  // stays with the controller it was made for.
  void place(SettingsController* settings) {
    if (picker_ || !settings) return;
    const QPointer<QWidget> self(this);
    VaultAccentPicker::Hooks hooks;
    // Asked later, when the picker wants to know whether it may react, so it holds a guarded
    // pointer and answers no once the slot is gone.
    hooks.interactive = [self] { return self && sourceAcceptsInput(self); };
    picker_ = new VaultAccentPicker(ControllerAccentSetting::of(settings), fallback_, std::move(hooks), this);
    layout()->addWidget(picker_);
  }

 private:
  // Kept as a member because the picker that needs it is made after the constructor has returned.
  SettingsFailureFallback fallback_;
  VaultAccentPicker* picker_ = nullptr;
};

// Only the accent slot is kept as a member, since it alone has to be told about the controller;
// the other rows are handed to the scaffold. accent_ has no initial value, so the constructor must
// set it before settingsChanged() can run.
class DisplaySettingsPage final : public SettingsScopePage {
 public:
  explicit DisplaySettingsPage(const SettingsPageContext& context) {
    setObjectName(QStringLiteral("displaySettingsPage"));
    const SettingsFailureFallback fallback = context.onFailureAfterClose;
    auto* theme = new SettingsPickerTile<ThemeMode>({
        .icon = glyphs::brightness(),
        .title = texts().theme(),
        .options = {{ThemeMode::system, texts().themeSystem()},
                    {ThemeMode::light, texts().themeLight()},
                    {ThemeMode::dark, texts().themeDark()}},
        .value = [](const SettingsController& c) { return c.themeMode(); },
        .revision = [](const SettingsController& c) { return c.themeRevision(); },
        .save = [](SettingsController& c, const ThemeMode& mode) { return c.setThemeMode(mode); },
        .onFailureAfterClose = fallback,
    });
    theme->setObjectName(QStringLiteral("settings-theme"));
    auto* menus = new SettingsPickerTile<bool>({
        .icon = glyphs::layers(),
        .title = texts().menuStyle(),
        .options = {{true, texts().styleFrosted()}, {false, texts().styleSolid()}},
        .value = [](const SettingsController& c) { return c.frostedMenus(); },
        .revision = [](const SettingsController& c) { return c.frostedMenusRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setFrostedMenus(on); },
        .onFailureAfterClose = fallback,
    });
    menus->setObjectName(QStringLiteral("settings-menuStyle"));
    auto* accentHeading = new SettingsListRow({.icon = glyphs::paintBrush(), .title = texts().accentColor()});
    accentHeading->setObjectName(QStringLiteral("settings-accentHeading"));
    accent_ = new AccentPickerSlot(fallback);
    // The stored scale may lie between the options, so shown picks the nearest one to display: 1.1
    // appears as the 1.15 entry, while the preview below reads 110%.
    auto* fontSize = new SettingsPickerTile<double>({
        .icon = glyphs::textSize(),
        .title = texts().fontSize(),
        .options = fontSizeOptions(),
        .value = [](const SettingsController& c) { return c.textScale(); },
        .revision = [](const SettingsController& c) { return c.textScaleRevision(); },
        .save = [](SettingsController& c, const double& scale) { return c.setTextScale(scale); },
        .onFailureAfterClose = fallback,
        .shown = [](const double& scale) { return nearestFontSize(scale); },
    });
    fontSize->setObjectName(QStringLiteral("settings-fontSize"));
    // The vector's order is the order on the page, so the heading must stay directly before the
    // accent slot.
    std::vector<QWidget*> rows{theme, menus, accentHeading, accent_, fontSize, new FontSizeControl(fallback)};
    rows.push_back(settingsGroupBreak());
    rows.push_back(makeResetHintsTile(context));
    installSettingsScaffold(this, texts().displaySection(), settingsGrouped(rows));
  }

 protected:
  void settingsChanged() override { accent_->place(settings()); }

 private:
  AccentPickerSlot* accent_;
};

}  // namespace

// The labels are looked up on each call, not stored. The four numbers are repeated in
// nearestFontSize(), so a size added or changed here has to be changed there as well.
std::vector<std::pair<double, QString>> fontSizeOptions() {
  return {
      {0.85, texts().fontSmall()}, {1.0, texts().fontNormal()}, {1.15, texts().fontLarge()}, {1.3, texts().fontHuge()}};
}

// An option replaces the best so far only when it is strictly closer. Scales outside the range end
// at its edges: 0.5 gives 0.85 and 2.0 gives 1.3. A NaN fails every comparison and gives 0.85.
double nearestFontSize(double scale) {
  double best = 0.85;
  for (double option : {0.85, 1.0, 1.15, 1.3}) {
    if (std::abs(option - scale) < std::abs(best - scale)) best = option;
  }
  return best;
}

// Rounding matters: 1.15 * 100 comes out just under 115 in binary floating point, and cutting off
// the fraction would show 114%.
QString fontScalePercent(double scale) {
  return QString::number(static_cast<long long>(std::round(scale * 100))) + QLatin1Char('%');
}

// The page is returned without a parent, so the caller has to place it in a widget or delete it.
QWidget* makeDisplaySettingsPage(const SettingsPageContext& context) { return new DisplaySettingsPage(context); }

}  // namespace orlimar
