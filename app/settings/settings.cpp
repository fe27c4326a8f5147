/*
 * Holds the app's settings: decodes them from a KeyValueStore when the controller is made, and
 * checks, writes and announces each change. Most values sit in a ConfirmedSetting, which is given
 * the new value, the write and a callback that emits changed(); stored values that do not fit are
 * replaced by defaults instead of failing the load. A few settings are also copied into
 * process-wide atomics for code without a controller. The values in the section on directly
 * written ones skip ConfirmedSetting and are mostly read from the store at each call.
 */
#include "settings/settings.h"

#include "engine/async/clock.h"
#include "engine/ui/scope.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace orlimar {

namespace {

using engine::PreferenceValue;
using Stored = std::optional<PreferenceValue>;

// Keys of the queued settings.
const QString kLocale = QStringLiteral("locale");
const QString kThemeMode = QStringLiteral("themeMode");
const QString kTextScale = QStringLiteral("textScale");
const QString kFrostedMenus = QStringLiteral("frostedMenus");
const QString kPhotoTimeOrigin = QStringLiteral("photoTimeOrigin");
const QString kFileTimeOrigin = QStringLiteral("fileTimeOrigin");
const QString kImageSearchMinScore = QStringLiteral("imageSearchMinScore");
const QString kTextSearchMinScore = QStringLiteral("textSearchMinScore");
const QString kVideoMuteOnOpen = QStringLiteral("videoMuteOnOpen");
const QString kLiveMuteOnPlay = QStringLiteral("liveMuteOnPlay");
const QString kSlideshowInterval = QStringLiteral("slideshowInterval");
const QString kSlideshowRepeat = QStringLiteral("slideshowRepeat");
const QString kMediaView = QStringLiteral("mediaView");
const QString kFileView = QStringLiteral("fileView");
const QString kSortOrder = QStringLiteral("sortOrderV1");
const QString kLegacySortField = QStringLiteral("sortField");
const QString kLegacySortAsc = QStringLiteral("sortAsc");
const QString kAccentColor = QStringLiteral("accentColor");
const QString kCaptureGeo = QStringLiteral("captureGeo");
const QString kGeoIndexEnabled = QStringLiteral("geoIndexEnabled");
const QString kSyncAllowMetered = QStringLiteral("syncAllowMetered");
const QString kShareRedactedDefault = QStringLiteral("shareRedactedDefault");
const QString kRedactScope = QStringLiteral("redactScope");
const QString kListCols = QStringLiteral("listCols");
const QString kVisualSearchEnabled = QStringLiteral("visualSearchEnabled");
const QString kAutofillEnabled = QStringLiteral("autofillEnabled");
const QString kOptimizePhotos = QStringLiteral("optimizePhotos");
const QString kPhotoOptimizationConsent = QStringLiteral("photoOptimizationConsent");
const QString kOptimizeVideos = QStringLiteral("optimizeVideos");
const QString kPhotoCameraExtras = QStringLiteral("photoCameraExtras");
const QString kPhotoCameraExtrasConsent = QStringLiteral("photoCameraExtrasConsent");
const QString kPhotoQuality = QStringLiteral("photoOptimizationQuality");
const QString kShowHiddenEntry = QStringLiteral("showHiddenEntry");
const QString kRestrictWebRendering = QStringLiteral("restrict_web_rendering");
const QString kAutoLockSeconds = QStringLiteral("autoLockSeconds");
const QString kPasswordVerificationSeconds = QStringLiteral("passwordVerificationSeconds");
const QString kPasswordRevealSeconds = QStringLiteral("passwordRevealSeconds");

// Keys written directly.
const QString kGridLevel = QStringLiteral("gridLevel");
const QString kVisualIndexPauseUntil = QStringLiteral("visualIndexPauseUntil");
const QString kModelMirrors = QStringLiteral("vsearchModelMirrors");
// The item's id is appended, so each video has a key of its own: id "42" is stored under
// "vdur_42".
const QString kVideoDurationPrefix = QStringLiteral("vdur_");
const QString kPhotoOptimizationReport = QStringLiteral("photoOptimizationReport");
const QString kCoachHintsShown = QStringLiteral("coachHintsShown");
const QString kGearPeekCount = QStringLiteral("gearPeekCount");

constexpr std::initializer_list<int> kSlideshowIntervals = {1, 2, 3, 5, 10, 15, 30};
constexpr std::initializer_list<int> kAutoLockChoices = {-1, 0, 60, 300};
constexpr std::initializer_list<int> kVerificationChoices = {30, 60, 120, 300, 600};
constexpr std::initializer_list<int> kRevealChoices = {10, 15, 30, 60, 120};

// The decoding and the setters share these limits, so a value that a setter accepted is accepted
// again at the next start. Narrowing a range sends stored values outside it back to the default.
constexpr double kTextScaleMin = 0.8, kTextScaleMax = 1.4;
constexpr double kImageScoreMin = 0.1, kImageScoreMax = 0.6;
constexpr double kTextScoreMin = 0.05, kTextScoreMax = 0.3;
constexpr qint64 kDefaultAccent = 0xFFF6C84F;
constexpr qint64 kMaxAccent = 0xFFFFFFFF;
constexpr int kDefaultSortCode = 6;  // time, ascending
constexpr int kDefaultGridLevel = 2;
constexpr int kMaxGridLevel = 4;

// Process-wide copies; the defaults until a controller is made.
std::atomic<bool> g_frostedMenus{true};
// Enums are kept as int and cast back by the current...() functions. The casts stay within 0 to 2
// because decodeViewMode() clamps and setViewMode() rejects anything else.
std::atomic<int> g_mediaViewMode{static_cast<int>(ViewMode::timeline)};
std::atomic<int> g_fileViewMode{static_cast<int>(ViewMode::grid)};
std::atomic<int> g_autoLockSeconds{0};
std::atomic<bool> g_geoIndexEnabled{true};

// Only a stored integer counts: a double such as 3.0, a bool or a string reads as nothing, and the
// caller's default applies.
std::optional<qint64> asInt(const Stored& v) {
  if (!v) return std::nullopt;
  if (const qint64* i = std::get_if<qint64>(&*v)) return *i;
  return std::nullopt;
}

// A missing value or one of any other type reads as true.
bool notFalse(const Stored& v) {
  if (!v) return true;
  const bool* b = std::get_if<bool>(&*v);
  return b == nullptr || *b;
}

// The counterpart of notFalse() for settings that are off by default: a missing value or one of
// another type reads as false. Which of the two a setting uses decides its default.
bool onlyTrue(const Stored& v) {
  if (!v) return false;
  const bool* b = std::get_if<bool>(&*v);
  return b != nullptr && *b;
}

bool contains(std::initializer_list<int> set, qint64 value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

int inSet(const Stored& v, std::initializer_list<int> valid, int fallback) {
  const auto i = asInt(v);
  // Membership is tested on the 64-bit value before the cast, so a huge stored number cannot be
  // cut down into one that happens to be allowed.
  return i && contains(valid, *i) ? static_cast<int>(*i) : fallback;
}

// A finite integer or double within [lo, hi], as a double.
double inRange(const Stored& v, double lo, double hi, double fallback) {
  if (!v) return fallback;
  double x;
  if (const qint64* i = std::get_if<qint64>(&*v))
    x = static_cast<double>(*i);
  else if (const double* d = std::get_if<double>(&*v))
    x = *d;
  else
    return fallback;
  // Out-of-range values are replaced, not clamped: a stored text scale of 2.0 gives 1.0, not the
  // maximum 1.4.
  return std::isfinite(x) && x >= lo && x <= hi ? x : fallback;
}

std::optional<QString> decodeLocale(const Stored& v) {
  if (!v) return std::nullopt;
  const QString* s = std::get_if<QString>(&*v);
  // The match is exact, so a stored "de-CH" is dropped although setLocale() accepts it as input;
  // that setter stores the bare "de".
  if (s == nullptr || !isSupportedLanguage(*s)) return std::nullopt;
  return *s;
}

ThemeMode decodeThemeMode(const Stored& v) {
  if (v) {
    if (const QString* s = std::get_if<QString>(&*v)) {
      if (*s == QLatin1String("light")) return ThemeMode::light;
      if (*s == QLatin1String("dark")) return ThemeMode::dark;
    }
  }
  return ThemeMode::system;
}

ViewMode decodeViewMode(const Stored& v, ViewMode fallback) {
  const auto i = asInt(v);
  // Numbers outside the range are clamped and not replaced: a stored 7 becomes mode 2, and the
  // fallback is used only when there is no integer.
  return i ? static_cast<ViewMode>(std::clamp<qint64>(*i, 0, 2)) : fallback;
}

// The code is the field times two, plus one for descending. The older pair is read only when no
// valid code is stored: field 1 with ascending false gives 1 * 2 + 1 = 3. Nothing is written back
// here, so the pair goes on being used until setSort() stores a code.
int decodeSort(const KeyValueStore& store) {
  const auto code = asInt(store.value(kSortOrder));
  if (code && *code >= 0 && *code <= 7) return static_cast<int>(*code);
  // The pair the sort was stored as before the sort code existed.
  const auto field = asInt(store.value(kLegacySortField));
  const int f = field && *field >= 0 && *field <= 3 ? static_cast<int>(*field) : static_cast<int>(SortField::time);
  const auto asc = store.value(kLegacySortAsc);
  // Only a stored false means descending; a missing value or one of another type is ascending.
  const bool descending = asc && std::holds_alternative<bool>(*asc) && !std::get<bool>(*asc);
  return f * 2 + (descending ? 1 : 0);
}

qint64 decodeAccent(const Stored& v) {
  const auto i = asInt(v);
  return i && *i >= 0 && *i <= kMaxAccent ? *i : kDefaultAccent;
}

std::optional<bool> decodeCaptureGeo(const Stored& v) {
  if (!v) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  return std::nullopt;
}

RedactScope decodeRedactScope(const Stored& v) {
  const auto i = asInt(v);
  // With nothing stored, every field is in the scope.
  return RedactScope::fromBits(i ? *i : RedactScope::kAllBits);
}

QStringList decodeListColumns(const KeyValueStore& store) {
  const auto text = store.getString(kListCols);
  if (!text) return {QStringLiteral("size"), QStringLiteral("type"), QStringLiteral("date")};
  // An empty string is a list without columns, as setListColumns() stores it, and differs from a
  // missing key, which gives the three default columns. Without this line split() would return one
  // empty name.
  if (text->isEmpty()) return {};
  return text->split(QLatin1Char(','), Qt::KeepEmptyParts);
}

// On only when the setting is true and its consent was recorded.
bool decodeConsented(const KeyValueStore& store, const QString& key, const QString& consentKey) {
  // A missing consent compares unequal to 1, so a setting stored as true without it reads as off.
  return onlyTrue(store.value(key)) && asInt(store.value(consentKey)) == qint64{1};
}

PhotoQuality decodePhotoQuality(const Stored& v) {
  if (v) {
    if (const QString* s = std::get_if<QString>(&*v)) {
      if (const auto quality = photoQualityFromName(*s)) return *quality;
    }
  }
  return PhotoQuality::balanced;
}

// The language code of a locale name: "de-CH" → "de", "zh_Hant_TW" → "zh".
QString languageCodeOf(const QString& locale) {
  // Stops at the first separator of any kind or at the end, so "de_DE.UTF-8" gives "de" and an
  // empty name stays empty, which setLocale() then rejects.
  qsizetype end = 0;
  while (end < locale.size() && locale.at(end) != QLatin1Char('-') && locale.at(end) != QLatin1Char('_') &&
         locale.at(end) != QLatin1Char('.') && locale.at(end) != QLatin1Char('@'))
    ++end;
  return locale.left(end).toLower();
}

// Hands a bad argument back as a failed future, so that the caller meets it in the same place as a
// failed write.
template<typename T>
engine::Future<T> rejected(const QString& what, const QVariant& value) {
  return engine::makeFailedFuture<T>(std::make_exception_ptr(SettingArgumentError(what, value)));
}

// Completes once the store answered; a false answer is ignored, an error
// fails the future.
engine::Future<void> answered(const engine::Future<bool>& answer) {
  return answer.then(nullptr, [](const engine::Future<bool>& done) { done.result(); });
}

}  // namespace

// --- Value types --------------------------------------------------------------

QString themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return QStringLiteral("light");
    case ThemeMode::dark:
      return QStringLiteral("dark");
    case ThemeMode::system:
      break;
  }
  return QStringLiteral("system");
}

