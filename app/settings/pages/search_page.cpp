/*
 * Builds the search settings page: a switch for visual search and, while that is on, the image
 * match threshold and the text search row. The two switches do not write settings themselves but
 * call the functions in visualSearchSettingsPort(). The threshold is saved through its
 * SettingsChoiceFeedback base when a drag ends. Changes come back through settingsChanged(), and
 * refresh() then sets the switches and shows or hides the rows.
 */
#include "settings/pages/search_page.h"

#include "l10n/texts.h"
#include "settings/pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace orlimar {

namespace {

// The image match threshold: a slider in steps of 0.01 that writes when the
// drag ends. A write from elsewhere while the user drags puts the slider back
// on the adopted score.
class ThresholdRow final : public SettingsChoiceFeedback<double> {
 public:
  explicit ThresholdRow(SettingsFailureFallback fallback)
      : SettingsChoiceFeedback<double>(setting(std::move(fallback)), nullptr) {
    setObjectName(QStringLiteral("search-threshold-image"));
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 10, 16, 10);
    auto* line = new QHBoxLayout();
    auto* label = new KitText(texts().imageMatchThreshold());
    label->setTextFont(kitFont(label, 13));
    value_ = new KitText();
    value_->setTextFont(kitFont(value_, 13, 600));
    line->addWidget(label, 1);
    line->addWidget(value_);
    column->addLayout(line);
    slider_ = new QSlider(Qt::Horizontal);
    slider_->setRange(0, kSteps);
    slider_->setAccessibleName(texts().imageMatchThreshold());
    column->addWidget(slider_);
    auto* hint = new KitText(texts().matchThresholdHint());
    hint->setTextFont(kitFont(hint, 11));
    column->addWidget(hint);
    setRow(body);
    // The revision at the press is the one the drag belongs to; canAdjust() refuses the drag as
    // soon as the controller reports another.
    connect(slider_, &QSlider::sliderPressed, this, [this] { seenRevision_ = revisionNow(); });
    // Moving only changes the number shown and the pending score; nothing is written yet.
    connect(slider_, &QSlider::sliderMoved, this, [this](int step) {
      if (!canAdjust()) return;
      drag_ = toScore(step);
      value_->setText(QString::number(*drag_, 'f', 2));
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
      // The pending score is taken out before apply(), so that an update during the save shows the
      // setting's own value and not the finished drag. The call to updateControl() afterwards also
      // puts the slider back when the drag was refused.
      const std::optional<double> held = drag_;
      drag_.reset();
      if (held && canAdjust()) apply(*held);
      updateControl();
    });
  }

 protected:
  void updateControl() override {
    // A new revision means the score was written since the last look, so a pending drag is dropped
    // and the stored value shown.
    if (revisionNow() != seenRevision_) {
      seenRevision_ = revisionNow();
      drag_.reset();
    }
    const double shown = std::clamp(drag_.value_or(value()), kMin, kMax);
    value_->setText(QString::number(shown, 'f', 2));
    // The handle is left alone while the user holds it. Rounding matters: for 0.3 the product
    // comes out just under 20, and a plain cast would give step 19.
    if (!slider_->isSliderDown()) slider_->setValue(static_cast<int>(std::lround((shown - kMin) * 100)));
    slider_->setEnabled(!isSaving());
  }

 private:
  static constexpr double kMin = 0.1;
  static constexpr double kMax = 0.6;
  // The range in hundredths: 0.1 to 0.6 makes 50 steps. Change the three constants together, and
  // within the limits that setImageSearchMinScore() accepts, since it throws outside them.
  static constexpr int kSteps = 50;

  static Setting setting(SettingsFailureFallback fallback) {
    Setting s;
    s.value = [](const SettingsController& c) { return c.imageSearchMinScore(); };
    s.revision = [](const SettingsController& c) { return c.imageSearchScoreRevision(); };
    s.save = [](SettingsController& c, const double& v) { return c.setImageSearchMinScore(v); };
    s.failureMessage = [](const double& v) {
      return settingsChoiceFailure(texts().imageMatchThreshold(), QString::number(v, 'f', 2));
    };
    s.onFailureAfterClose = std::move(fallback);
    return s;
  }

