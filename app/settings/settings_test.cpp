/*
 * Drives a SettingsController over an in-memory store whose writes stay unanswered until a test
 * answers them, so the state before, during and after a write can each be checked. Stored values
 * go in through the store's map and come out through the getters; setters go the other way,
 * through the list of recorded writes. Tables of cases cover decoding, accepted values and
 * rejected values, and a fake clock moves time for timeouts and pauses. A controller reads the
 * store when it is built, so a test seeds the map before it calls make(). The last tests use the
 * real preference store in a temporary directory and look up controllers through a widget tree.
 */
#include "settings/settings.h"

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/preference_store.h"
#include "engine/platform/scoped_override.h"
#include "support/qt_print.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::PreferenceValue;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// A preference store whose writes are answered by hand. Like the real one, a
// change is visible to reads at once and changes land in call order, so
// `values` is what the disk ends up with whatever order the answers come in.
class FakeStore final : public KeyValueStore {
 public:
  // One recorded change. The promise stays with the record, so a test can finish it at any later
  // moment with true, false or an exception, or leave it open to play a store that does not
  // respond.
  struct Write {
    QString key;
    std::optional<PreferenceValue> value;  // nothing: removal
    engine::Promise<bool> answer;
  };

  // What reads see. Tests also assign it directly to set up stored state, which adds nothing to
  // `writes`, so an empty `writes` still proves that the controller itself wrote nothing.
  QMap<QString, PreferenceValue> values;
  // Grows in call order and is never shortened, so an index given to answer() keeps naming the
  // same write for the life of the store.
  std::vector<Write> writes;

  // An absent key gives nullopt rather than some default value, which leaves the choice of default
  // to the controller under test.
  std::optional<PreferenceValue> value(const QString& key) const override {
    const auto it = values.constFind(key);
    return it == values.cend() ? std::nullopt : std::optional<PreferenceValue>(*it);
  }
  engine::Future<bool> setBool(const QString& k, bool v) override { return record(k, PreferenceValue(v)); }
  engine::Future<bool> setInt(const QString& k, qint64 v) override { return record(k, PreferenceValue(v)); }
  engine::Future<bool> setDouble(const QString& k, double v) override { return record(k, PreferenceValue(v)); }
  engine::Future<bool> setString(const QString& k, const QString& v) override { return record(k, PreferenceValue(v)); }
  engine::Future<bool> setStringList(const QString& k, const QStringList& v) override {
    return record(k, PreferenceValue(v));
  }
  engine::Future<bool> remove(const QString& k) override { return record(k, std::nullopt); }

  // Finishing a write does not touch `values`: a change answered with false is still visible to
  // reads. An index for which no write was recorded throws from at().
  void answer(std::size_t i, bool stored = true) { writes.at(i).answer.setValue(stored); }
  // Answers every write with true, also those that the answers start.
  void settle() {
    // Answering a write can make the controller issue another, so each round answers what is open,
    // pumps events and looks again. If a setter sends its second write only after the first is
    // answered, round one answers the first, round two the second, and round three finds nothing
    // open and returns. The limit of 100 keeps an endless chain of writes from hanging the test.
    for (int round = 0; round < 100; ++round) {
      bool answered = false;
      for (auto& w : writes) {
        if (!w.answer.isFinished()) {
          w.answer.setValue(true);
          answered = true;
        }
      }
      pumpEvents();
      if (!answered) return;
    }
  }

