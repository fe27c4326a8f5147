#pragma once

// The settings page of import optimisation: whether new photo imports are
// optimised and new videos compressed, the photo quality preset, the
// camera-notes switch, the ways into the photos already in the vault and
// their kept originals, the report of the last import and what
// optimisation does.
//
//   navigator->push(engine::fadeThrough(new PhotoOptimizationPage(fallback)));
//
// Every change is written through the SettingsScope's controller under a
// SettingsActionLease: turning a switch on asks first, turning it off does
// not; a write started here is dropped when the vault, the controller or the
// setting itself changed meanwhile. A failed write shows inline with
// "Try again", or goes to fallback once the page has closed. UI thread only.

#include "engine/async/future.h"
#include "shell/dialogs/settings_feedback.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace orlimar {

class AppVault;
class SettingsActionLease;
class SettingsListRow;
class SettingsController;
class VaultFeedbackCard;

// The switches of the page, in order.
enum class ImportOptimizationSetting { photos, cameraExtras, videos };

// Whether photos and videos can be optimized on this system.
struct PhotoOptimizationProbes {
  std::function<engine::Future<bool>()> photo;  // empty: PhotoOptimization::available()
  std::function<engine::Future<bool>()> video;  // empty: VideoCompressor::shared().available()
};

class PhotoOptimizationPage final : public QWidget {
  Q_OBJECT

 public:
  explicit PhotoOptimizationPage(SettingsFailureFallback onFailureAfterClose, PhotoOptimizationProbes probes = {},
                                 QWidget* parent = nullptr);
  ~PhotoOptimizationPage() override;

  // The availability check: unknown until it answered.
  std::optional<bool> photoAvailable() const { return photoAvailable_; }
  bool videoAvailable() const { return videoAvailable_; }
  bool isBusy() const { return busy_; }
  QString policyError() const { return policyError_; }

  // The actions of the rows (also for the keyboard and tests).
  void toggle(bool on, ImportOptimizationSetting setting);
  void chooseQuality(PhotoQuality quality);
  void checkAvailable();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  using Write = std::function<engine::Future<void>(SettingsController&)>;
  using RevisionSource = std::function<qint64(const SettingsController&)>;

  bool canChange() const;
  QCoro::Task<> runToggle(bool on, ImportOptimizationSetting setting);
  QCoro::Task<> runSave(Write write, QString label, RevisionSource revision, bool confirm,
                        ImportOptimizationSetting setting);
  QCoro::Task<> persist(Write write, QString label, RevisionSource revision);
  QCoro::Task<> runCheck();
  void adoptController();
  void refresh();
  void rebuildReport();

  SettingsFailureFallback fallback_;
  PhotoOptimizationProbes probes_;
  QPointer<SettingsController> settings_;
  QMetaObject::Connection settingsChanged_;
  QPointer<SettingsActionLease> lease_;
  std::optional<bool> photoAvailable_;
  bool videoAvailable_ = false;
  bool busy_ = false;
  bool saving_ = false;
  bool checking_ = false;
  bool checkStarted_ = false;
  QString policyError_;
  std::function<void()> policyRetry_;
  qint64 policyRevision_ = 0;
  RevisionSource policyRevisionSource_;
  QPointer<SettingsController> policyController_;

  VaultFeedbackCard* errorCard_ = nullptr;
  SettingsListRow* progress_ = nullptr;
  SettingsListRow* photos_ = nullptr;
  SettingsListRow* videos_ = nullptr;
  VaultFeedbackCard* unavailable_ = nullptr;
  QWidget* unavailableBox_ = nullptr;
  SettingsListRow* qualities_[3] = {};
  SettingsListRow* extras_ = nullptr;
  QWidget* existingHeader_ = nullptr;
  SettingsListRow* batch_ = nullptr;
  QWidget* recovery_ = nullptr;
  QWidget* reportHeader_ = nullptr;
  QWidget* report_ = nullptr;
  QVBoxLayout* reportLayout_ = nullptr;
  engine::Subscription privacySub_;
};

}  // namespace orlimar
