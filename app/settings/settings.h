#pragma once

#include "engine/async/future.h"
#include "settings/confirmed_setting.h"
#include "settings/key_value_store.h"
#include "settings/settings_values.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

// How SettingsController::setGridLevel writes.
struct GridLevelWrite {
  bool notify = true;                   // emit changed() before writing, when the level changed
  bool requireAcknowledgement = false;  // write even when unchanged; fail unless the store answers true
};

// The user's settings for the whole run, read once from the key-value
// preference store by load().
//
// Most settings are queued: a setter validates the value and queues an
// acknowledged write (ConfirmedSetting); only once the store has acknowledged
// it is the value adopted, a process-wide copy updated where there is one,
// and changed() emitted. Getters read memory only and return the adopted
// value. Each queued setting has a revision that rises at every setter call
// that passed validation: a control that reports a write's failure reads it
// right after calling the setter and reports the failure only while it is
// unchanged.
//
// Setter futures fail with SettingArgumentError for a rejected value (the
// setters of accent colour and search scores throw it at the call instead),
// and otherwise as ConfirmedSetting's writes do (SettingStateError
// "Setting write not acknowledged", TimeoutException, the store's error). A
// failed write leaves the adopted value, the process-wide copy and the
// listeners alone.
//
// A few values are written directly, not acknowledged unless said: the grid
// level, the visual-index pause, video durations, the last photo
// optimisation report and the coach hints.
//
// Loading never writes to the store. UI thread only.
// Receives syncAllowMetered after each adopted change of it (the sync network
// policy serves it). Empty: nothing is handed over.
using MeteredNetworkPolicy = std::function<void(bool allowMetered)>;

class SettingsController final : public QObject {
  Q_OBJECT

 public:
  // Reads and decodes every queued setting now, then sets the process-wide
  // copies.
  explicit SettingsController(std::shared_ptr<KeyValueStore> store, QObject* parent = nullptr);
  ~SettingsController() override;

  // The controller of the application's preference store, handing changes
  // of syncAllowMetered to policy.
  static engine::Future<std::shared_ptr<SettingsController>> load(MeteredNetworkPolicy policy = {});
  // The controller of store.
  static engine::Future<std::shared_ptr<SettingsController>> load(std::shared_ptr<KeyValueStore> store,
                                                                  MeteredNetworkPolicy policy = {});

  const std::shared_ptr<KeyValueStore>& store() const { return store_; }

  // Each adopted change of syncAllowMetered goes to policy from then on.
  void setMeteredNetworkPolicy(MeteredNetworkPolicy policy) { meteredPolicy_ = std::move(policy); }

  // --- Queued settings ---------------------------------------------------

  // The interface language as a language code ("de"), or nothing for the
  // system language.
  std::optional<QString> locale() const { return locale_.value(); }
  qint64 localeRevision() const { return locale_.revision(); }
  // A locale name such as "de" or "de-CH"; only its language code is stored,
  // and it must be one of supportedLanguages(). Nothing removes the key.
  engine::Future<void> setLocale(const std::optional<QString>& locale);

  ThemeMode themeMode() const { return theme_.value(); }
  qint64 themeRevision() const { return theme_.revision(); }
  engine::Future<void> setThemeMode(ThemeMode mode);

  double textScale() const { return textScale_.value(); }
  qint64 textScaleRevision() const { return textScale_.revision(); }
  // 0.8 to 1.4.
  engine::Future<void> setTextScale(double scale);

  bool frostedMenus() const { return frosted_.value(); }
  qint64 frostedMenusRevision() const { return frosted_.revision(); }
  engine::Future<void> setFrostedMenus(bool on);

  bool photoTimeUseOrigin() const { return photoTime_.value(); }
  qint64 photoTimeRevision() const { return photoTime_.revision(); }
  engine::Future<void> setPhotoTimeUseOrigin(bool on);

  bool fileTimeUseOrigin() const { return fileTime_.value(); }
  qint64 fileTimeRevision() const { return fileTime_.revision(); }
  engine::Future<void> setFileTimeUseOrigin(bool on);