 private:
  // Every setter and remove() end here. The map is changed before the future is returned, so a
  // read made right after the call already sees the new state, although the write is still
  // unanswered.
  engine::Future<bool> record(const QString& key, std::optional<PreferenceValue> value) {
    if (value)
      values.insert(key, *value);
    else
      values.remove(key);
    // The move has to come after the map update above, which still reads `value`. The empty braces
    // create a fresh, unfinished promise for this write.
    writes.push_back({key, std::move(value), {}});
    return writes.back().answer.future();
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  engine::FakeClock clock;
  // Declared after `clock`, so it is built after the clock it installs and destroyed before it.
  engine::ScopedClock useClock{clock};
  // Tests that loop over cases replace this pointer to start with an empty write list. They must
  // call make() afterwards, because a controller works on the store it was built with.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

  std::unique_ptr<SettingsController> make() { return std::make_unique<SettingsController>(store); }
};

// --- Reading ---------------------------------------------------------------------

using Entries = QMap<QString, PreferenceValue>;
using Getter = std::function<QVariant(const SettingsController&)>;

// An invalid QVariant stands for "not set", so a table row can expect QVariant() and still tell it
// apart from a set value such as false.
QVariant opt(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }
QVariant opt(const std::optional<bool>& v) { return v ? QVariant(*v) : QVariant(); }

// One row: the whole content of the store, the getter to ask and the answer it must give. QVariant
// lets rows for settings of different types share one table, and `what` names the row when it
// fails.
struct DecodeCase {
  const char* what;
  Entries stored;
  Getter get;
  QVariant expected;
};

const Getter locale = [](const SettingsController& s) { return opt(s.locale()); };
const Getter theme = [](const SettingsController& s) { return QVariant(static_cast<int>(s.themeMode())); };
const Getter textScale = [](const SettingsController& s) { return QVariant(s.textScale()); };
const Getter mediaView = [](const SettingsController& s) { return QVariant(static_cast<int>(s.viewMode(true))); };
const Getter fileView = [](const SettingsController& s) { return QVariant(static_cast<int>(s.viewMode(false))); };
// Packs field and direction into one number laid out like the stored sort code: twice the field,
// plus one for descending. Size is field 1, so size descending is 1 * 2 + 1 = 3; the default, time
// ascending, is 3 * 2 + 0 = 6.
const Getter sortCode = [](const SettingsController& s) {
  return QVariant(static_cast<int>(s.sortField()) * 2 + (s.sortAsc() ? 0 : 1));
};
const Getter accent = [](const SettingsController& s) { return QVariant(s.accentColor()); };
const Getter redact = [](const SettingsController& s) { return QVariant(s.redactScope().bits()); };
const Getter columns = [](const SettingsController& s) { return QVariant(s.listColumns()); };
const Getter quality = [](const SettingsController& s) { return QVariant(static_cast<int>(s.photoQuality())); };
const Getter autoLock = [](const SettingsController& s) { return QVariant(s.autoLockSeconds()); };
const Getter slideshow = [](const SettingsController& s) { return QVariant(s.slideshowInterval()); };
const Getter reveal = [](const SettingsController& s) { return QVariant(s.passwordRevealSeconds()); };
const Getter verification = [](const SettingsController& s) { return QVariant(s.passwordVerificationSeconds()); };
// Has three outcomes, true, false and not set, so it goes through opt() instead of being flattened
// to a bool.
const Getter captureGeo = [](const SettingsController& s) { return opt(s.captureGeo()); };
const Getter frosted = [](const SettingsController& s) { return QVariant(s.frostedMenus()); };
const Getter fileTime = [](const SettingsController& s) { return QVariant(s.fileTimeUseOrigin()); };
const Getter optimizePhotos = [](const SettingsController& s) { return QVariant(s.optimizePhotos()); };
const Getter cameraExtras = [](const SettingsController& s) { return QVariant(s.allowCameraExtras()); };
const Getter optimizeVideos = [](const SettingsController& s) { return QVariant(s.optimizeVideos()); };
const Getter imageScore = [](const SettingsController& s) { return QVariant(s.imageSearchMinScore()); };
const Getter textScore = [](const SettingsController& s) { return QVariant(s.textSearchMinScore()); };

// These helpers pin the type of a stored value, not just its number, because decoding depends on
// it: D(60.0) under autoLockSeconds reads as the default 0, although the integer 60 is a value the
// setter takes.
PreferenceValue I(qint64 v) { return PreferenceValue(v); }
PreferenceValue D(double v) { return PreferenceValue(v); }
PreferenceValue B(bool v) { return PreferenceValue(v); }
PreferenceValue S(const char* v) { return PreferenceValue(QString::fromUtf8(v)); }

TEST_F(SettingsTest, AnEmptyStoreReadsAsTheDefaults) {
  const auto s = make();
  EXPECT_EQ(s->locale(), std::nullopt);
  EXPECT_EQ(s->themeMode(), ThemeMode::system);
  EXPECT_DOUBLE_EQ(s->textScale(), 1.0);
  EXPECT_TRUE(s->frostedMenus());
  EXPECT_TRUE(s->photoTimeUseOrigin());
  EXPECT_FALSE(s->fileTimeUseOrigin());
  EXPECT_DOUBLE_EQ(s->imageSearchMinScore(), 0.3);
  EXPECT_DOUBLE_EQ(s->textSearchMinScore(), 0.12);
  EXPECT_TRUE(s->videoMuteOnOpen());
  EXPECT_FALSE(s->liveMuteOnPlay());
  EXPECT_EQ(s->slideshowInterval(), 3);
  EXPECT_TRUE(s->slideshowRepeat());
  EXPECT_EQ(s->viewMode(true), ViewMode::timeline);
  EXPECT_EQ(s->viewMode(false), ViewMode::grid);
  EXPECT_EQ(s->sortField(), SortField::time);
  EXPECT_TRUE(s->sortAsc());
  EXPECT_EQ(s->accentColor(), 0xFFF6C84Fu);
  // Not set is a state of its own here, distinct from a stored false.
  EXPECT_EQ(s->captureGeo(), std::nullopt);
  EXPECT_TRUE(s->geoIndexEnabled());
  EXPECT_FALSE(s->syncAllowMetered());
  EXPECT_FALSE(s->shareRedactedByDefault());
  // 31 is 1 + 2 + 4 + 8 + 16, so all five scope bits start switched on.
  EXPECT_EQ(s->redactScope(), RedactScope::fromBits(31));
  EXPECT_EQ(s->listColumns(), (QStringList{"size", "type", "date"}));
  EXPECT_FALSE(s->visualSearchEnabled());
  EXPECT_FALSE(s->autofillEnabled());
  EXPECT_FALSE(s->optimizePhotos());
  EXPECT_FALSE(s->optimizeVideos());
  EXPECT_FALSE(s->allowCameraExtras());
  EXPECT_EQ(s->photoQuality(), PhotoQuality::balanced);
  EXPECT_TRUE(s->showHiddenEntry());
  EXPECT_TRUE(s->restrictWebRendering());
  EXPECT_EQ(s->autoLockSeconds(), 0);
  EXPECT_EQ(s->passwordVerificationSeconds(), 120);
  EXPECT_EQ(s->passwordRevealSeconds(), 30);
  EXPECT_EQ(s->gridLevel(), 2);
  EXPECT_FALSE(s->visualIndexPaused());
  EXPECT_EQ(s->photoOptimizationReportJson(), std::nullopt);
  EXPECT_FALSE(s->hintShown(QStringLiteral("any")));

  // These copies belong to the process and outlive a controller, so values from an earlier test
  // may still be in them. They match the defaults here because building a controller overwrites
  // them with what it loaded.
  EXPECT_TRUE(currentFrostedMenus());
  EXPECT_EQ(currentMediaViewMode(), ViewMode::timeline);
  EXPECT_EQ(currentFileViewMode(), ViewMode::grid);
  EXPECT_EQ(currentAutoLockSeconds(), 0);
  EXPECT_TRUE(currentGeoIndexEnabled());
  EXPECT_TRUE(store->writes.empty());  // loading never writes
}

// A bad value is handled differently from key to key. View modes are clamped, so 7 reads as 2 and
// -3 as 0. Scales, scores and the values limited to a fixed set fall back to the default instead,
// so a text scale of 1.45 reads as 1.0 and not as the upper bound 1.4. Switches that default to
// true turn off only for a stored false, and those that default to false turn on only for a stored
// true; the integers 0 and 1 do not count.
TEST_F(SettingsTest, StoredValuesDecodeByTheirKeysRules) {
  // Infinity and NaN get rows of their own because NaN fails every ordered comparison, so a test
  // of the form "below the minimum or above the maximum" would let it pass.
  const double inf = std::numeric_limits<double>::infinity();
  // Sort code 9 is out of range, so the older pair of keys decides: field 1 with sortAsc false
  // gives 1 * 2 + 1 = 3. A bad old field gives time, hence 6, and a direction of another type
  // counts as ascending, so field 2 gives 4. The redaction scope keeps only its five low bits: 14
  // + 64 reads as 14, and 32 alone as 0. Columns are split at commas without trimming, so a
  // leading space and an empty last name survive, while an empty text means no columns at all.
  const std::vector<DecodeCase> cases = {
      {"locale code", {{"locale", S("ja")}}, locale, QString("ja")},
      {"locale unsupported", {{"locale", S("it")}}, locale, QVariant()},
      {"locale with region", {{"locale", S("de-CH")}}, locale, QVariant()},
      {"theme light", {{"themeMode", S("light")}}, theme, int(ThemeMode::light)},
      {"theme dark", {{"themeMode", S("dark")}}, theme, int(ThemeMode::dark)},
      {"theme unknown", {{"themeMode", S("sepia")}}, theme, int(ThemeMode::system)},
      {"theme wrong type", {{"themeMode", I(1)}}, theme, int(ThemeMode::system)},
      {"text scale integer", {{"textScale", I(1)}}, textScale, 1.0},
      {"text scale in range", {{"textScale", D(1.2)}}, textScale, 1.2},
      {"text scale lower bound", {{"textScale", D(0.8)}}, textScale, 0.8},
      {"text scale above", {{"textScale", D(1.45)}}, textScale, 1.0},
      {"text scale infinite", {{"textScale", D(inf)}}, textScale, 1.0},
      {"text scale NaN", {{"textScale", D(std::nan(""))}}, textScale, 1.0},
      {"text scale string", {{"textScale", S("1.2")}}, textScale, 1.0},
      {"image score", {{"imageSearchMinScore", D(0.6)}}, imageScore, 0.6},
      {"image score below", {{"imageSearchMinScore", D(0.05)}}, imageScore, 0.3},
      {"text score", {{"textSearchMinScore", D(0.05)}}, textScore, 0.05},
      {"text score above", {{"textSearchMinScore", D(0.31)}}, textScore, 0.12},
      {"not false: false", {{"frostedMenus", B(false)}}, frosted, false},
      {"not false: other type", {{"frostedMenus", I(0)}}, frosted, true},
      {"only true: true", {{"fileTimeOrigin", B(true)}}, fileTime, true},
      {"only true: other type", {{"fileTimeOrigin", I(1)}}, fileTime, false},
      {"media view above", {{"mediaView", I(7)}}, mediaView, 2},
      {"media view below", {{"mediaView", I(-3)}}, mediaView, 0},
      {"media view string", {{"mediaView", S("1")}}, mediaView, 0},
      {"media view list", {{"mediaView", I(2)}}, mediaView, 2},
      {"file view double", {{"fileView", D(0.0)}}, fileView, 1},
      {"file view timeline", {{"fileView", I(0)}}, fileView, 0},
      {"sort code", {{"sortOrderV1", I(0)}}, sortCode, 0},
      {"sort code wins over legacy", {{"sortOrderV1", I(5)}, {"sortField", I(0)}}, sortCode, 5},
      {"sort legacy", {{"sortOrderV1", I(9)}, {"sortField", I(1)}, {"sortAsc", B(false)}}, sortCode, 3},
      {"sort legacy bad field", {{"sortField", I(5)}}, sortCode, 6},
      {"sort legacy direction other type", {{"sortField", I(2)}, {"sortAsc", I(0)}}, sortCode, 4},
      {"accent", {{"accentColor", I(0xFF000000)}}, accent, 0xFF000000u},
      {"accent zero", {{"accentColor", I(0)}}, accent, 0u},
      {"accent negative", {{"accentColor", I(-1)}}, accent, 0xFFF6C84Fu},
      {"accent too wide", {{"accentColor", I(0x100000000)}}, accent, 0xFFF6C84Fu},
      {"capture geo false", {{"captureGeo", B(false)}}, captureGeo, false},
      {"capture geo other type", {{"captureGeo", I(1)}}, captureGeo, QVariant()},
      {"redact empty", {{"redactScope", I(0)}}, redact, 0},
      {"redact other bits", {{"redactScope", I(32)}}, redact, 0},
      {"redact some", {{"redactScope", I(14 + 64)}}, redact, 14},
      {"redact string", {{"redactScope", S("3")}}, redact, 31},
      {"columns empty text", {{"listCols", S("")}}, columns, QStringList{}},
      {"columns kept as written", {{"listCols", S("date, size,")}}, columns, QStringList{"date", " size", ""}},
      {"columns other type", {{"listCols", I(1)}}, columns, QStringList{"size", "type", "date"}},
      {"photos without consent", {{"optimizePhotos", B(true)}}, optimizePhotos, false},
      {"photos with consent", {{"optimizePhotos", B(true)}, {"photoOptimizationConsent", I(1)}}, optimizePhotos, true},
      {"photos consent not 1",
       {{"optimizePhotos", B(true)}, {"photoOptimizationConsent", I(2)}},
       optimizePhotos,
       false},
      {"extras with consent", {{"photoCameraExtras", B(true)}, {"photoCameraExtrasConsent", I(1)}}, cameraExtras, true},
      {"videos other type", {{"optimizeVideos", I(1)}}, optimizeVideos, false},
      {"videos true", {{"optimizeVideos", B(true)}}, optimizeVideos, true},
      {"quality", {{"photoOptimizationQuality", S("quality")}}, quality, int(PhotoQuality::quality)},
      {"quality compact", {{"photoOptimizationQuality", S("compact")}}, quality, int(PhotoQuality::compact)},
      {"quality unknown", {{"photoOptimizationQuality", S("Compact")}}, quality, int(PhotoQuality::balanced)},
      {"slideshow in set", {{"slideshowInterval", I(30)}}, slideshow, 30},
      {"slideshow outside set", {{"slideshowInterval", I(4)}}, slideshow, 3},
      {"auto-lock never", {{"autoLockSeconds", I(-1)}}, autoLock, -1},
      {"auto-lock outside set", {{"autoLockSeconds", I(30)}}, autoLock, 0},
      {"auto-lock double", {{"autoLockSeconds", D(60.0)}}, autoLock, 0},
      {"verification in set", {{"passwordVerificationSeconds", I(600)}}, verification, 600},
      {"reveal outside set", {{"passwordRevealSeconds", I(45)}}, reveal, 30},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no key leaks from the row before, and must come before make(),
    // which loads the values.
    store->values = c.stored;
    const auto s = make();
    EXPECT_EQ(c.get(*s), c.expected) << c.what;
  }
  // A rejected value is only read as its default; the controller does not write a corrected one
  // back.
  EXPECT_TRUE(store->writes.empty());
}

TEST_F(SettingsTest, ProcessWideCopiesFollowTheLoadedValues) {
  // Each value differs from its key's default, so a copy that was never updated from the store
  // cannot pass.
  store->values = {{"frostedMenus", B(false)},
                   {"mediaView", I(2)},
                   {"fileView", I(0)},
                   {"autoLockSeconds", I(300)},
                   {"geoIndexEnabled", B(false)}};
  const auto s = make();
  EXPECT_FALSE(currentFrostedMenus());
  EXPECT_EQ(currentMediaViewMode(), ViewMode::list);
  EXPECT_EQ(currentFileViewMode(), ViewMode::timeline);
  EXPECT_EQ(currentAutoLockSeconds(), 300);
  EXPECT_FALSE(currentGeoIndexEnabled());
}

// --- Writing ---------------------------------------------------------------------

struct WriteCase {
  // Shown by SCOPED_TRACE, so a failed check inside the loop names its row.
  const char* what;
  std::function<engine::Future<void>(SettingsController&)> set;
  // A second member of nullopt expects the key to be removed instead of written.
  std::vector<std::pair<QString, std::optional<PreferenceValue>>> writes;  // in order
  Getter get;
  QVariant adopted;
};

// Setters normalise where the reader does not: setLocale("de-CH") stores "de", while a stored
// "de-CH" reads as not set. Turning on a feature that needs consent writes the consent first, and
// since the getter asks for both keys, the switch is never stored as on before its consent.
// Turning it off writes the switch alone.
TEST_F(SettingsTest, SettersWriteTheKeysTypedValueAndAdoptItOnceStored) {
  const std::vector<WriteCase> cases = {
      {"theme",
       [](auto& s) { return s.setThemeMode(ThemeMode::dark); },
       {{"themeMode", S("dark")}},
       theme,
       int(ThemeMode::dark)},
      {"locale with region",
       [](auto& s) { return s.setLocale(QStringLiteral("de-CH")); },
       {{"locale", S("de")}},
       locale,
       QString("de")},
      {"system locale",
       [](auto& s) { return s.setLocale(std::nullopt); },
       {{"locale", std::nullopt}},
       locale,
       QVariant()},
      {"text scale", [](auto& s) { return s.setTextScale(1.4); }, {{"textScale", D(1.4)}}, textScale, 1.4},
      {"columns",
       [](auto& s) {
         // The space in " size" is deliberate: names are joined with a bare comma and not trimmed,
         // which gives "date, size" and splits back into the same two names.
         return s.setListColumns({"date", " size"});
       },
       {{"listCols", S("date, size")}},
       columns,
       QStringList{"date", " size"}},
      {"no columns", [](auto& s) { return s.setListColumns({}); }, {{"listCols", S("")}}, columns, QStringList{}},
      {"quality",
       [](auto& s) { return s.setPhotoQuality(PhotoQuality::compact); },
       {{"photoOptimizationQuality", S("compact")}},
       quality,
       int(PhotoQuality::compact)},
      {"sort", [](auto& s) { return s.setSort(SortField::size, false); }, {{"sortOrderV1", I(3)}}, sortCode, 3},
      {"file view", [](auto& s) { return s.setViewMode(false, ViewMode::list); }, {{"fileView", I(2)}}, fileView, 2},
      {"accent",
       [](auto& s) { return s.setAccentColor(0xFF112233); },
       {{"accentColor", I(0xFF112233)}},
       accent,
       0xFF112233u},
      {"capture geo", [](auto& s) { return s.setCaptureGeo(false); }, {{"captureGeo", B(false)}}, captureGeo, false},
      {"auto-lock never", [](auto& s) { return s.setAutoLockSeconds(-1); }, {{"autoLockSeconds", I(-1)}}, autoLock, -1},
      {"photos on: consent first",
       [](auto& s) { return s.setOptimizePhotos(true); },
       {{"photoOptimizationConsent", I(1)}, {"optimizePhotos", B(true)}},
       optimizePhotos,
       true},
      {"photos off: setting only",
       [](auto& s) { return s.setOptimizePhotos(false); },
       {{"optimizePhotos", B(false)}},
       optimizePhotos,
       false},
      {"extras on: consent first",
       [](auto& s) { return s.setAllowCameraExtras(true); },
       {{"photoCameraExtrasConsent", I(1)}, {"photoCameraExtras", B(true)}},
       cameraExtras,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store = std::make_shared<FakeStore>();
    // A locale is stored beforehand so that the "system locale" row has something to remove; with
    // an empty store it would read as not set even if nothing had happened.
    store->values = {{"locale", S("fr")}};
    auto s = make();
    QSignalSpy changed(s.get(), &SettingsController::changed);
    auto done = c.set(*s);
    ASSERT_FALSE(store->writes.empty());
    // The write has been issued but not answered, and no change may be announced yet: these
    // settings are adopted only once the store confirms them.
    EXPECT_EQ(changed.count(), 0);
    store->settle();
    ASSERT_TRUE(done.isFinished());
    EXPECT_NO_THROW(done.result());
    // The exact count also catches a surplus write, such as a consent written while switching a
    // feature off.
    ASSERT_EQ(store->writes.size(), c.writes.size());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(store->writes[i].key, c.writes[i].first);
      EXPECT_EQ(store->writes[i].value, c.writes[i].second);
    }
    EXPECT_EQ(c.get(*s), c.adopted);
    // One call gives one signal, even when it takes two writes, and also in the "photos off" row,
    // where the value was already false.
    EXPECT_EQ(changed.count(), 1);
  }
}

TEST_F(SettingsTest, TurningOptimizationOffKeepsTheConsent) {
  store->values = {{"optimizePhotos", B(true)}, {"photoOptimizationConsent", I(1)}};
  auto s = make();
  ASSERT_TRUE(s->optimizePhotos());
  auto off = s->setOptimizePhotos(false);
  store->settle();
  waitFor(off);
  // The consent stays at 1 after switching off. Only the switch itself changed, and that is enough
  // for the getter to report false, since it needs both.
  EXPECT_EQ(store->values.value("photoOptimizationConsent"), I(1));
  EXPECT_FALSE(s->optimizePhotos());
}

// A bad argument is reported in one of two ways, depending on the setter: through a future that
// has already failed, or by an exception thrown from the call itself. Callers have to handle the
// one their setter uses. In both cases nothing is written and the revision does not move.
TEST_F(SettingsTest, RejectedValuesQueueNothing) {
  struct Case {
    const char* what;
    std::function<engine::Future<void>(SettingsController&)> set;
    // Reads the counter of the setting that the row tries to change, since revisions are kept per
    // setting.
    std::function<qint64(const SettingsController&)> revision;
    // True if the call itself throws, so that there is no future to look at.
    bool throwsAtCall;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"unsupported locale", [](auto& s) { return s.setLocale(QStringLiteral("it")); },
       [](auto& s) { return s.localeRevision(); }, false},
      {"empty locale", [](auto& s) { return s.setLocale(QString()); }, [](auto& s) { return s.localeRevision(); },
       false},
      {"text scale high", [](auto& s) { return s.setTextScale(1.41); }, [](auto& s) { return s.textScaleRevision(); },
       false},
      {"text scale NaN", [nan](auto& s) { return s.setTextScale(nan); }, [](auto& s) { return s.textScaleRevision(); },
       false},
      {"slideshow 4", [](auto& s) { return s.setSlideshowInterval(4); },
       [](auto& s) { return s.slideshowIntervalRevision(); }, false},
      {"view mode 3", [](auto& s) { return s.setViewMode(true, static_cast<ViewMode>(3)); },
       [](auto& s) { return s.viewModeRevision(true); }, false},
      {"sort field 4", [](auto& s) { return s.setSort(static_cast<SortField>(4), true); },
       [](auto& s) { return s.sortRevision(); }, false},
      {"auto-lock 30", [](auto& s) { return s.setAutoLockSeconds(30); }, [](auto& s) { return s.autoLockRevision(); },
       false},
      {"verification 90", [](auto& s) { return s.setPasswordVerificationSeconds(90); },
       [](auto& s) { return s.passwordVerificationRevision(); }, false},
      {"reveal 45", [](auto& s) { return s.setPasswordRevealSeconds(45); },
       [](auto& s) { return s.passwordRevealRevision(); }, false},
      {"accent negative", [](auto& s) { return s.setAccentColor(-1); }, [](auto& s) { return s.accentRevision(); },
       true},
      {"accent too wide", [](auto& s) { return s.setAccentColor(0x100000000); },
       [](auto& s) { return s.accentRevision(); }, true},
      {"image score low", [](auto& s) { return s.setImageSearchMinScore(0.09); },
       [](auto& s) { return s.imageSearchScoreRevision(); }, true},
      {"text score NaN", [nan](auto& s) { return s.setTextSearchMinScore(nan); },
       [](auto& s) { return s.textSearchScoreRevision(); }, true},
  };
  // One controller serves all rows, so the check of `writes` after the loop covers every rejected
  // call together.
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.throwsAtCall) {
      EXPECT_THROW(c.set(*s), SettingArgumentError);
    } else {
      auto done = c.set(*s);
      // No events are pumped before this check, so the rejection must be decided within the call
      // and not arrive later.
      ASSERT_TRUE(done.isFinished());
      EXPECT_THROW(done.result(), SettingArgumentError);
    }
    // A refused value must not count as a newer write. Otherwise it would make the failure of an
    // earlier, genuine write look outdated to whoever compares revisions.
    EXPECT_EQ(c.revision(*s), 0);
  }
  EXPECT_TRUE(store->writes.empty());
}

