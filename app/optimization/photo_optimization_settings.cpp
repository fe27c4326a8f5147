/*
 * Builds the import optimisation page and runs its saves and its availability check as coroutines
 * on the UI thread. The widgets hold no state of their own: the code changes a field or the
 * controller and then calls refresh(), which derives what is shown and enabled. A switch goes
 * through toggle(), runToggle(), runSave() and persist(), while a preset or a retry enters at
 * runSave(). busy_ admits one save at a time, and the lease with the setting's revision number
 * drops a save that has been overtaken. After a wait the coroutines check a QPointer to the page,
 * which may have closed meanwhile.
 */
#include "optimization/photo_optimization_settings.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "optimization/optimization_glyphs.h"
#include "optimization/optimized_import_index.h"
#include "optimization/photo_optimization.h"
#include "optimization/photo_optimization_existing.h"
#include "optimization/photo_recovery_page.h"
#include "optimization/video_compression.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"

#include <QJsonValue>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <chrono>

namespace orlimar {

namespace {

// Limit for one probe. runCheck() reads a wait that ends in an exception as "not available", so a
// hanging probe cannot keep the page checking for good.
constexpr auto kAvailabilityWait = std::chrono::seconds(5);

// The rows of the last import report: summary, sizes (may be empty) and the
// kept reasons with their counts.
struct ReportLines {
  QString summary;
  QString sizes;
  std::vector<std::pair<QString, int>> kept;
};

// None: no report stored, or one that does not read.
std::optional<ReportLines> lastReportLines(const SettingsController& settings) {
  const std::optional<QJsonObject> stored = settings.photoOptimizationReportJson();
  if (!stored) return std::nullopt;
  const std::optional<PhotoOptimizationReport> report = PhotoOptimizationReport::fromJson(QJsonValue(*stored));
  if (!report) return std::nullopt;
  const AppLocalizations& t = AppLocalizations::current();
  // Sizes that do not agree with each other are left out, so the row then shows the summary alone.
  ReportLines lines{.summary = photoOptimizationSummary(*report, t),
                    .sizes = report->sizesConsistent() ? photoOptimizationSizes(*report, t) : QString()};
  for (const auto& [reason, count] : report->kept) lines.kept.emplace_back(photoKeepReason(reason, t), int(count));
  return lines;
}

// The position is also the index into qualities_ and the number in the object name: balanced is 1,
// so its row is "photo-quality-1". The constructor and refresh() both rely on this order.
const PhotoQuality kPresetOrder[] = {PhotoQuality::quality, PhotoQuality::balanced, PhotoQuality::compact};

QString presetHint(PhotoQuality quality) {
  const AppLocalizations& t = texts();
  switch (quality) {
    case PhotoQuality::quality:
      return t.photoQualityHighHint();
    case PhotoQuality::balanced:
      return t.photoQualityBalancedHint();
    case PhotoQuality::compact:
      return t.photoQualitySpaceHint();
  }
  // Reached only by a value outside the enum; it then reads like the balanced preset.
  return t.photoQualityBalancedHint();
}

// One switch of the page: its write, its revision and its confirmation.
struct SwitchSpec {
  // Both functions must concern the same setting. The revision is compared before and after waits,
  // so a number taken from another setting would drop saves for unrelated changes or miss a real
  // one.
  std::function<engine::Future<void>(SettingsController&, bool)> write;
  std::function<qint64(const SettingsController&)> revision;
  VaultGlyph icon;
  QString title;
  QString message;
  QString detail;
};

// The title names the setting in the dialog and in the failure message; message and detail are the
// body of the confirmation. A new enum value needs its own case here, since the empty spec at the
// end holds functions that cannot be called.
SwitchSpec switchSpec(ImportOptimizationSetting setting) {
  const AppLocalizations& t = texts();
  switch (setting) {
    case ImportOptimizationSetting::photos:
      return {[](SettingsController& c, bool on) { return c.setOptimizePhotos(on); },
              [](const SettingsController& c) { return c.optimizePhotosRevision(); },
              glyphs::photos(),
              t.photoOptimization(),
              t.photoOptimizationHint(),
              t.photoOptimizationConsent()};
    case ImportOptimizationSetting::cameraExtras:
      return {[](SettingsController& c, bool on) { return c.setAllowCameraExtras(on); },
              [](const SettingsController& c) { return c.cameraExtrasRevision(); },
              glyphs::photos(),
              t.photoCameraExtrasTitle(),
              t.photoCameraExtrasSummary(),
              t.photoCameraExtrasNotice()};
    case ImportOptimizationSetting::videos:
      return {[](SettingsController& c, bool on) { return c.setOptimizeVideos(on); },
              [](const SettingsController& c) { return c.optimizeVideosRevision(); },
              glyphs::playCircle(),
              t.videoAutoOptimize(),
              t.videoAutoOptimizeConsent(),
              t.videoCompressScope()};
  }
  return {};
}

// The switch starts off only as a placeholder for the layout; refresh() sets it from the
// controller.
SettingsListRow* switchRow(const VaultGlyph& icon, const QString& title, const QString& subtitle, const char* key) {
  auto* row = new SettingsListRow({.icon = icon, .title = title, .subtitle = subtitle});
  row->setObjectName(QString::fromLatin1(key));
  row->setActivatable(true);
  row->setSwitch(false);
  return row;
}

// The check mark of the chosen preset, in the accent colour.
class CheckMark final : public QWidget {
 public:
  CheckMark() { setFixedSize(sizeHint()); }
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    glyphs::check().paint(painter, QRectF(rect()), P::accent());
  }
};

// A list of widgets that shows or hides together.
QWidget* column(std::initializer_list<QWidget*> children, QVBoxLayout** layout = nullptr) {
  // The box becomes the parent of the children, so showing or hiding it covers them all. The
  // optional layout pointer lets rebuildReport() add rows later to a column made empty.
  auto* box = new QWidget;
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(0);
  for (QWidget* child : children) lines->addWidget(child);
  if (layout) *layout = lines;
  return box;
}

}  // namespace