QString photoQualityName(PhotoQuality quality) {
  switch (quality) {
    case PhotoQuality::quality:
      return QStringLiteral("quality");
    case PhotoQuality::compact:
      return QStringLiteral("compact");
    case PhotoQuality::balanced:
      break;
  }
  return QStringLiteral("balanced");
}

// Goes through photoQualityName(), so the names are spelled in one place. A new quality has to be
// added to this list too, or its stored name would read as balanced. The comparison is
// case-sensitive.
std::optional<PhotoQuality> photoQualityFromName(const QString& name) {
  for (PhotoQuality q : {PhotoQuality::quality, PhotoQuality::balanced, PhotoQuality::compact})
    if (name == photoQualityName(q)) return q;
  return std::nullopt;
}

const std::vector<SupportedLanguage>& supportedLanguages() {
  static const std::vector<SupportedLanguage> languages = {
      {QStringLiteral("en"), QStringLiteral("English")},  {QStringLiteral("zh"), QStringLiteral("中文")},
      {QStringLiteral("ja"), QStringLiteral("日本語")},   {QStringLiteral("ko"), QStringLiteral("한국어")},
      {QStringLiteral("fr"), QStringLiteral("Français")}, {QStringLiteral("de"), QStringLiteral("Deutsch")},
      {QStringLiteral("es"), QStringLiteral("Español")},  {QStringLiteral("ru"), QStringLiteral("Русский")},
  };
  return languages;
}