// The store can fail by answering false, by raising an error or by not answering within five
// seconds. All three must end alike: the future fails, the old value stays adopted, no change is
// announced, and a second try with the same value works.
TEST_F(SettingsTest, AFailedWriteLeavesTheAdoptedValueAndAskingAgainSucceeds) {
  enum class How { answersFalse, storeError, timesOut };
  for (How how : {How::answersFalse, How::storeError, How::timesOut}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each kind of failure gets its own store and controller, so write indexes start at 0 and
    // revisions at 0 again.
    store = std::make_shared<FakeStore>();
    auto s = make();
    QSignalSpy changed(s.get(), &SettingsController::changed);

    auto first = s->setFrostedMenus(false);
    // Taken right after the call, this is the number of this very write. When the future fails
    // later, comparing it with the current revision tells whether the user has since asked for
    // something newer.
    const qint64 mine = s->frostedMenusRevision();
    EXPECT_EQ(mine, 1);
    switch (how) {
      case How::answersFalse:
        store->answer(0, false);
        break;
      case How::storeError:
        store->writes[0].answer.setException(engine::PreferenceError("cannot save preferences"));
        break;
      case How::timesOut:
        // Only the fake clock moves; write 0 stays unanswered in the store, which is why the retry
        // below is write 1 here too.
        clock.advance(5s);
        break;
    }
    // The failure reaches the controller through the event loop, so without this the checks below
    // would run before it was handled.
    pumpEvents();
    ASSERT_TRUE(first.hasError());
    EXPECT_TRUE(s->frostedMenus());  // the control shows the old value again
    EXPECT_TRUE(currentFrostedMenus());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(s->frostedMenusRevision(), mine);  // the failure still concerns the user

    // The fake store already holds false from the failed attempt, while the adopted value is still
    // true. The retry must issue a real write all the same, or answer(1) would have nothing to
    // answer.
    auto second = s->setFrostedMenus(false);
    EXPECT_NE(s->frostedMenusRevision(), mine);  // …and no longer once a newer write is queued
    store->answer(1);
    waitFor(second);
    EXPECT_FALSE(s->frostedMenus());
    EXPECT_FALSE(currentFrostedMenus());
    EXPECT_EQ(changed.count(), 1);
  }
}