// All widgets are created before the privacy listener, adoptController() and refresh() at the end,
// because refresh() touches nearly all of them. The explicit refresh() is needed as well:
// adoptController() returns early when no controller is found.
PhotoOptimizationPage::PhotoOptimizationPage(SettingsFailureFallback onFailureAfterClose,
                                             PhotoOptimizationProbes probes, QWidget* parent)
    : QWidget(parent), fallback_(std::move(onFailureAfterClose)), probes_(std::move(probes)) {
  // Tests or callers can pass their own probes; an empty one falls back to the real check.
  if (!probes_.photo) probes_.photo = [] { return PhotoOptimization::available(); };
  if (!probes_.video) probes_.video = [] { return VideoCompressor::shared().available(); };
  setObjectName(QStringLiteral("photo-optimization-page"));
  const AppLocalizations& t = texts();

  errorCard_ = new VaultFeedbackCard({});
  errorCard_->setObjectName(QStringLiteral("photo-policy-error"));
  auto* errorBox = column({errorCard_});
  errorBox->layout()->setContentsMargins(16, 8, 16, 8);

  progress_ = new SettingsListRow({.icon = glyphs::refresh(), .title = t.feedbackSaving()});
  progress_->setObjectName(QStringLiteral("photo-policy-progress"));

  photos_ = switchRow(glyphs::photos(), t.photoAutoOptimize(), t.photoOptimizationHint(), "auto-optimize-photos");
  // A click asks for the opposite of what is shown: a row showing off calls toggle(true). The
  // stored value decides the switch again at the next refresh().
  connect(photos_, &QAbstractButton::clicked, this,
          [this] { toggle(!photos_->switchState().value_or(false), ImportOptimizationSetting::photos); });
  videos_ = switchRow(glyphs::playCircle(), t.videoAutoOptimize(), t.videoAutoOptimizeHint(), "auto-optimize-videos");
  connect(videos_, &QAbstractButton::clicked, this,
          [this] { toggle(!videos_->switchState().value_or(false), ImportOptimizationSetting::videos); });

  unavailable_ = new VaultFeedbackCard({});
  unavailable_->setObjectName(QStringLiteral("photo-optimization-unavailable"));
  unavailableBox_ = column({unavailable_});
  unavailableBox_->layout()->setContentsMargins(16, 8, 16, 8);

  std::vector<QWidget*> children{errorBox, progress_, photos_, videos_, unavailableBox_};
  // The pixel limit is mentioned only where the portable optimiser is in use.
  if (PhotoOptimization::portable())
    children.push_back(settingsFooter(t.photoOptimizationPortable(PhotoOptimization::kMaxPixels)));
  children.push_back(settingsHeader(t.photoQuality()));
  for (int n = 0; n < 3; ++n) {
    const PhotoQuality quality = kPresetOrder[n];
    auto* row = new SettingsListRow(
        {.icon = glyphs::sliders(), .title = photoQualityLabel(quality, texts()), .subtitle = presetHint(quality)});
    row->setObjectName(QStringLiteral("photo-quality-%1").arg(n));
    row->setActivatable(true);
    row->setTrailing(new CheckMark);
    // The preset is captured by value, as the loop variable is gone by the time of a click.
    connect(row, &QAbstractButton::clicked, this, [this, quality] { chooseQuality(quality); });
    qualities_[n] = row;
    children.push_back(row);
  }
  children.push_back(settingsFooter(t.photoPolicyHint()));
  children.push_back(settingsHeader(t.photoCameraExtrasTitle()));
  extras_ = switchRow(glyphs::camera(), t.photoCameraExtras(), {}, "camera-extras");
  connect(extras_, &QAbstractButton::clicked, this,
          [this] { toggle(!extras_->switchState().value_or(false), ImportOptimizationSetting::cameraExtras); });
  children.push_back(extras_);
  children.push_back(settingsFooter(t.photoCameraExtrasNotice()));

  batch_ = new SettingsListRow(
      {.icon = glyphs::photoLibrary(), .title = t.photoBatchTitle(), .subtitle = t.photoBatchShort(), .chevron = true});
  batch_->setObjectName(QStringLiteral("photo-batch"));
  batch_->setActivatable(true);
  connect(batch_, &QAbstractButton::clicked, this, [this] {
    // Comparing with true also refuses the unknown state before the check has answered. The
    // recovery row below has no such condition, so kept originals stay reachable when the
    // optimiser is unavailable.
    if (photoAvailable_ == true && vaultSourceIsCurrent(this)) openExistingPhotoOptimization(this, appVault());
  });
  auto* recovery =
      new SettingsListRow({.icon = optimization_glyphs::archive(), .title = t.photoRecoveryTitle(), .chevron = true});
  recovery->setObjectName(QStringLiteral("photo-recovery"));
  recovery->setActivatable(true);
  connect(recovery, &QAbstractButton::clicked, this, [this] {
    if (vaultSourceIsCurrent(this)) openPhotoRecoveryPage(this, appVault());
  });
  existingHeader_ = settingsHeader(t.photoExistingTools());
  recovery_ = recovery;
  children.push_back(existingHeader_);
  children.push_back(batch_);
  children.push_back(recovery_);

  reportHeader_ = settingsHeader(t.photoOptimizationLast());
  report_ = column({}, &reportLayout_);
  children.push_back(reportHeader_);
  children.push_back(report_);
  children.push_back(settingsGroupBreak());
  children.push_back(new SettingsDetails(t.photoOptimizationConsent()));

  installSettingsScaffold(this, t.photoOptimization(), settingsGrouped(children));
  // Privacy lock changes do not come through the controller's signal, yet they decide whether the
  // vault rows are visible.
  privacySub_ = appPrivacyLocked().listen([this](const bool&) { refresh(); });
  adoptController();
  refresh();
}