bool isSupportedLanguage(const QString& code) {
  const auto& all = supportedLanguages();
  return std::any_of(all.begin(), all.end(), [&](const SupportedLanguage& l) { return l.code == code; });
}

// --- Process-wide copies --------------------------------------------------------

bool currentFrostedMenus() { return g_frostedMenus.load(); }
ViewMode currentMediaViewMode() { return static_cast<ViewMode>(g_mediaViewMode.load()); }
ViewMode currentFileViewMode() { return static_cast<ViewMode>(g_fileViewMode.load()); }
int currentAutoLockSeconds() { return g_autoLockSeconds.load(); }
bool currentGeoIndexEnabled() { return g_geoIndexEnabled.load(); }

// --- SettingsController -----------------------------------------------------------

namespace {
// Called from the initialiser of locale_, the first one to read the store, so a null store throws
// before anything goes through the pointer. Members are initialised in the order of their
// declaration, so store_ and then locale_ must stay declared ahead of the other settings.
const KeyValueStore& checkedStore(const std::shared_ptr<KeyValueStore>& store) {
  if (!store) throw std::invalid_argument("SettingsController needs a store");
  return *store;
}
}  // namespace

// Every read is untyped and goes through the key's decoding rule, except the
// typed reads of "listCols", "autofillEnabled" and "optimizeVideos".
SettingsController::SettingsController(std::shared_ptr<KeyValueStore> store, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      locale_(decodeLocale(checkedStore(store_).value(kLocale))),
      theme_(decodeThemeMode(store_->value(kThemeMode))),
      textScale_(inRange(store_->value(kTextScale), kTextScaleMin, kTextScaleMax, 1.0)),
      frosted_(notFalse(store_->value(kFrostedMenus))),
      photoTime_(notFalse(store_->value(kPhotoTimeOrigin))),
      fileTime_(onlyTrue(store_->value(kFileTimeOrigin))),
      imageScore_(inRange(store_->value(kImageSearchMinScore), kImageScoreMin, kImageScoreMax, 0.3)),
      textScore_(inRange(store_->value(kTextSearchMinScore), kTextScoreMin, kTextScoreMax, 0.12)),
      videoMute_(notFalse(store_->value(kVideoMuteOnOpen))),
      liveMute_(onlyTrue(store_->value(kLiveMuteOnPlay))),
      slideInterval_(inSet(store_->value(kSlideshowInterval), kSlideshowIntervals, 3)),
      slideRepeat_(notFalse(store_->value(kSlideshowRepeat))),
      mediaView_(decodeViewMode(store_->value(kMediaView), ViewMode::timeline)),
      fileView_(decodeViewMode(store_->value(kFileView), ViewMode::grid)),
      sort_(decodeSort(*store_)),
      accent_(decodeAccent(store_->value(kAccentColor))),
      captureGeo_(decodeCaptureGeo(store_->value(kCaptureGeo))),
      geoIndex_(notFalse(store_->value(kGeoIndexEnabled))),
      syncAllowMetered_(onlyTrue(store_->value(kSyncAllowMetered))),
      shareRedacted_(onlyTrue(store_->value(kShareRedactedDefault))),
      redactScope_(decodeRedactScope(store_->value(kRedactScope))),
      listColumns_(decodeListColumns(*store_)),
      visualSearch_(onlyTrue(store_->value(kVisualSearchEnabled))),
      autofill_(store_->getBool(kAutofillEnabled).value_or(false)),
      optimizePhotos_(decodeConsented(*store_, kOptimizePhotos, kPhotoOptimizationConsent)),
      optimizeVideos_(store_->getBool(kOptimizeVideos).value_or(false)),
      cameraExtras_(decodeConsented(*store_, kPhotoCameraExtras, kPhotoCameraExtrasConsent)),
      photoQuality_(decodePhotoQuality(store_->value(kPhotoQuality))),
      hiddenEntry_(notFalse(store_->value(kShowHiddenEntry))),
      restrictedWeb_(notFalse(store_->value(kRestrictWebRendering))),
      autoLock_(inSet(store_->value(kAutoLockSeconds), kAutoLockChoices, 0)),
      verification_(inSet(store_->value(kPasswordVerificationSeconds), kVerificationChoices, 120)),
      reveal_(inSet(store_->value(kPasswordRevealSeconds), kRevealChoices, 30)) {
  // Publishes the decoded values for code without a controller. With more than one controller in
  // the process, the one made or changed last decides these copies.
  g_frostedMenus = frosted_.value();
  g_mediaViewMode = static_cast<int>(mediaView_.value());
  g_fileViewMode = static_cast<int>(fileView_.value());
  g_autoLockSeconds = autoLock_.value();
  g_geoIndexEnabled = geoIndex_.value();
}

SettingsController::~SettingsController() = default;

// Getting the process-wide store may throw; the error is turned into a failed future here, as the
// other overload does for the rest of the loading.
engine::Future<std::shared_ptr<SettingsController>> SettingsController::load(MeteredNetworkPolicy policy) {
  std::shared_ptr<KeyValueStore> store;
  try {
    store = PreferenceKeyValueStore::instance();
  } catch (...) {
    return engine::makeFailedFuture<std::shared_ptr<SettingsController>>(std::current_exception());
  }
  return load(std::move(store), std::move(policy));
}

// The work is done before the call returns, so the future is already complete. A null store also
// ends up as its error, through the throw in the constructor.
engine::Future<std::shared_ptr<SettingsController>> SettingsController::load(std::shared_ptr<KeyValueStore> store,
                                                                             MeteredNetworkPolicy policy) {
  try {
    auto controller = std::make_shared<SettingsController>(std::move(store));
    controller->setMeteredNetworkPolicy(std::move(policy));
    return engine::makeReadyFuture(std::move(controller));
  } catch (...) {
    return engine::makeFailedFuture<std::shared_ptr<SettingsController>>(std::current_exception());
  }
}

// The callback captures the controller itself, so it must not be run after the controller is gone.
std::function<void()> SettingsController::notifier() {
  return [this] { emit changed(); };
}

// The write holds its own reference to the store and needs nothing from the controller. A
// committed callback takes the place of the notifier, so it has to emit changed() itself.
engine::Future<void> SettingsController::saveBool(ConfirmedSetting<bool>& setting, const QString& key, bool on,
                                                  std::function<void()> committed) {
  return setting.save(
      on, [store = store_, key, on] { return store->setBool(key, on); }, committed ? std::move(committed) : notifier());
}

engine::Future<void> SettingsController::saveSeconds(ConfirmedSetting<int>& setting, const QString& key, int seconds,
                                                     std::initializer_list<int> valid,
                                                     std::function<void()> committed) {
  // Tested before save(), so a rejected number starts no write and leaves the setting and its
  // listeners untouched.
  if (!contains(valid, seconds))
    return rejected<void>(QStringLiteral("%1 does not allow %2 seconds").arg(key).arg(seconds), seconds);
  return setting.save(
      seconds, [store = store_, key, seconds] { return store->setInt(key, seconds); },
      committed ? std::move(committed) : notifier());
}

engine::Future<void> SettingsController::setLocale(const std::optional<QString>& locale) {
  // Following the system language is stored as the absence of the key, which decodeLocale() reads
  // back as nothing.
  if (!locale) {
    return locale_.save(
        std::nullopt, [store = store_] { return store->remove(kLocale); }, notifier());
  }
  // Only the language part is kept: "zh_Hant_TW" is stored as "zh". The error below names the
  // locale as it was given.
  const QString code = languageCodeOf(*locale);
  if (!isSupportedLanguage(code)) return rejected<void>(QStringLiteral("Unsupported locale: %1").arg(*locale), *locale);
  return locale_.save(
      code, [store = store_, code] { return store->setString(kLocale, code); }, notifier());
}

engine::Future<void> SettingsController::setThemeMode(ThemeMode mode) {
  const QString name = themeModeName(mode);
  return theme_.save(
      mode, [store = store_, name] { return store->setString(kThemeMode, name); }, notifier());
}

engine::Future<void> SettingsController::setTextScale(double scale) {
  // Finiteness has to be tested separately, because comparisons with NaN are false and would let
  // it pass the range test.
  if (!std::isfinite(scale) || scale < kTextScaleMin || scale > kTextScaleMax)
    return rejected<void>(QStringLiteral("Text scale out of range: %1").arg(scale), scale);
  return textScale_.save(
      scale, [store = store_, scale] { return store->setDouble(kTextScale, scale); }, notifier());
}

engine::Future<void> SettingsController::setFrostedMenus(bool on) {
  // The process-wide copy is updated before the signal, so a listener that calls
  // currentFrostedMenus() sees the new value. It is set from the setting's own value, not from the
  // argument.
  return saveBool(frosted_, kFrostedMenus, on, [this] {
    g_frostedMenus = frosted_.value();
    emit changed();
  });
}

engine::Future<void> SettingsController::setPhotoTimeUseOrigin(bool on) {
  return saveBool(photoTime_, kPhotoTimeOrigin, on);
}

engine::Future<void> SettingsController::setFileTimeUseOrigin(bool on) {
  return saveBool(fileTime_, kFileTimeOrigin, on);
}

// Serves both scores; the flag picks the limits, the key and the setting, which must belong
// together. An unusable score is thrown from the call itself, before any write, and does not come
// back as a failed future.
engine::Future<void> SettingsController::setSearchScore(bool text, double score) {
  const double lo = text ? kTextScoreMin : kImageScoreMin;
  const double hi = text ? kTextScoreMax : kImageScoreMax;
  if (!std::isfinite(score) || score < lo || score > hi)
    throw SettingArgumentError(QStringLiteral("Search score out of range: %1").arg(score), score);
  const QString key = text ? kTextSearchMinScore : kImageSearchMinScore;
  return (text ? textScore_ : imageScore_)
      .save(
          score, [store = store_, key, score] { return store->setDouble(key, score); }, notifier());
}

engine::Future<void> SettingsController::setImageSearchMinScore(double score) { return setSearchScore(false, score); }

engine::Future<void> SettingsController::setTextSearchMinScore(double score) { return setSearchScore(true, score); }

engine::Future<void> SettingsController::setVideoMuteOnOpen(bool on) {
  return saveBool(videoMute_, kVideoMuteOnOpen, on);
}

engine::Future<void> SettingsController::setLiveMuteOnPlay(bool on) { return saveBool(liveMute_, kLiveMuteOnPlay, on); }

engine::Future<void> SettingsController::setSlideshowInterval(int seconds) {
  return saveSeconds(slideInterval_, kSlideshowInterval, seconds, kSlideshowIntervals);
}

engine::Future<void> SettingsController::setSlideshowRepeat(bool on) {
  return saveBool(slideRepeat_, kSlideshowRepeat, on);
}

engine::Future<void> SettingsController::setViewMode(bool media, ViewMode mode) {
  // An enum can hold a number without a name through a cast, so the range is tested on the int
  // that is going to be stored.
  const int m = static_cast<int>(mode);
  if (m < 0 || m > 2) return rejected<void>(QStringLiteral("Unknown view mode: %1").arg(m), m);
  const QString key = media ? kMediaView : kFileView;
  return confirmedViewMode(media).save(
      mode, [store = store_, key, m] { return store->setInt(key, m); },
      [this, media] {
        (media ? g_mediaViewMode : g_fileViewMode) = static_cast<int>(confirmedViewMode(media).value());
        emit changed();
      });
}

engine::Future<void> SettingsController::setSort(SortField field, bool ascending) {
  const int f = static_cast<int>(field);
  if (f < 0 || f > 3) return rejected<void>(QStringLiteral("Unknown sort field: %1").arg(f), f);
  // Must match decodeSort(): field 2 descending is stored as 2 * 2 + 1 = 5. The two older keys are
  // left as they are, since a valid code goes before them.
  const int code = f * 2 + (ascending ? 0 : 1);
  return sort_.save(
      code, [store = store_, code] { return store->setInt(kSortOrder, code); }, notifier());
}

// The colour is a 64-bit number because opaque values such as 0xFFF6C84F do not fit a signed
// 32-bit int. Like a search score, a value out of range is thrown from the call.
engine::Future<void> SettingsController::setAccentColor(qint64 argb) {
  if (argb < 0 || argb > kMaxAccent)
    throw SettingArgumentError(QStringLiteral("Accent colour out of range: %1").arg(argb), argb);
  return accent_.save(
      argb, [store = store_, argb] { return store->setInt(kAccentColor, argb); }, notifier());
}

// The setting is an optional bool, with nothing meaning that no choice is stored, so it cannot go
// through saveBool(). Once set, this method cannot take it back to nothing.
engine::Future<void> SettingsController::setCaptureGeo(bool on) {
  return captureGeo_.save(
      on, [store = store_, on] { return store->setBool(kCaptureGeo, on); }, notifier());
}

engine::Future<void> SettingsController::setGeoIndexEnabled(bool on) {
  return saveBool(geoIndex_, kGeoIndexEnabled, on, [this] {
    g_geoIndexEnabled = geoIndex_.value();
    emit changed();
  });
}

engine::Future<void> SettingsController::setSyncAllowMetered(bool on) {
  return saveBool(syncAllowMetered_, kSyncAllowMetered, on, [this] {
    // The network policy hears of the change before the listeners do, and only once the save has
    // committed. It may be empty.
    if (meteredPolicy_) meteredPolicy_(syncAllowMetered_.value());
    emit changed();
  });
}

engine::Future<void> SettingsController::setShareRedactedByDefault(bool on) {
  return saveBool(shareRedacted_, kShareRedactedDefault, on);
}

engine::Future<void> SettingsController::setRedactField(RedactField field, bool on) {
  // Counts requests, not successful saves: the number goes up before the write starts and stays up
  // if it fails.
  ++redactFieldRevisions_[field];
  // The new scope is worked out from the one that update() passes in. Taking it from a scope read
  // here could let two quick changes to different fields start from the same bits, and the second
  // would undo the first.
  return redactScope_.update(
      [field, on](const RedactScope& adopted) { return adopted.withField(field, on); },
      [store = store_](const RedactScope& candidate) { return store->setInt(kRedactScope, candidate.bits()); },
      notifier());
}

engine::Future<void> SettingsController::setListColumns(const QStringList& columns) {
  // The names are joined without escaping, so a column name must not contain a comma: "size,date"
  // is split into two columns at the next start.
  const QString joined = columns.join(QLatin1Char(','));
  return listColumns_.save(
      columns, [store = store_, joined] { return store->setString(kListCols, joined); }, notifier());
}

engine::Future<void> SettingsController::setVisualSearchEnabled(bool on) {
  return saveBool(visualSearch_, kVisualSearchEnabled, on);
}

// When switching on, the consent is the first step and the switch the second, since
// decodeConsented() needs both; a stop between them leaves the setting off at the next start.
// Switching off writes the switch alone, so the recorded consent remains.
engine::Future<void> SettingsController::setOptimizePhotos(bool on) {
  std::vector<ConfirmedSetting<bool>::Write> steps;
  if (on) steps.push_back([store = store_] { return store->setInt(kPhotoOptimizationConsent, 1); });
  steps.push_back([store = store_, on] { return store->setBool(kOptimizePhotos, on); });
  return optimizePhotos_.saveSteps(on, std::move(steps), notifier());
}

engine::Future<void> SettingsController::setOptimizeVideos(bool on) {
  return saveBool(optimizeVideos_, kOptimizeVideos, on);
}

// The same two steps as in setOptimizePhotos(), with a consent key of its own, so agreeing to one
// does not switch on the other.
engine::Future<void> SettingsController::setAllowCameraExtras(bool on) {
  std::vector<ConfirmedSetting<bool>::Write> steps;
  if (on) steps.push_back([store = store_] { return store->setInt(kPhotoCameraExtrasConsent, 1); });
  steps.push_back([store = store_, on] { return store->setBool(kPhotoCameraExtras, on); });
  return cameraExtras_.saveSteps(on, std::move(steps), notifier());
}

engine::Future<void> SettingsController::setPhotoQuality(PhotoQuality quality) {
  const QString name = photoQualityName(quality);
  return photoQuality_.save(
      quality, [store = store_, name] { return store->setString(kPhotoQuality, name); }, notifier());
}

engine::Future<void> SettingsController::setShowHiddenEntry(bool on) {
  return saveBool(hiddenEntry_, kShowHiddenEntry, on);
}

engine::Future<void> SettingsController::setRestrictWebRendering(bool on) {
  return saveBool(restrictedWeb_, kRestrictWebRendering, on);
}

// As with the frosted menus, the process-wide copy follows only when the save commits, so
// currentAutoLockSeconds() does not run ahead of it.
engine::Future<void> SettingsController::setAutoLockSeconds(int seconds) {
  return saveSeconds(autoLock_, kAutoLockSeconds, seconds, kAutoLockChoices, [this] {
    g_autoLockSeconds = autoLock_.value();
    emit changed();
  });
}

engine::Future<void> SettingsController::setPasswordVerificationSeconds(int seconds) {
  return saveSeconds(verification_, kPasswordVerificationSeconds, seconds, kVerificationChoices);
}

engine::Future<void> SettingsController::setPasswordRevealSeconds(int seconds) {
  return saveSeconds(reveal_, kPasswordRevealSeconds, seconds, kRevealChoices);
}

// --- Directly written values ------------------------------------------------------

int SettingsController::gridLevel() const {
  // A level set in this run goes before the stored one. Until then the store is read at each call
  // and its number clamped, so a stored 9 gives 4.
  if (gridLevel_) return *gridLevel_;
  const auto stored = store_->getInt(kGridLevel);
  return stored ? static_cast<int>(std::clamp<qint64>(*stored, 0, kMaxGridLevel)) : kDefaultGridLevel;
}

// The level is adopted at once, without waiting for the store. The caller's options decide whether
// listeners are told and whether a false answer counts as a failure.
engine::Future<void> SettingsController::setGridLevel(int level, GridLevelWrite how) {
  level = std::clamp(level, 0, kMaxGridLevel);
  // Before the first call nothing is held in memory, so that call counts as a change even when the
  // store already has the same level.
  const bool levelChanged = !gridLevel_ || *gridLevel_ != level;
  // Repeating the current level costs no write, unless the caller wants the store's confirmation;
  // then it is written again.
  if (!levelChanged && !how.requireAcknowledgement) return engine::makeReadyFuture();
  ++gridRevision_;
  // Set before the signal, so that a listener asking for gridLevel() gets the new one.
  gridLevel_ = level;
  if (how.notify && levelChanged) emit changed();
  const auto answer = store_->setInt(kGridLevel, level);
  if (!how.requireAcknowledgement) return answered(answer);
  // Stricter than answered(): here a false answer fails the future too, not only an error of the
  // store.
  return answer.then(nullptr, [](const engine::Future<bool>& done) {
    if (!done.result()) throw SettingStateError("Grid preference save was not acknowledged");
  });
}

QStringList SettingsController::modelMirrorHosts() const {
  static const QStringList kDefaults = {QStringLiteral("https://www.modelscope.cn"),
                                        QStringLiteral("https://huggingface.co")};
  const auto stored = store_->getStringList(kModelMirrors);
  // The list is taken whole or not at all: it needs exactly two entries, and one unusable address
  // brings back both defaults.
  if (!stored || stored->size() != 2) return kDefaults;
  for (const QString& host : *stored) {
    const QUrl url(host, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
      return kDefaults;
  }
  return *stored;
}

qint64 SettingsController::visualIndexPauseUntil() const { return store_->getInt(kVisualIndexPauseUntil).value_or(0); }

// The stored time is wall-clock milliseconds since 1970, so a pause lasts across restarts and
// moves with changes to the system clock. Without a stored time the end is 0, which is not paused;
// at the exact end the pause is over.
bool SettingsController::visualIndexPaused() const {
  return engine::Clock::instance().wallNow().toMSecsSinceEpoch() < visualIndexPauseUntil();
}

engine::Future<void> SettingsController::pauseVisualIndex(std::chrono::milliseconds duration) {
  const qint64 until = engine::Clock::instance().wallNow().toMSecsSinceEpoch() + duration.count();
  // The write can outlast the controller, so the callback holds a guarded pointer and skips the
  // signal when the controller is gone.
  QPointer<SettingsController> self(this);
  return store_->setInt(kVisualIndexPauseUntil, until).then(nullptr, [self](const engine::Future<bool>& done) {
    // Throws if the write failed, so changed() is emitted only after a successful one and the
    // caller gets the error.
    done.result();
    if (self) emit self->changed();
  });
}

std::optional<qint64> SettingsController::videoDurationMs(const QString& itemId) const {
  return store_->getInt(kVideoDurationPrefix + itemId);
}

// Writes without emitting changed(), so a caller that shows durations has to update itself.
engine::Future<void> SettingsController::setVideoDurationMs(const QString& itemId, qint64 milliseconds) {
  return answered(store_->setInt(kVideoDurationPrefix + itemId, milliseconds));
}

std::optional<QJsonObject> SettingsController::photoOptimizationReportJson() const {
  const auto text = store_->getString(kPhotoOptimizationReport);
  if (!text) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  // Text that does not parse and JSON that is not an object, such as an array, both read as no
  // report.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// Stored as compact JSON text, which photoOptimizationReportJson() parses again at each call.
// Listeners are told once the write has succeeded, if the controller still exists.
engine::Future<void> SettingsController::setPhotoOptimizationReportJson(const QJsonObject& report) {
  const QString text = QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact));
  QPointer<SettingsController> self(this);
  return store_->setString(kPhotoOptimizationReport, text).then(nullptr, [self](const engine::Future<bool>& done) {
    done.result();
    if (self) emit self->changed();
  });
}

bool SettingsController::hintShown(const QString& hintId) const {
  const auto shown = store_->getStringList(kCoachHintsShown);
  return shown && shown->contains(hintId);
}

engine::Future<void> SettingsController::markHintShown(const QString& hintId) {
  // The whole list is read, extended and written back. Because the store shows a change to reads
  // at once, two hints marked in a row are both kept even if the first write is still on its way.
  // A hint already in the list costs no write.
  QStringList shown = store_->getStringList(kCoachHintsShown).value_or(QStringList());
  if (shown.contains(hintId)) return engine::makeReadyFuture();
  shown.append(hintId);
  return answered(store_->setStringList(kCoachHintsShown, shown));
}

// Nothing but the two removals is stored. The saved value is a plain counter, one above the
// current revision, so that each reset differs from the last and goes through the same steps and
// signal as a setting.
engine::Future<void> SettingsController::resetHints() {
  std::vector<ConfirmedSetting<qint64>::Write> steps;
  steps.push_back([store = store_] { return store->remove(kCoachHintsShown); });
  steps.push_back([store = store_] { return store->remove(kGearPeekCount); });
  return hintReset_.saveSteps(hintReset_.revision() + 1, std::move(steps), notifier());
}

// --- SettingsScope --------------------------------------------------------------------

void SettingsScope::provide(QWidget* host, SettingsController* controller) {
  engine::Scope<SettingsController>::provide(host, controller);
}

// For widgets that cannot work without settings: a missing scope is a programming error and
// throws, so the reference returned always refers to a controller.
SettingsController& SettingsScope::of(const QWidget* widget) {
  SettingsController* controller = engine::Scope<SettingsController>::of(widget);
  if (controller == nullptr) throw std::logic_error("SettingsScope::of: no SettingsScope encloses this widget");
  return *controller;
}

}  // namespace orlimar