// A timeout ends the caller's wait but does not take the write back. Its answer can still arrive
// after a newer value was adopted, and a late success must not bring back the older value.
TEST_F(SettingsTest, ATimedOutWriteThatLandsLateNeverBeatsTheNewerOne) {
  auto s = make();
  QSignalSpy changed(s.get(), &SettingsController::changed);

  auto old = s->setAutoLockSeconds(60);
  clock.advance(5s);
  pumpEvents();
  ASSERT_TRUE(old.hasError());
  EXPECT_THROW(old.result(), engine::TimeoutException);

  auto newer = s->setAutoLockSeconds(300);
  ASSERT_EQ(store->writes.size(), 2u);  // the newer write reaches the store after the old one
  // The answers come in reverse order on purpose: the newer write is confirmed first and 300
  // adopted, and only then does the timed-out write of 60 report success.
  store->answer(1);
  waitFor(newer);
  EXPECT_EQ(s->autoLockSeconds(), 300);

  store->answer(0);  // the old write's answer arrives late
  pumpEvents();
  EXPECT_EQ(s->autoLockSeconds(), 300);
  EXPECT_EQ(currentAutoLockSeconds(), 300);
  EXPECT_EQ(store->values.value("autoLockSeconds"), I(300));
  EXPECT_EQ(changed.count(), 1);
}