PhotoOptimizationPage::~PhotoOptimizationPage() {
  // A save may still be waiting in its dialog; revoking the lease keeps it from going on.
  if (lease_) lease_->revoke();
}

// The page may have had no settings scope when it was constructed, so the controller is looked up
// again on each show. The availability check starts by itself only the first time; later ones come
// from the retry button or a direct call.
void PhotoOptimizationPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  adoptController();
  if (!checkStarted_) {
    checkStarted_ = true;
    checkAvailable();
  }
}

void PhotoOptimizationPage::adoptController() {
  SettingsController* current = nullptr;
  // A failed lookup counts as having no controller. The page then shows the switches as off, and
  // canChange() refuses changes.
  try {
    current = &SettingsScope::of(this);
  } catch (...) {
    current = nullptr;
  }
  if (current == settings_) return;
  // The lease belongs to a save on the old controller, so it is revoked before the new one is
  // taken. Disconnecting stops the old controller from refreshing this page.
  if (lease_) lease_->revoke();
  disconnect(settingsChanged_);
  settings_ = current;
  if (settings_) settingsChanged_ = connect(settings_, &SettingsController::changed, this, [this] { refresh(); });
  refresh();
}

// The common gate for changes. Availability is left out on purpose of this check alone: switches
// must still be able to turn off when the optimiser is missing, and chooseQuality() tests it
// separately.
bool PhotoOptimizationPage::canChange() const {
  return settings_ && !busy_ && !appPrivacyLocked().value() && vaultSourceIsCurrent(this);
}

