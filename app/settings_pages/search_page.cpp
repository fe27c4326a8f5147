/*
 * Lets the user switch visual search and its text search on and off and set the image match score.
 * The page owns no search state: refresh() reads the settings, the index status, the text model
 * phase and the download progress afresh, and it runs on a change of any of them. Clicks go
 * through toggles(), which calls functions provided above the page or visual search's own. The
 * threshold row saves by itself, using a revision number to notice that the score was written
 * elsewhere during a drag.
 */
#include "settings_pages/search_page.h"

#include "gallery_commands/visual_search_port.h"
#include "engine/ui/scope.h"
#include "l10n/texts.h"
#include "session/session.h"
#include "settings_pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "vsearch/service.h"
#include "vsearch/text_embedder.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <vector>

namespace orlimar {

namespace {

// The image match threshold: a slider in steps of 0.01 that writes when the
// drag ends. A write from elsewhere while the user drags puts the slider back
// on the adopted score.
class ThresholdRow final : public SettingsChoiceFeedback<double> {
 public:
  // The setting goes to the base class first, then the row is built and handed over with setRow.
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
    // Records the revision on which the drag is based; canAdjust() compares against it at each
    // move and at the release.
    connect(slider_, &QSlider::sliderPressed, this, [this] { seenRevision_ = revisionNow(); });
    // sliderMoved is emitted for user drags and not for setValue(), so updateControl() can move
    // the slider without starting a drag here.
    connect(slider_, &QSlider::sliderMoved, this, [this](int step) {
      if (!canAdjust()) return;
      drag_ = toScore(step);
      value_->setText(QString::number(*drag_, 'f', 2));
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
      // The held score is taken out before apply(), so an update during the save shows the
      // setting's value and not a leftover drag. A press and release without a move leaves it
      // empty and saves nothing.
      const std::optional<double> held = drag_;
      drag_.reset();
      if (held && canAdjust()) apply(*held);
      updateControl();
    });
  }

 protected:
  void updateControl() override {
    // A new revision means that the score was written since it was last seen. A held drag belongs
    // to the old score and is dropped.
    if (revisionNow() != seenRevision_) {
      seenRevision_ = revisionNow();
      drag_.reset();
    }
    // A stored score outside the slider's range is shown at the nearer end: 0.8 appears as 0.60.
    // This affects only the display and writes nothing back.
    const double shown = std::clamp(drag_.value_or(value()), kMin, kMax);
    value_->setText(QString::number(shown, 'f', 2));
    // The slider is not moved while the user holds it. Rounding matters because (0.35 - 0.1) * 100
    // can land just below 25, which a plain cast would cut to 24.
    if (!slider_->isSliderDown()) slider_->setValue(static_cast<int>(std::lround((shown - kMin) * 100)));
    slider_->setEnabled(!isSaving());
  }

 private:
  static constexpr double kMin = 0.1;
  static constexpr double kMax = 0.6;
  // The range from 0.1 to 0.6 in steps of 0.01 gives 50 steps. The three constants must change
  // together.
  static constexpr int kSteps = 50;

  // Static because it runs in the constructor's initializer list, before the base class exists.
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

  // The inverse of the conversion in updateControl(): step 0 is 0.10, step 25 is 0.35 and step 50
  // is 0.60.
  static double toScore(int step) { return kMin + step / 100.0; }

  // Without a controller this gives 0, which equals the initial seenRevision_, so no change is
  // reported.
  qint64 revisionNow() {
    SettingsController* c = controller();
    return c ? c->imageSearchScoreRevision() : 0;
  }

  // False during a save, while the row does not accept input, or when the score has been written
  // elsewhere since the last update or press.
  bool canAdjust() { return !isSaving() && sourceAcceptsInput(this) && revisionNow() == seenRevision_; }

  QSlider* slider_ = nullptr;
  KitText* value_ = nullptr;
  // The score under the user's finger, not saved yet; empty outside a drag.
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
    // Passes the wanted state, the opposite of the stored one. The switch itself is not touched
    // here; it follows through refresh().
    connect(visual_, &QAbstractButton::clicked, this, [this] {
      if (settings() && sourceAcceptsInput(visual_))
        toggles().toggleVisualSearch(visual_, !settings()->visualSearchEnabled());
    });
    threshold_ = new ThresholdRow(context.onFailureAfterClose);
    text_ = new SettingsListRow({.icon = glyphs::textSize(), .title = t.textSearch(), .subtitle = t.textSearchDesc()});
    text_->setObjectName(QStringLiteral("search-text"));
    text_->setSwitch(false);
    connect(text_, &QAbstractButton::clicked, this, [this] {
      const TextSearchPhase phase = textSearchStatus().value();
      // The row is made inactive in these phases too; this also covers a click that arrives before
      // refresh() has run.
      if (phase == TextSearchPhase::downloading || phase == TextSearchPhase::preparing) return;
      // On exactly when ready: a tap turns it off, or on again after a failure.
      if (sourceAcceptsInput(text_)) toggles().toggleTextSearch(text_, phase != TextSearchPhase::ready);
    });
    // The values passed to the listeners are ignored, since refresh() reads all the sources again.
    subscriptions_.push_back(visualIndexStatus().listen([this](const VisualIndexStatus&) { refresh(); }));
    subscriptions_.push_back(textSearchStatus().listen([this](const TextSearchPhase&) { refresh(); }));
    subscriptions_.push_back(textModelDownload().listen([this](const TextModelDownload&) { refresh(); }));
    enabledBreak_ = settingsGroupBreak();
    installSettingsScaffold(this, t.visualSearch(), settingsGrouped({visual_, enabledBreak_, threshold_, text_}));
    // Must come after the rows exist, because refresh() uses them without null checks.
    refresh();
  }