// Both calls are made while the adopted scope is still 31, so the second has to build on the
// result of the first. Clearing two of the five bits leaves 31 - 1 - 16 = 14; had each call
// started from 31 on its own, the last write would have switched the first field back on.
TEST_F(SettingsTest, QuickRedactionChangesBothTakeEffect) {
  auto s = make();
  auto gps = s->setRedactField(RedactField::gps, false);
  auto maker = s->setRedactField(RedactField::maker, false);
  // Revisions are counted per field even though all fields share one stored number, so a failure
  // can be tied to the field that was changed. The time field, which nobody touched, stays at 0.
  EXPECT_EQ(s->redactFieldRevision(RedactField::gps), 1);
  EXPECT_EQ(s->redactFieldRevision(RedactField::maker), 1);
  EXPECT_EQ(s->redactFieldRevision(RedactField::time), 0);
  store->settle();
  waitFor(maker);
  // Waiting for the second change is enough: the first must have finished by then.
  EXPECT_TRUE(gps.isFinished());
  EXPECT_EQ(s->redactScope().bits(), 14);
  EXPECT_FALSE(s->redactScope().gps());
  EXPECT_FALSE(s->redactScope().maker());
  EXPECT_EQ(store->values.value("redactScope"), I(14));
}

TEST_F(SettingsTest, AdoptedChangesReachTheProcessWideCopiesAndTheNetworkPolicy) {
  // Declared before the controller, so it is still alive whenever the controller calls the
  // function below, which refers to it.
  std::vector<bool> handed;
  auto s = make();
  s->setMeteredNetworkPolicy([&](bool allow) { handed.push_back(allow); });
  std::vector<engine::Future<void>> writes = {s->setViewMode(true, ViewMode::grid),
                                              s->setViewMode(false, ViewMode::list),
                                              s->setAutoLockSeconds(-1),
                                              s->setGeoIndexEnabled(false),
                                              s->setFrostedMenus(false),
                                              s->setSyncAllowMetered(true)};
  // Checked before any write is answered: neither the process-wide copies nor the policy may run
  // ahead of the adopted value.
  EXPECT_EQ(currentAutoLockSeconds(), 0);
  EXPECT_TRUE(handed.empty());
  store->settle();
  for (auto& w : writes) waitFor(w);

  EXPECT_EQ(currentMediaViewMode(), ViewMode::grid);
  EXPECT_EQ(currentFileViewMode(), ViewMode::list);
  EXPECT_EQ(currentAutoLockSeconds(), -1);
  EXPECT_FALSE(currentGeoIndexEnabled());
  EXPECT_FALSE(currentFrostedMenus());
  // Exactly one call, carrying the new value: the five other settings changed here must not reach
  // the network policy.
  EXPECT_EQ(handed, std::vector<bool>{true});
}