  // The inverse of the conversion in updateControl(): step 20 gives 0.3 and step 50 gives 0.6.
  static double toScore(int step) { return kMin + step / 100.0; }

  qint64 revisionNow() {
    SettingsController* c = controller();
    return c ? c->imageSearchScoreRevision() : 0;
  }

  // Asked on each move and again at the release, because a save or a write from elsewhere can come
  // in between.
  bool canAdjust() { return !isSaving() && sourceAcceptsInput(this) && revisionNow() == seenRevision_; }

  QSlider* slider_ = nullptr;
  KitText* value_ = nullptr;
  std::optional<double> drag_;
  qint64 seenRevision_ = 0;
};

class SearchSettingsPage final : public SettingsScopePage {
 public:
  explicit SearchSettingsPage(const SettingsPageContext& context) {
    setObjectName(QStringLiteral("searchSettingsPage"));
    const AppLocalizations& t = texts();
    visual_ =
        new SettingsListRow({.icon = glyphs::photos(), .title = t.visualSearch(), .subtitle = t.visualSearchDesc()});
    visual_->setObjectName(QStringLiteral("search-visual"));
    connect(visual_, &QAbstractButton::clicked, this, [this] {
      // The port is read at the click, so a function set later is used. The new state is the
      // opposite of the setting, not of the switch on screen, which follows in refresh().
      const auto& toggle = visualSearchSettingsPort().toggleVisualSearch;
      if (toggle && settings() && sourceAcceptsInput(visual_)) toggle(visual_, !settings()->visualSearchEnabled());
    });
    threshold_ = new ThresholdRow(context.onFailureAfterClose);
    text_ = new SettingsListRow({.icon = glyphs::textSize(), .title = t.textSearch(), .subtitle = t.textSearchDesc()});
    text_->setObjectName(QStringLiteral("search-text"));
    text_->setSwitch(false);
    connect(text_, &QAbstractButton::clicked, this, [this] {
      const auto& toggle = visualSearchSettingsPort().toggleTextSearch;
      if (toggle && sourceAcceptsInput(text_)) toggle(text_, true);
    });
    enabledBreak_ = settingsGroupBreak();
    installSettingsScaffold(this, t.visualSearch(), settingsGrouped({visual_, enabledBreak_, threshold_, text_}));
    refresh();
  }

 protected:
  void settingsChanged() override { refresh(); }

 private:
  // Without a controller the page looks as it does with visual search off. A row whose port
  // function is empty cannot be activated; as that is only looked at here, a port filled in later
  // shows at the next settings change.
  void refresh() {
    const bool enabled = settings() && settings()->visualSearchEnabled();
    const VisualSearchSettingsPort& port = visualSearchSettingsPort();
    visual_->setSwitch(enabled);
    visual_->setActivatable(static_cast<bool>(port.toggleVisualSearch));
    text_->setActivatable(static_cast<bool>(port.toggleTextSearch));
    // The pointer is a QPointer because the widget can be deleted by the grouping, after which
    // this is skipped.
    if (enabledBreak_) enabledBreak_->setVisible(enabled);  // the grouping consumes the break
    threshold_->setVisible(enabled);
    text_->setVisible(enabled);
  }

  SettingsListRow* visual_ = nullptr;
  SettingsListRow* text_ = nullptr;
  ThresholdRow* threshold_ = nullptr;
  QPointer<QWidget> enabledBreak_;
};

}  // namespace

VisualSearchSettingsPort& visualSearchSettingsPort() {
  static VisualSearchSettingsPort port;
  return port;
}

QWidget* makeSearchSettingsPage(const SettingsPageContext& context) { return new SearchSettingsPage(context); }

}  // namespace orlimar