  double imageSearchMinScore() const { return imageScore_.value(); }
  qint64 imageSearchScoreRevision() const { return imageScore_.revision(); }
  // 0.1 to 0.6; throws SettingArgumentError otherwise.
  engine::Future<void> setImageSearchMinScore(double score);

  double textSearchMinScore() const { return textScore_.value(); }
  qint64 textSearchScoreRevision() const { return textScore_.revision(); }
  // 0.05 to 0.3; throws SettingArgumentError otherwise.
  engine::Future<void> setTextSearchMinScore(double score);

  bool videoMuteOnOpen() const { return videoMute_.value(); }
  qint64 videoMuteRevision() const { return videoMute_.revision(); }
  engine::Future<void> setVideoMuteOnOpen(bool on);

  bool liveMuteOnPlay() const { return liveMute_.value(); }
  qint64 liveMuteRevision() const { return liveMute_.revision(); }
  engine::Future<void> setLiveMuteOnPlay(bool on);

  // Seconds: 1, 2, 3, 5, 10, 15 or 30.
  int slideshowInterval() const { return slideInterval_.value(); }
  qint64 slideshowIntervalRevision() const { return slideInterval_.revision(); }
  engine::Future<void> setSlideshowInterval(int seconds);

  bool slideshowRepeat() const { return slideRepeat_.value(); }
  qint64 slideshowRepeatRevision() const { return slideRepeat_.revision(); }
  engine::Future<void> setSlideshowRepeat(bool on);

  // media true: the Photos section; false: the Files section.
  ViewMode viewMode(bool media) const { return confirmedViewMode(media).value(); }
  qint64 viewModeRevision(bool media) const { return confirmedViewMode(media).revision(); }
  engine::Future<void> setViewMode(bool media, ViewMode mode);

  SortField sortField() const { return static_cast<SortField>(sort_.value() >> 1); }
  bool sortAsc() const { return (sort_.value() & 1) == 0; }
  qint64 sortRevision() const { return sort_.revision(); }
  engine::Future<void> setSort(SortField field, bool ascending);

  // 32-bit ARGB.
  quint32 accentColor() const { return static_cast<quint32>(accent_.value()); }
  qint64 accentRevision() const { return accent_.revision(); }
  // 0 to 0xFFFFFFFF; throws SettingArgumentError otherwise.
  engine::Future<void> setAccentColor(qint64 argb);

  // Nothing until the user chose; readers treat it as false.
  std::optional<bool> captureGeo() const { return captureGeo_.value(); }
  qint64 captureGeoRevision() const { return captureGeo_.revision(); }
  engine::Future<void> setCaptureGeo(bool on);

  bool geoIndexEnabled() const { return geoIndex_.value(); }
  qint64 geoIndexRevision() const { return geoIndex_.revision(); }
  engine::Future<void> setGeoIndexEnabled(bool on);

  bool syncAllowMetered() const { return syncAllowMetered_.value(); }
  qint64 syncAllowMeteredRevision() const { return syncAllowMetered_.revision(); }
  engine::Future<void> setSyncAllowMetered(bool on);

  bool shareRedactedByDefault() const { return shareRedacted_.value(); }
  qint64 shareRedactedRevision() const { return shareRedacted_.revision(); }
  engine::Future<void> setShareRedactedByDefault(bool on);

  RedactScope redactScope() const { return redactScope_.value(); }
  // Number of changes of this field started in this run.
  qint64 redactFieldRevision(RedactField field) const { return redactFieldRevisions_.value(field, 0); }
  // Changes one field of the scope adopted when the write starts, so quick
  // changes of different fields all take effect.
  engine::Future<void> setRedactField(RedactField field, bool on);

  // Column identifiers of the list view, in display order.
  QStringList listColumns() const { return listColumns_.value(); }
  engine::Future<void> setListColumns(const QStringList& columns);

  bool visualSearchEnabled() const { return visualSearch_.value(); }
  engine::Future<void> setVisualSearchEnabled(bool on);