// --- Directly written values ------------------------------------------------------

TEST_F(SettingsTest, GridLevelIsCachedClampedAndWrittenOnlyWhenNeeded) {
  // 9 lies above the highest level, 4, so it reads as 4 while the store goes on holding 9.
  store->values = {{"gridLevel", I(9)}};
  auto s = make();
  EXPECT_EQ(s->gridLevel(), 4);  // stored level, clamped
  QSignalSpy changed(s.get(), &SettingsController::changed);

  // 7 is clamped to 4. That equals the level read above, yet a write is due because the store
  // still holds 9. Unlike the settings that wait for the store, the level and the signal are there
  // before the answer.
  auto first = s->setGridLevel(7);
  EXPECT_EQ(s->gridLevel(), 4);
  EXPECT_EQ(s->gridRevision(), 1);
  EXPECT_EQ(changed.count(), 1);  // before the write is answered
  ASSERT_EQ(store->writes.size(), 1u);
  EXPECT_EQ(store->writes[0].value, I(4));
  store->answer(0, false);  // ignored without an acknowledgement request
  EXPECT_NO_THROW(waitFor(first));

  // The level is now 4 and so is the last value written, so this call finishes at once, with no
  // write and no new revision.
  auto same = s->setGridLevel(4);
  EXPECT_TRUE(same.isFinished());
  EXPECT_EQ(store->writes.size(), 1u);
  EXPECT_EQ(s->gridRevision(), 1);

  // Asking for an acknowledgement forces a write even for an unchanged level, and turns an answer
  // of false into an error where the plain call ignores it.
  auto acknowledged = s->setGridLevel(4, {.requireAcknowledgement = true});
  EXPECT_EQ(s->gridRevision(), 2);
  EXPECT_EQ(changed.count(), 1);  // the level did not change
  ASSERT_EQ(store->writes.size(), 2u);
  store->answer(1, false);
  // Caught by hand because the message is checked as well. Without the ADD_FAILURE, a call that
  // did not throw would pass unnoticed.
  try {
    waitFor(acknowledged);
    ADD_FAILURE() << "expected a failure";
  } catch (const SettingStateError& e) {
    EXPECT_STREQ(e.what(), "Grid preference save was not acknowledged");
  }

  // -2 is clamped to 0. With notify switched off the level changes and is written, but the signal
  // count stays at 1.
  auto quiet = s->setGridLevel(-2, {.notify = false});
  EXPECT_EQ(s->gridLevel(), 0);
  EXPECT_EQ(changed.count(), 1);
  store->answer(2);
  waitFor(quiet);
}