void PhotoOptimizationPage::toggle(bool on, ImportOptimizationSetting setting) {
  if (!canChange()) return;
  engine::spawn(this, runToggle(on, setting), QStringLiteral("optimisation.settings.toggle"));
}

QCoro::Task<> PhotoOptimizationPage::runToggle(bool on, ImportOptimizationSetting setting) {
  const SwitchSpec spec = switchSpec(setting);
  const AppLocalizations& t = texts();
  const QString label = spec.title + QStringLiteral(" \u00B7 ") + (on ? t.enable() : t.disable());
  auto write = [write = spec.write, on](SettingsController& c) { return write(c, on); };
  // The value of "on" is passed as confirm too, so enabling asks first and disabling writes at
  // once. The label joins the title and the action for a possible failure message.
  co_await runSave(write, label, spec.revision, on, setting);
}

void PhotoOptimizationPage::chooseQuality(PhotoQuality quality) {
  if (!canChange() || photoAvailable_ != true) return;
  if (quality == settings_->photoQuality()) return;
  // runSave() uses the setting only to build the confirmation, so with confirm false the photos
  // value has no effect.
  engine::spawn(
      this,
      runSave([quality](SettingsController& c) { return c.setPhotoQuality(quality); },
              photoQualityLabel(quality, texts()), [](const SettingsController& c) { return c.photoQualityRevision(); },
              false, ImportOptimizationSetting::photos),
      QStringLiteral("optimisation.settings.quality"));
}

// The arguments are taken by value because they must outlive the caller across the waits. The
// order is: take a lease, ask if needed, check again, write through persist(), finish the lease,
// then release busy_.
QCoro::Task<> PhotoOptimizationPage::runSave(Write write, QString label, RevisionSource revision, bool confirm,
                                             ImportOptimizationSetting setting) {
  // Checked here as well, since a retry comes straight to this method without passing through
  // toggle() or chooseQuality().
  if (!canChange()) co_return;
  const QPointer<PhotoOptimizationPage> self(this);
  const QPointer<SettingsController> noted = settings_;
  // The number the save is based on. If it is 7 now and another change makes it 8 while the dialog
  // is open, the lease no longer holds and the answer is not written.
  const qint64 r0 = revision(*noted);
  auto* lease = new SettingsActionLease(
      this, [self, noted, revision, r0] { return self && self->settings_ == noted && noted && revision(*noted) == r0; },
      false);
  if (!lease->current()) {
    lease->dispose();
    co_return;
  }
  const QPointer<SettingsActionLease> guard(lease);
  // Checks the lease at each controller change rather than only after the answer. The lease is the
  // receiver, so the connection ends with it at the latest.
  const QMetaObject::Connection watch = connect(noted.data(), &SettingsController::changed, lease, [guard] {
    if (guard && !guard->allowed()) guard->revoke();
  });
  lease_ = lease;
  busy_ = true;
  policyError_.clear();
  refresh();

  std::exception_ptr failure;
  try {
    bool go = true;
    if (confirm) {
      go = false;
      if (self && guard && guard->current()) {
        const SwitchSpec spec = switchSpec(setting);
        const AppLocalizations& t = texts();
        VaultConfirmOptions options;
        options.cancelLabel = t.cancel();
        options.detail = spec.detail;
        options.followsSource = true;
        // Hands the dialog's route to the lease, which is also what waitForRoutes() waits on
        // below.
        options.onRoute = [guard](engine::Route* route) {
          if (guard) guard->own(route);
        };
        const auto asked = showVaultConfirm(this, t.done(), spec.icon, spec.message, spec.title, options);
        const std::optional<bool> answer = co_await asked;
        if (guard) {
          const auto gone = guard->waitForRoutes();
          co_await gone;
        }
        // A dismissed dialog has no value and counts as a refusal, like an explicit cancel.
        go = answer == true;
      }
    }
    // The page, the lease and the setting may all have changed while the dialog was open, so the
    // permission from the start no longer counts.
    if (go && self && guard && guard->current()) {
      const auto persisting = persist(write, label, revision);
      co_await persisting;
    }
  } catch (...) {
    // Kept instead of handled here because co_await is not allowed inside a catch block, and the
    // cleanup below has to wait. It is rethrown once the page is usable again.
    failure = std::current_exception();
  }
  if (guard) {
    // The lease ends before busy_ is cleared, so a new save cannot begin while this one is still
    // closing.
    const auto finishing = guard->finish();
    co_await finishing;
  }
  disconnect(watch);
  if (self) {
    if (lease_ == guard) lease_ = nullptr;
    busy_ = false;
    refresh();
  }
  if (failure) std::rethrow_exception(failure);
}