  // Read only: true where an earlier run stored true.
  bool autofillEnabled() const { return autofill_.value(); }

  bool optimizePhotos() const { return optimizePhotos_.value(); }
  qint64 optimizePhotosRevision() const { return optimizePhotos_.revision(); }
  // Turning it on first records the consent ("photoOptimizationConsent" 1).
  engine::Future<void> setOptimizePhotos(bool on);

  bool optimizeVideos() const { return optimizeVideos_.value(); }
  qint64 optimizeVideosRevision() const { return optimizeVideos_.revision(); }
  engine::Future<void> setOptimizeVideos(bool on);

  bool allowCameraExtras() const { return cameraExtras_.value(); }
  qint64 cameraExtrasRevision() const { return cameraExtras_.revision(); }
  // Turning it on first records the consent ("photoCameraExtrasConsent" 1).
  engine::Future<void> setAllowCameraExtras(bool on);

  PhotoQuality photoQuality() const { return photoQuality_.value(); }
  qint64 photoQualityRevision() const { return photoQuality_.revision(); }
  engine::Future<void> setPhotoQuality(PhotoQuality quality);

  bool showHiddenEntry() const { return hiddenEntry_.value(); }
  qint64 showHiddenEntryRevision() const { return hiddenEntry_.revision(); }
  engine::Future<void> setShowHiddenEntry(bool on);

  bool restrictWebRendering() const { return restrictedWeb_.value(); }
  qint64 restrictWebRevision() const { return restrictedWeb_.revision(); }
  engine::Future<void> setRestrictWebRendering(bool on);

  // -1 never, 0 at once, 60 or 300 seconds after the window was hidden.
  int autoLockSeconds() const { return autoLock_.value(); }
  qint64 autoLockRevision() const { return autoLock_.revision(); }
  engine::Future<void> setAutoLockSeconds(int seconds);

  // 30, 60, 120, 300 or 600.
  int passwordVerificationSeconds() const { return verification_.value(); }
  qint64 passwordVerificationRevision() const { return verification_.revision(); }
  engine::Future<void> setPasswordVerificationSeconds(int seconds);

  // 10, 15, 30, 60 or 120.
  int passwordRevealSeconds() const { return reveal_.value(); }
  qint64 passwordRevealRevision() const { return reveal_.revision(); }
  engine::Future<void> setPasswordRevealSeconds(int seconds);

  // --- Directly written values ---------------------------------------------

  // 0..4: the level set in this run, else the stored one (2 when missing).
  int gridLevel() const;
  // Number of grid level changes started in this run.
  qint64 gridRevision() const { return gridRevision_; }
  // Clamps level to 0..4 and writes it; with nothing changed and no
  // acknowledgement required, does nothing.
  engine::Future<void> setGridLevel(int level, GridLevelWrite how = {});

  // Milliseconds since the epoch; 0 when missing.
  qint64 visualIndexPauseUntil() const;
  // The two hosts the text-search model is downloaded from, in the order they are tried when
  // neither answers ("https://host" each): the string list "vsearchModelMirrors" when it holds two
  // https origins, else the built-in pair. Read only; nothing writes it but the user.
  QStringList modelMirrorHosts() const;
  bool visualIndexPaused() const;
  // Pauses visual indexing for duration from now (zero ends a pause), then
  // notifies.
  engine::Future<void> pauseVisualIndex(std::chrono::milliseconds duration);

  std::optional<qint64> videoDurationMs(const QString& itemId) const;
  engine::Future<void> setVideoDurationMs(const QString& itemId, qint64 milliseconds);

  // The last photo optimisation report as stored: the JSON object, or
  // nothing when missing or not a JSON object.
  std::optional<QJsonObject> photoOptimizationReportJson() const;
  // Stores the report's JSON, then notifies.
  engine::Future<void> setPhotoOptimizationReportJson(const QJsonObject& report);