// The list is accepted or replaced as a whole: one bad entry brings back both built-in hosts.
// There must be two entries, each using https, with no path beyond a trailing slash and no user or
// password. An accepted list is returned exactly as stored, trailing slash included.
TEST_F(SettingsTest, ModelMirrorHostsAreTwoHttpsOriginsOrTheBuiltInPair) {
  const QStringList defaults = make()->modelMirrorHosts();
  ASSERT_EQ(defaults.size(), 2);
  for (const QString& host : defaults) EXPECT_TRUE(host.startsWith(QStringLiteral("https://")));
  const std::vector<std::pair<QStringList, bool>> cases = {
      {{"https://models.example.org", "https://mirror.example.net/"}, true},
      {{"https://models.example.org"}, false},
      {{"http://models.example.org", "https://mirror.example.net"}, false},
      {{"https://models.example.org/path", "https://mirror.example.net"}, false},
      {{"https://user:pw@models.example.org", "https://mirror.example.net"}, false},
  };
  for (const auto& [stored, kept] : cases) {
    store->values[QStringLiteral("vsearchModelMirrors")] = PreferenceValue(stored);
    EXPECT_EQ(make()->modelMirrorHosts(), kept ? stored : defaults) << stored.join(' ').toStdString();
  }
}

TEST_F(SettingsTest, VisualIndexPauseFollowsTheWallClock) {
  auto s = make();
  EXPECT_EQ(s->visualIndexPauseUntil(), 0);
  QSignalSpy changed(s.get(), &SettingsController::changed);

  auto pause = s->pauseVisualIndex(600s);
  EXPECT_TRUE(s->visualIndexPaused());  // visible before the store answered
  // The end of the pause is a wall-clock time in milliseconds: now plus 600 * 1000. The check can
  // be exact because the fake clock stands still between calls to advance().
  EXPECT_EQ(s->visualIndexPauseUntil(), clock.wallNow().toMSecsSinceEpoch() + 600000);
  EXPECT_EQ(changed.count(), 0);
  // An answer of false is not treated as a failure here: the future still succeeds and the change
  // is announced. Only an exception from the store, as further down, reaches the caller and
  // suppresses the signal.
  store->answer(0, false);
  waitFor(pause);
  EXPECT_EQ(changed.count(), 1);

  // Moves the clock exactly to the stored end time, where the index already counts as running
  // again: the end is not part of the pause.
  clock.advance(600s);
  EXPECT_FALSE(s->visualIndexPaused());

  auto failing = s->pauseVisualIndex(0s);
  store->writes[1].answer.setException(engine::PreferenceError("cannot save preferences"));
  EXPECT_THROW(waitFor(failing), engine::PreferenceError);
  EXPECT_EQ(changed.count(), 1);  // no notification after an error
}