// Writes and reports a failure of the write itself instead of passing it on. What must survive the
// page, such as the message and the reporter with its fallback, is prepared before the first wait.
QCoro::Task<> PhotoOptimizationPage::persist(Write write, QString label, RevisionSource revision) {
  const QPointer<PhotoOptimizationPage> self(this);
  const QPointer<SettingsController> noted = settings_;
  const QString message = texts().settingsChoiceSaveUnconfirmed(label);
  const SettingsFailureFeedback reporter(this, fallback_);
  saving_ = true;
  refresh();
  const engine::Future<void> writing = write(*noted);
  // Read after the write has been started but before it ends. If the call moves the number from 7
  // to 8, r1 is 8; a later change to 9 makes a failure of this write irrelevant, so it is not
  // shown.
  const qint64 r1 = revision(*noted);
  bool failed = false;
  try {
    co_await writing;
  } catch (...) {
    failed = true;
  }
  if (self) {
    saving_ = false;
    refresh();
  }
  if (!failed) co_return;
  auto stillRelevant = [self, noted, revision, r1] {
    return self && noted && self->settings_ == noted && revision(*noted) == r1;
  };
  auto showInline = [self, noted, revision, r1, write, label, message] {
    if (!self) return;
    self->policyError_ = message;
    self->policyController_ = noted;
    self->policyRevision_ = r1;
    self->policyRevisionSource_ = revision;
    // The retry repeats the same write without asking again. It does nothing once the controller
    // or the revision differs, so an old error cannot overwrite a newer choice.
    self->policyRetry_ = [self, noted, revision, r1, write, label] {
      if (!self || !noted || self->settings_ != noted || revision(*noted) != r1) return;
      engine::spawn(self.data(), self->runSave(write, label, revision, false, ImportOptimizationSetting::photos),
                    QStringLiteral("optimisation.settings.retry"));
    };
    self->refresh();
    // The error card is the first child of the list and could be out of sight when a lower row was
    // used.
    if (auto* list = self->findChild<QScrollArea*>(QStringLiteral("settingsList")))
      list->verticalScrollBar()->setValue(0);
  };
  const auto mounted = [self] { return bool(self); };
  co_await reporter.report(message, showInline, stillRelevant, mounted);
}

void PhotoOptimizationPage::checkAvailable() {
  if (checking_) return;
  engine::spawn(this, runCheck(), QStringLiteral("optimisation.settings.available"));
}

QCoro::Task<> PhotoOptimizationPage::runCheck() {
  const QPointer<PhotoOptimizationPage> self(this);
  checking_ = true;
  refresh();
  // Turns an empty probe, or one that throws at once, into a ready "no", so one bad probe does not
  // stop the other.
  auto ask = [](const std::function<engine::Future<bool>()>& probe) -> engine::Future<bool> {
    if (!probe) return engine::makeReadyFuture(false);
    try {
      return engine::withTimeout(probe(), kAvailabilityWait);
    } catch (...) {
      return engine::makeReadyFuture(false);
    }
  };
  // Both probes start before either is awaited, so their limits overlap: two hanging probes cost
  // about five seconds, not ten.
  const engine::Future<bool> photo = ask(probes_.photo);
  const engine::Future<bool> video = ask(probes_.video);
  bool photoAnswer = false;
  bool videoAnswer = false;
  try {
    photoAnswer = co_await photo;
  } catch (...) {
    photoAnswer = false;
  }
  try {
    videoAnswer = co_await video;
  } catch (...) {
    videoAnswer = false;
  }
  if (!self) co_return;
  // The retry button goes with the card: the keyboard lands on the switch
  // that just became usable.
  const bool moveFocus = photoAnswer && unavailable_->actionButton() && unavailable_->actionButton()->hasFocus() &&
                         !appPrivacyLocked().value() && vaultSourceIsCurrent(this);
  // The focus had to be read before this point, since refresh() hides the card that may hold it.
  photoAvailable_ = photoAnswer;
  videoAvailable_ = videoAnswer;
  checking_ = false;
  refresh();
  // The switch can still be disabled by a save in progress, and a disabled widget cannot take the
  // focus.
  if (moveFocus && photos_->isEnabled()) photos_->setFocus(Qt::OtherFocusReason);
}