 protected:
  void settingsChanged() override { refresh(); }

 private:
  // The toggles provided above the page, visual search's own in the gaps.
  VisualSearchToggles toggles() const {
    const VisualSearchToggles* provided = engine::Scope<VisualSearchToggles>::of(this);
    VisualSearchToggles toggles = provided ? *provided : VisualSearchToggles{};
    if (!toggles.toggleVisualSearch)
      toggles.toggleVisualSearch = [](QWidget* row, bool on) { (void)toggleVisualSearchFrom(row, appVault(), on); };
    if (!toggles.toggleTextSearch)
      toggles.toggleTextSearch = [](QWidget* row, bool on) { (void)toggleTextSearchFrom(row, appVault(), on); };
    return toggles;
  }

  void refresh() {
    // Missing settings count as switched off, which hides the threshold and text rows.
    const bool enabled = settings() && settings()->visualSearchEnabled();
    const AppLocalizations& t = texts();

    // The visual row follows the index: a spinner in place of the switch while it prepares or indexes.
    const VisualIndexStatus index = visualIndexStatus().value();
    QString visualLine = t.visualSearchDesc();
    if (index.phase == VisualIndexPhase::preparing) visualLine = t.visualSearchPreparing();
    if (index.phase == VisualIndexPhase::ready) visualLine = t.visualSearchReady();
    if (index.phase == VisualIndexPhase::indexing) {
      visualLine = t.visualSearchIndexing();
      // The count is added once a total is known: 12 of 340 items reads as "· 12/340".
      if (index.total >= 1) visualLine += QStringLiteral(" · %1/%2").arg(index.done).arg(index.total);
    }
    const bool visualBusy = index.phase == VisualIndexPhase::preparing || index.phase == VisualIndexPhase::indexing;
    visual_->setSubtitle(visualLine);
    visual_->setWorking(visualBusy, visualLine);
    // An empty value takes the switch away during the work; otherwise it shows the stored setting
    // and not the index phase.
    visual_->setSwitch(visualBusy ? std::nullopt : std::optional<bool>(enabled));
    visual_->setActivatable(!visualBusy);

    // The text row follows the text model: its switch is on exactly when the model is ready.
    const TextSearchPhase text = textSearchStatus().value();
    QString textLine = t.textSearchDesc();
    if (text == TextSearchPhase::downloading) {
      // The download numbers are read only in this phase, so other phases never show an old count.
      const TextModelDownload download = textModelDownload().value();
      textLine = textSearchDownloadLabel(t, download.done, download.total);
    }
    if (text == TextSearchPhase::preparing) textLine = t.textSearchPreparing();
    if (text == TextSearchPhase::ready) textLine = t.textSearchReady();
    if (text == TextSearchPhase::error) textLine = t.textSearchError();
    const bool textBusy = text == TextSearchPhase::downloading || text == TextSearchPhase::preparing;
    text_->setSubtitle(textLine);
    text_->setWorking(textBusy, textLine);
    text_->setSwitch(textBusy ? std::nullopt : std::optional<bool>(text == TextSearchPhase::ready));
    text_->setActivatable(!textBusy);
    // The pointer is a QPointer and is tested because the break may no longer exist after the
    // grouping.
    if (enabledBreak_) enabledBreak_->setVisible(enabled);  // the grouping consumes the break
    threshold_->setVisible(enabled);
    text_->setVisible(enabled);
  }

  std::vector<engine::Subscription> subscriptions_;
  SettingsListRow* visual_ = nullptr;
  SettingsListRow* text_ = nullptr;
  ThresholdRow* threshold_ = nullptr;
  // Not owned here; it becomes null by itself when the widget is deleted.
  QPointer<QWidget> enabledBreak_;
};

}  // namespace

QWidget* makeSearchSettingsPage(const SettingsPageContext& context) { return new SearchSettingsPage(context); }

}  // namespace orlimar