TEST_F(SettingsTest, CoachHintsAreListedOnceAndResetAcknowledged) {
  // Gives resetHints() its second key to clear, besides the list of hints.
  store->values = {{"gearPeekCount", I(2)}};
  auto s = make();
  EXPECT_FALSE(s->hintShown("peek"));
  auto mark = s->markHintShown("peek");
  EXPECT_TRUE(s->hintShown("peek"));
  store->answer(0, false);  // ignored
  waitFor(mark);
  // The hint is already listed, so nothing is written. That is why the count below is 2, one write
  // for "peek" and one for "grid", and not 3.
  auto again = s->markHintShown("peek");
  EXPECT_TRUE(again.isFinished());
  auto grid = s->markHintShown("grid");
  // All hints share one key, so marking "grid" writes the whole list again, with the new name
  // added at the end.
  EXPECT_EQ(store->values.value("coachHintsShown"), PreferenceValue(QStringList{"peek", "grid"}));
  EXPECT_EQ(store->writes.size(), 2u);
  store->settle();
  waitFor(grid);

  QSignalSpy changed(s.get(), &SettingsController::changed);
  // The reset's writes are found relative to this count, so the checks below do not depend on how
  // many hints were marked before.
  const std::size_t before = store->writes.size();
  auto reset = s->resetHints();
  // The reset counter goes up within the call, before any write is answered.
  EXPECT_EQ(s->hintResetRevision(), 1);
  store->settle();
  waitFor(reset);
  ASSERT_EQ(store->writes.size(), before + 2);
  EXPECT_EQ(store->writes[before].key, "coachHintsShown");
  EXPECT_EQ(store->writes[before + 1].key, "gearPeekCount");
  EXPECT_FALSE(s->hintShown("peek"));
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(SettingsTest, VideoDurationsAndTheOptimizationReportAreReadOnDemand) {
  // Text that is not valid JSON reads as no report at all, not as an error.
  store->values = {{"photoOptimizationReport", S("{not json")}};
  auto s = make();
  EXPECT_EQ(s->photoOptimizationReportJson(), std::nullopt);
  EXPECT_EQ(s->videoDurationMs("a1"), std::nullopt);

  QSignalSpy changed(s.get(), &SettingsController::changed);
  auto duration = s->setVideoDurationMs("a1", 1500);
  const QJsonObject report{{"optimized", 2}, {"savedBytes", 10}, {"kept", QJsonObject{}}};
  auto stored = s->setPhotoOptimizationReportJson(report);
  // Both values can be read back before the store has answered.
  EXPECT_EQ(s->videoDurationMs("a1"), 1500);
  EXPECT_EQ(s->photoOptimizationReportJson(), report);
  store->settle();
  waitFor(duration);
  waitFor(stored);
  EXPECT_EQ(changed.count(), 1);  // the report notifies, durations do not

  // Changes the store behind the controller's back. The earlier report disappears from the getter,
  // which shows that it reads the store on each call and keeps no copy. This text is valid JSON,
  // but an array, and only an object counts as a report.
  store->values.insert("photoOptimizationReport", S("[1]"));
  EXPECT_EQ(s->photoOptimizationReportJson(), std::nullopt);
}

// --- Loading and the scope ---------------------------------------------------------

TEST_F(SettingsTest, LoadReadsTheApplicationsPreferenceStore) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("preferences.json");
  {
    // Lives in its own block so that its destructor has written the file before the second store
    // below opens the same path.
    engine::PreferenceStore seed(path);
    seed.setString("themeMode", "dark");
    seed.setInt("slideshowInterval", 10);
  }  // the destructor writes what is queued
  // Must be in place before load(), which takes the store from this hook. The hook gets its
  // earlier value back at the end of the test.
  engine::ScopedOverride preferences(engine::platformHooks().preferences,
                                     std::make_shared<engine::PreferenceStore>(path));
  const auto loaded = waitFor(SettingsController::load());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->themeMode(), ThemeMode::dark);
  EXPECT_EQ(loaded->slideshowInterval(), 10);
}

// Waits for a future that a worker thread finishes (the real store's disk
// writes), pumping the event loop in between; the timer is only a safety net.
template<typename T>
void waitForWorker(const engine::Future<T>& future) {
  if (future.isFinished()) return;
  QEventLoop loop;
  future.then(&loop, [&loop] { loop.quit(); });
  // A Qt timer runs on real time, so the fake clock does not affect these 30 seconds. If it fires
  // first, the function returns with the future unfinished, which is why the caller asserts
  // isFinished() afterwards.
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
}

// The preference store writes changes to disk in the order they were made, so
// an older write that timed out can never overwrite a newer one there.
TEST_F(SettingsTest, OnTheRealStoreTheNewerValueEndsUpOnDisk) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("preferences.json");
  // Kept in a variable of its own so that the test decides when the last reference goes, and with
  // it when the store is destroyed.
  auto platform = std::make_shared<engine::PreferenceStore>(path);
  auto s = std::make_unique<SettingsController>(std::make_shared<PreferenceKeyValueStore>(platform));

  auto old = s->setTextScale(0.8);
  clock.advance(5s);  // times out before the store's answer can be delivered
  auto newer = s->setTextScale(1.2);
  waitForWorker(newer);
  ASSERT_TRUE(newer.isFinished());
  EXPECT_NO_THROW(newer.result());
  ASSERT_TRUE(old.hasError());
  EXPECT_THROW(old.result(), engine::TimeoutException);
  EXPECT_DOUBLE_EQ(s->textScale(), 1.2);

  // The controller goes first, since it holds the adapter that shares the store. Only then does
  // the reset below drop the last reference and run the store's destructor.
  s.reset();
  platform.reset();  // waits for every write
  // A new store on the same path reads what is in the file, not what the first one held in memory.
  engine::PreferenceStore reread(path);
  EXPECT_EQ(reread.getDouble("textScale"), 1.2);
}

TEST_F(SettingsTest, ScopeFindsTheNearestController) {
  // Both controllers use the same store and hold equal values, so the checks compare addresses to
  // tell them apart. They are declared before the widgets and therefore outlive them.
  auto outer = make();
  auto inner = std::make_unique<SettingsController>(store);
  QWidget root;
  auto* middle = new QWidget(&root);
  auto* leaf = new QWidget(middle);
  // With no controller provided anywhere above the widget, the lookup throws instead of returning
  // some fallback.
  EXPECT_THROW(SettingsScope::of(leaf), std::logic_error);

  SettingsScope::provide(&root, outer.get());
  EXPECT_EQ(&SettingsScope::of(leaf), outer.get());
  // The lookup starts at the widget itself and climbs through its parents, so the controller on
  // `middle` now hides the outer one from `leaf`, while `root` still finds its own.
  SettingsScope::provide(middle, inner.get());
  EXPECT_EQ(&SettingsScope::of(leaf), inner.get());
  EXPECT_EQ(&SettingsScope::of(&root), outer.get());
}

}  // namespace
}  // namespace orlimar