// Can be called at any time after construction and as often as needed, as it sets each part from
// the current state. Without a controller the switches show off and the preset shows balanced.
void PhotoOptimizationPage::refresh() {
  const AppLocalizations& t = texts();
  SettingsController* c = settings_.data();
  const bool photosOn = c && c->optimizePhotos();
  const bool videosOn = c && c->optimizeVideos();
  const bool extrasOn = c && c->allowCameraExtras();
  const bool available = photoAvailable_ == true;

  // The error stays tied to the controller and revision it was noted for. An error noted at 8
  // disappears by itself when the setting reaches 9.
  const bool showError = !policyError_.isEmpty() && policyController_ == settings_ && c && policyRevisionSource_ &&
                         policyRevisionSource_(*c) == policyRevision_;
  errorCard_->parentWidget()->setVisible(showError);
  if (showError)
    errorCard_->setFields({.message = policyError_,
                           .actionLabel = t.retry(),
                           .onAction = busy_ ? std::function<void()>() : policyRetry_,
                           .busy = busy_,
                           .tone = VaultFeedbackTone::error});
  progress_->setVisible(saving_ || checking_);
  progress_->setTitle(saving_ ? t.feedbackSaving() : t.feedbackWorking());
  progress_->setWorking(saving_ || checking_, progress_->title());

  photos_->setSwitch(photosOn);
  // A switch that is on stays usable without the optimiser, so it can be turned off; one that is
  // off cannot be turned on. The video and camera switches follow the same rule.
  photos_->setEnabled(!busy_ && (available || photosOn));
  videos_->setSwitch(videosOn);
  videos_->setSubtitle(videoAvailable_ || checking_ ? t.videoAutoOptimizeHint() : t.videoCompressUnsupported());
  videos_->setEnabled(!busy_ && (videoAvailable_ || videosOn));

  // An unanswered check is not equal to false, so the card waits for a real "no".
  unavailableBox_->setVisible(photoAvailable_ == false);
  if (photoAvailable_ == false)
    unavailable_->setFields({.message = t.photoOptimizationUnavailable(),
                             .actionLabel = t.retry(),
                             .onAction = checking_ ? std::function<void()>() : [this] { checkAvailable(); },
                             .busy = checking_,
                             .tone = VaultFeedbackTone::error});

  const PhotoQuality adopted = c ? c->photoQuality() : PhotoQuality::balanced;
  for (int n = 0; n < 3; ++n) {
    SettingsListRow* row = qualities_[n];
    const bool selected = kPresetOrder[n] == adopted;
    row->trailing()->setVisible(selected);
    row->setProperty("selected", selected);
    // Presets have no off state to return to, so unlike the switches they need the optimiser in
    // every case.
    row->setEnabled(available && !busy_);
  }
  extras_->setSwitch(extrasOn);
  extras_->setEnabled(!busy_ && (available || extrasOn));

  const bool vaultOpen = appVault() && appUnlocked().value() && !appPrivacyLocked().value();
  for (QWidget* part : {existingHeader_, static_cast<QWidget*>(batch_), recovery_}) part->setVisible(vaultOpen);
  batch_->setEnabled(available);
  rebuildReport();
}

// A layout gives up ownership with takeAt(), and deleting the item does not delete its widget, so
// both are released here. deleteLater() keeps the widget alive until control is back in the event
// loop.
void PhotoOptimizationPage::rebuildReport() {
  while (QLayoutItem* item = reportLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const std::optional<ReportLines> report = settings_ ? lastReportLines(*settings_) : std::nullopt;
  reportHeader_->setVisible(report.has_value());
  report_->setVisible(report.has_value());
  if (!report) return;
  auto* summary =
      new SettingsListRow({.icon = glyphs::sparkles(), .title = report->summary, .subtitle = report->sizes});
  summary->setObjectName(QStringLiteral("photo-last-report"));
  reportLayout_->addWidget(summary);
  for (const auto& [reason, count] : report->kept) {
    auto* row = new SettingsListRow({.icon = glyphs::info(), .title = reason});
    row->setObjectName(QStringLiteral("photo-kept-reason"));
    row->setTrailing(new KitText(QString::number(count)));
    reportLayout_->addWidget(row);
  }
}

}  // namespace orlimar