  bool hintShown(const QString& hintId) const;
  engine::Future<void> markHintShown(const QString& hintId);
  // Forgets every shown coach hint (acknowledged), then notifies.
  engine::Future<void> resetHints();
  qint64 hintResetRevision() const { return hintReset_.revision(); }

 signals:
  // A change was adopted (or, for the direct values, made); read the getters
  // again.
  void changed();

 private:
  const ConfirmedSetting<ViewMode>& confirmedViewMode(bool media) const { return media ? mediaView_ : fileView_; }
  ConfirmedSetting<ViewMode>& confirmedViewMode(bool media) { return media ? mediaView_ : fileView_; }
  engine::Future<void> setSearchScore(bool text, double score);
  engine::Future<void> saveBool(ConfirmedSetting<bool>& setting, const QString& key, bool on,
                                std::function<void()> committed = {});
  engine::Future<void> saveSeconds(ConfirmedSetting<int>& setting, const QString& key, int seconds,
                                   std::initializer_list<int> valid, std::function<void()> committed = {});
  std::function<void()> notifier();

  std::shared_ptr<KeyValueStore> store_;
  MeteredNetworkPolicy meteredPolicy_;
  ConfirmedSetting<std::optional<QString>> locale_;
  ConfirmedSetting<ThemeMode> theme_;
  ConfirmedSetting<double> textScale_;
  ConfirmedSetting<bool> frosted_;
  ConfirmedSetting<bool> photoTime_;
  ConfirmedSetting<bool> fileTime_;
  ConfirmedSetting<double> imageScore_;
  ConfirmedSetting<double> textScore_;
  ConfirmedSetting<bool> videoMute_;
  ConfirmedSetting<bool> liveMute_;
  ConfirmedSetting<int> slideInterval_;
  ConfirmedSetting<bool> slideRepeat_;
  ConfirmedSetting<ViewMode> mediaView_;
  ConfirmedSetting<ViewMode> fileView_;
  ConfirmedSetting<int> sort_;
  ConfirmedSetting<qint64> accent_;
  ConfirmedSetting<std::optional<bool>> captureGeo_;
  ConfirmedSetting<bool> geoIndex_;
  ConfirmedSetting<bool> syncAllowMetered_;
  ConfirmedSetting<bool> shareRedacted_;
  ConfirmedSetting<RedactScope> redactScope_;
  QMap<RedactField, qint64> redactFieldRevisions_;
  ConfirmedSetting<QStringList> listColumns_;
  ConfirmedSetting<bool> visualSearch_;
  ConfirmedSetting<bool> autofill_;
  ConfirmedSetting<bool> optimizePhotos_;
  ConfirmedSetting<bool> optimizeVideos_;
  ConfirmedSetting<bool> cameraExtras_;
  ConfirmedSetting<PhotoQuality> photoQuality_;
  ConfirmedSetting<bool> hiddenEntry_;
  ConfirmedSetting<bool> restrictedWeb_;
  ConfirmedSetting<int> autoLock_;
  ConfirmedSetting<int> verification_;
  ConfirmedSetting<int> reveal_;
  ConfirmedSetting<qint64> hintReset_{0};
  std::optional<int> gridLevel_;
  qint64 gridRevision_ = 0;
};

// Hands the controller to every widget below a host widget.
class SettingsScope {
 public:
  SettingsScope() = delete;

  // host and its descendants find controller; it must outlive the host or
  // be withdrawn first (nullptr withdraws).
  static void provide(QWidget* host, SettingsController* controller);
  // The controller of the nearest enclosing scope. Calling it where none
  // encloses the widget is a programming error: throws std::logic_error.
  // Dependants connect to its changed() signal.
  static SettingsController& of(const QWidget* widget);
};

// Process-wide copies for code without the controller at hand. Each holds its
// setting's default until a controller is made, then the adopted value; it
// changes right before the listeners hear of an adopted change.
bool currentFrostedMenus();
ViewMode currentMediaViewMode();
ViewMode currentFileViewMode();
// Negative means never.
int currentAutoLockSeconds();
bool currentGeoIndexEnabled();

}  // namespace orlimar
