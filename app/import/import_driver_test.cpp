// Imports of real files (photos with EXIF by exiftool, a clip by ffmpeg, a
// live pair) into a real vault through a library level: origin times and
// places, duplicates, live pairs, cleaned names, one run at a time, stop
// mid-run, the pickers and the options dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QTest>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/async/event_stream.h"
#include "engine/async/frame_scheduler.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/test_wait.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_layout.h"
#include "gallery/gallery_properties.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_text.h"
#include "import/import_driver.h"
#include "import/import_ingest.h"
#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "import/import_sources.h"
#include "import/testkit/import_test_media.h"
#include "import/testkit/import_test_window.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "library_level/testkit/test_level_view.h"
#include "session/session.h"
#include "settings/settings.h"
#include "support/wait_until.h"
#include "vault/media_kinds.h"
#include "vault/paged_catalog.h"
#include "viewer/viewer_time_texts.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using orlimar::testing::await;

// A real vault whose importMany calls from the holdFrom-th on wait until released.
class GateVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  int holdFrom = -1;
  int calls = 0;

  engine::EventStream<ImportEvent> importMany(const QString& parent, const std::vector<ImportPath>& items) override {
    const int index = calls++;
    if (holdFrom < 0 || index < holdFrom) return ForwardingVault::importMany(parent, items);
    auto controller = std::make_shared<engine::StreamController<ImportEvent>>();
    held_.push_back([this, controller, parent, items] {
      auto listening = std::make_shared<engine::Subscription>();
      *listening = ForwardingVault::importMany(parent, items)
                       .listen([controller](const ImportEvent& e) { controller->add(e); },
                               [controller, listening](std::exception_ptr e) { controller->addError(e); },
                               [controller, listening] { controller->close(); });
    });
    return controller->stream();
  }
  std::size_t heldCount() const { return held_.size(); }
  void release() {
    holdFrom = -1;
    auto held = std::move(held_);
    held_.clear();
    for (auto& go : held) go();
  }

 private:
  std::vector<std::function<void()>> held_;
};

QByteArray sha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

class ImportDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    vault = std::make_shared<GateVault>(real.vault);
    appVault() = vault;
    ui = std::make_unique<testing::ImportTestWindow>();
    window = ui->window.get();
    settings = ui->settings.get();
    nav = ui->nav;
    ASSERT_TRUE(dir.isValid());
  }

  void TearDown() override {
    AppBusyState::instance().reset();
    ui.reset();
    appVault() = nullptr;
  }

  // The gallery's level, for what needs its grid or its commands.
  GalleryScreen& level(GalleryMode mode = GalleryMode::files) {
    auto* screen = new GalleryScreen(vault, mode);
    nav->push(engine::fadeThrough(screen));
    ui->settle();
    testsupport::waitUntil([&] { return !screen->state().loading; });
    return *screen;
  }
  // A level of the Files section's root alone, for what needs only a level.
  testing::TestLevelView& plainLevel() {
    auto* shown = new testing::TestLevelView(vault);
    nav->push(engine::fadeThrough(shown));
    ui->settle();
    return *shown;
  }

  QString path(const QString& name) const { return dir.filePath(name); }

  // Plain files of distinct contents.
  QStringList plainFiles(int count, const QString& stem = QStringLiteral("note")) {
    QStringList out;
    for (int i = 0; i < count; ++i) {
      const QString p = path(QStringLiteral("%1%2.txt").arg(stem).arg(i, 3, 10, QLatin1Char('0')));
      EXPECT_TRUE(testing::writeFile(p, stem.toUtf8() + QByteArray(" number ") + QByteArray::number(i)));
      out.append(p);
    }
    return out;
  }

  template<typename Level>
  ImportSummary run(Level& at, ImportRequest request) {
    if (!request.policyOverride) request.policyOverride = ImportPolicy{};
    auto future = importIntoLevel(at.model(), std::move(request));
    engine::testing::waitFor(future);
    return future.result();
  }

  std::vector<VaultItem> listed(const QString& parent = {}) { return await(real.vault->listVisible(parent, 0)); }
  std::optional<VaultItem> named(const QString& name, const QString& parent = {}) {
    for (const VaultItem& item : listed(parent))
      if (item.name == name) return item;
    return std::nullopt;
  }

  std::unique_ptr<LocaleScope> locale_;
  testing::RealVault real;
  std::shared_ptr<GateVault> vault;
  std::unique_ptr<testing::ImportTestWindow> ui;
  QWidget* window = nullptr;
  SettingsController* settings = nullptr;
  engine::Navigator* nav = nullptr;
  QTemporaryDir dir;
};

qint64 wallClockMs(int y, int mo, int d, int h, int mi, int s) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
}

TEST_F(ImportDriverTest, RealPhotosClipsAndLivePairsComeInWithTheirOrigin) {
  const QString photo = path(QStringLiteral("paris.jpg"));
  ASSERT_TRUE(testing::makePhoto(photo, {"-DateTimeOriginal=2021:05:04 10:20:30", "-GPSLatitude=48.856667",
                                         "-GPSLatitudeRef=N", "-GPSLongitude=2.352222", "-GPSLongitudeRef=E"}));
  const QString copy = path(QStringLiteral("paris copy.jpg"));
  ASSERT_TRUE(QFile::copy(photo, copy));
  const QString clip = path(QStringLiteral("clip.mp4"));
  ASSERT_TRUE(testing::makeClip(clip, {"-metadata", "creation_time=2020-02-03T04:05:06Z"}));
  const QString still = path(QStringLiteral("live.jpg"));
  ASSERT_TRUE(testing::makePhoto(still, {"-DateTimeOriginal=2019:07:08 09:10:11"}));
  const QString motion = path(QStringLiteral("live.mov"));
  ASSERT_TRUE(testing::makeClip(motion, {}));
  const QStringList sources{photo, copy, clip, still, motion};
  std::vector<QByteArray> before;
  for (const QString& source : sources) before.push_back(sha256(source));

  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {photo, copy, clip};
  request.lives = {{QStringLiteral("IMG_1.JPG"), still, QStringLiteral("IMG_1.MOV"), motion}};
  const ImportSummary summary = run(files, request);

  EXPECT_TRUE(summary.ran);
  EXPECT_EQ(summary.total, 4);
  EXPECT_EQ(summary.imported, 3);
  EXPECT_EQ(summary.duplicates, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_TRUE(summary.completed);
  EXPECT_EQ(summary.newIds.size(), 3);

  const auto paris = named(QStringLiteral("paris.jpg"));
  ASSERT_TRUE(paris);
  EXPECT_EQ(qint64(paris->originMs), wallClockMs(2021, 5, 4, 10, 20, 30));
  EXPECT_EQ(paris->latE6, 48856667);
  EXPECT_EQ(paris->lonE6, 2352222);
  EXPECT_EQ(paris->originKind, quint8(ImportOrigin::files));
  EXPECT_FALSE(named(QStringLiteral("paris copy.jpg")));
  const auto movie = named(QStringLiteral("clip.mp4"));
  ASSERT_TRUE(movie);
  EXPECT_EQ(qint64(movie->originMs),
            QDateTime(QDate(2020, 2, 3), QTime(4, 5, 6), QTimeZone::utc()).toMSecsSinceEpoch());
  const auto live = named(QStringLiteral("IMG_1.JPG"));
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->livePartnerId.has_value());
  EXPECT_EQ(qint64(live->originMs), wallClockMs(2019, 7, 8, 9, 10, 11));
  EXPECT_EQ(listed().size(), 3u);  // the motion part is not listed

  // Thumbnails and previews were queued and handed to the background.
  EXPECT_TRUE(files.model().derivatives().thumbJobs().empty());
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sha256(sources[i]), before[i]) << sources[i].toStdString();
  EXPECT_FALSE(files.state().importing);
  EXPECT_FALSE(appProgressBusy());

  // The same files again: every one is a duplicate, nothing is written.
  const ImportSummary again = run(files, request);
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.duplicates, 4);
  EXPECT_TRUE(again.completed);
  EXPECT_EQ(listed().size(), 3u);
}

// The process's time zone for one scope (TZ as a person sets it).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) previous_ = QByteArray(before);
    qputenv("TZ", zone);
    tzset();
  }
  ~ScopedZone() {
    if (previous_)
      qputenv("TZ", *previous_);
    else
      qunsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<QByteArray> previous_;
};

// Photos tagged by exiftool with the offsets of four places: whatever the
// offset and whatever the zone of this machine, the times shown are the
// camera's clock, and the timeline's order and month sections follow them.
// Each camera clock lies near midnight at the turn of a month, so an offset
// applied anywhere moves the photo to another day, order or month.
TEST_F(ImportDriverTest, CaptureTimesAreTheCameraClockInEveryZone) {
  struct Shot {
    const char* file;
    const char* clock;   // DateTimeOriginal
    const char* offset;  // OffsetTimeOriginal and OffsetTime; empty: none
    const char* day;     // the day and time shown
    const char* time;
    int month;  // the month section, yyyymm
  };
  const Shot shots[] = {
      {"tokyo", "2021:05:01 08:15:00", "+09:00", "2021-05-01", "08:15", 202105},
      {"paris", "2021:05:01 00:30:00", "+01:00", "2021-05-01", "00:30", 202105},
      {"rio", "2021:04:30 22:45:00", "-03:00", "2021-04-30", "22:45", 202104},
      {"plain", "2021:05:01 12:00:00", "", "2021-05-01", "12:00", 202105},
  };
  const auto& texts = AppLocalizations::current();
  testing::TestLevelView& files = plainLevel();
  for (const char* zone : {"UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    const ScopedZone scoped(zone);
    const int zoneOffset = QString::fromLatin1(zone) == u"UTC" ? 0 : 9 * 3600;
    ASSERT_EQ(QDateTime(QDate(2021, 5, 1), QTime(12, 0)).offsetFromUtc(), zoneOffset);
    ASSERT_EQ(QDateTime::currentDateTime().timeZone().offsetFromUtc(QDateTime::currentDateTime()), zoneOffset);

    ImportRequest request;
    QStringList names;
    for (const Shot& shot : shots) {
      const QString name =
          QStringLiteral("%1-%2.jpg")
              .arg(QString::fromLatin1(zone).section(u'/', -1).toLower(), QString::fromLatin1(shot.file));
      QStringList tags{QStringLiteral("-DateTimeOriginal=%1").arg(QString::fromLatin1(shot.clock)),
                       QStringLiteral("-ImageDescription=%1").arg(name)};  // distinct bytes per zone
      if (*shot.offset)
        tags << QStringLiteral("-OffsetTimeOriginal=%1").arg(QString::fromLatin1(shot.offset))
             << QStringLiteral("-OffsetTime=%1").arg(QString::fromLatin1(shot.offset));
      ASSERT_TRUE(testing::makePhoto(path(name), tags));
      request.paths << path(name);
      names << name;
    }
    const ImportSummary summary = run(files, request);
    ASSERT_EQ(summary.imported, int(std::size(shots)));

    const QDateTime now(QDate(2026, 12, 28), QTime(12, 0));  // far from the shots: the full date is shown
    std::vector<VaultItem> imported;
    for (std::size_t i = 0; i < std::size(shots); ++i) {
      const Shot& shot = shots[i];
      SCOPED_TRACE(shot.file);
      const auto item = named(names[qsizetype(i)]);
      ASSERT_TRUE(item);
      imported.push_back(*item);
      const qint64 ms = effectiveTimeMs(*item, true, false);
      EXPECT_EQ(ms, qint64(item->originMs));
      // The viewer's date-time pill and its info panel, and the properties sheet.
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, QDateTime::currentDateTime().timeZone());
      EXPECT_EQ(at.toString(QStringLiteral("yyyy-MM-dd")), QString::fromLatin1(shot.day));
      EXPECT_EQ(viewerClockText(at), QString::fromLatin1(shot.time));
      EXPECT_TRUE(viewerTimeWeek(ms, now, texts).startsWith(QString::fromLatin1(shot.day)));
      EXPECT_TRUE(viewerTimeWeek(ms, now, texts).endsWith(QString::fromLatin1(shot.time)));
      const QString shown = humanTimeWeek(ms, now, texts);
      EXPECT_TRUE(shown.startsWith(QString::fromLatin1(shot.day)) && shown.endsWith(QString::fromLatin1(shot.time)))
          << shown.toStdString();
      // The grid's month section.
      EXPECT_EQ(galleryGroupKey(ms, false), shot.month);
    }

    // The folder grid's time order, and the timeline's order and sections
    // as the vault core makes them in this zone.
    QStringList expectedOrder;  // newest first
    for (const int i : {3, 0, 1, 2}) expectedOrder << names[i];
    QStringList gridOrder;
    for (const VaultItem& item : sortedItems(imported, SortField::time, false, true, false)) gridOrder << item.name;
    EXPECT_EQ(gridOrder, expectedOrder);
    const std::vector<GallerySection> gridSections =
        galleryGroupRanges(sortedItems(imported, SortField::time, false, true, false), false, true, false);
    ASSERT_EQ(gridSections.size(), 2u);
    EXPECT_EQ(gridSections[0].end - gridSections[0].start, 3);

    PagedCatalogQuery timeline(vault, true, 0, true);
    engine::testing::waitFor(timeline.open());
    QStringList timelineOrder;
    std::map<QString, int> monthOf;  // name → month of its timeline section
    const CatalogSectionList sections = timeline.sections(false);
    ASSERT_TRUE(sections);
    for (qint64 i = 0; i < timeline.total(); ++i) {
      auto found = timeline.item(i);
      engine::testing::waitFor(found);
      const std::optional<VaultItem> item = found.result();
      ASSERT_TRUE(item);
      if (!names.contains(item->name)) continue;  // the other zone's photos
      timelineOrder << item->name;
      const auto section = std::find_if(sections->rbegin(), sections->rend(),
                                        [i](const CatalogQuerySection& s) { return qint64(s.firstIndex) <= i; });
      ASSERT_NE(section, sections->rend());
      monthOf[item->name] = int(galleryGroupKey(qint64(section->timeMs), false));
    }
    QStringList oldestFirst = expectedOrder;
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    EXPECT_EQ(timelineOrder, oldestFirst);  // the timeline runs from the oldest
    for (std::size_t i = 0; i < std::size(shots); ++i)
      EXPECT_EQ(monthOf[names[qsizetype(i)]], shots[i].month) << shots[i].file;
    engine::testing::waitFor(timeline.close());
  }
}

TEST_F(ImportDriverTest, EveryOtherLevelOfTheVaultShowsWhatCameIn) {
  const QString photo = path(QStringLiteral("beach.jpg"));
  ASSERT_TRUE(testing::makePhoto(photo));
  GalleryScreen& photos = level(GalleryMode::media);
  ASSERT_TRUE(photos.usingPagedTimeline());
  EXPECT_EQ(photos.catalogLength(), 0);
  setGalleryCommandFactory([](GalleryScreen& at) { return std::make_unique<GalleryCommands>(at); });
  GalleryScreen& files = level();  // above the timeline, which stays alive beneath it
  setGalleryCommandFactory({});
  ASSERT_TRUE(GalleryCommands::of(files));

  ImportRequest request;
  request.paths = {photo};
  ASSERT_EQ(run(files, request).imported, 1);
  EXPECT_TRUE(testsupport::waitUntil([&] {
    ui->settle();
    return photos.catalogLength() == 1;
  }));

  // A delete from the other level, once committed, leaves the timeline too.
  const std::vector<VaultItem> stored = listed();
  ASSERT_EQ(stored.size(), 1u);
  GalleryDelete& deletes = GalleryCommands::of(files)->deletes();  // no undo bar without a messenger
  const engine::Future<bool> trashed = deletes.trashWithoutAsking({stored.front().id});
  engine::testing::waitFor(trashed);
  ASSERT_TRUE(trashed.result());
  engine::testing::waitFor(deletes.flushPendingDeletes());
  EXPECT_TRUE(testsupport::waitUntil([&] {
    ui->settle();
    return photos.catalogLength() == 0;
  }));
}

TEST_F(ImportDriverTest, TheFirstImportIntoAnEmptyLevelLeavesTheKeyboardOnItsGrid) {
  const QString photo = path(QStringLiteral("first.jpg"));
  ASSERT_TRUE(testing::makePhoto(photo));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  GalleryScreen& photos = level(GalleryMode::media);
  ASSERT_EQ(photos.currentBody()->objectName(), "galleryEmpty");
  photos.requestKeyboardFocus();
  ASSERT_TRUE(photos.currentBody()->hasFocus());

  ImportRequest request;  // no policy given: the options dialog asks over the level
  request.paths = {photo};
  auto importing = importIntoLevel(photos.model(), request);
  QAbstractButton* confirm = nullptr;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    ui->settle();
    confirm = nav->currentRoute()->page()->findChild<QAbstractButton*>(QStringLiteral("VaultDialogConfirm"));
    return confirm != nullptr;
  }));
  confirm->click();
  engine::testing::waitFor(importing);
  ASSERT_EQ(importing.result().imported, 1);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    ui->settle();
    return photos.currentBody()->objectName() == "galleryContent";
  }));
  ui->settle();
  QWidget* focus = QApplication::focusWidget();
  EXPECT_EQ(focus, photos.grid()) << (focus ? focus->metaObject()->className() : "none");
}

// Photos and videos show only in Photos, everything else only in Files:
// the report says where the written items went when some of them are not
// in the section that was shown.
TEST(ImportReport, SaysHowManyWentToEachSectionWhenSomeLeftTheShownOne) {
  const LocaleScope locale{QStringList{QStringLiteral("en")}};
  const AppLocalizations& texts = AppLocalizations::current();
  struct Case {
    GalleryMode shown;
    int imported, media;
    const char* text;
  };
  const Case cases[] = {
      {GalleryMode::files, 53, 53, "Added to Photos: 53"},
      {GalleryMode::files, 55, 53, "Added to Photos: 53 \u00b7 Added to Files: 2"},
      {GalleryMode::files, 4, 0, ""},  // all stayed in Files
      {GalleryMode::media, 3, 3, ""},  // all stayed in Photos
      {GalleryMode::media, 3, 2, "Added to Photos: 2 \u00b7 Added to Files: 1"},
      {GalleryMode::media, 1, 0, "Added to Files: 1"},
      {GalleryMode::files, 0, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(importSectionsText(texts, c.shown, c.imported, c.media), QString::fromUtf8(c.text))
        << c.imported << " " << c.media;
}

TEST_F(ImportDriverTest, AFilesImportOfPhotosAndAClipSaysTheyWentToPhotos) {
  const QString photo = path(QStringLiteral("beach.jpg"));
  ASSERT_TRUE(testing::makePhoto(photo));
  const QString clip = path(QStringLiteral("wave.mp4"));
  ASSERT_TRUE(testing::makeClip(clip, {}));
  const QString still = path(QStringLiteral("live.jpg"));
  ASSERT_TRUE(testing::makePhoto(still, {"-DateTimeOriginal=2019:07:08 09:10:11"}));
  const QString motion = path(QStringLiteral("live.mov"));
  ASSERT_TRUE(testing::makeClip(motion, {"-metadata", "title=motion"}));
  const QStringList notes = plainFiles(1);
  testing::TestLevelView& files = plainLevel();
  SnackMessenger* snacks = SnackMessenger::of(&files);
  ASSERT_NE(snacks, nullptr);
  const auto snackText = [&] {
    QWidget* bar = snacks->current().widget();
    auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
    return message ? message->message() : QString();
  };

  ImportRequest request;
  request.paths = {photo, clip, notes.front()};
  request.lives = {{QStringLiteral("IMG_2.JPG"), still, QStringLiteral("IMG_2.MOV"), motion}};
  const ImportSummary summary = run(files, request);
  ASSERT_TRUE(summary.completed);
  ASSERT_EQ(summary.imported, 4);
  EXPECT_EQ(summary.importedMedia, 3);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !snackText().isEmpty(); }));
  EXPECT_EQ(snackText(), QStringLiteral("Imported 4 \u00b7 Added to Photos: 3 \u00b7 Added to Files: 1"));

  // Only documents into Files: the short report as before.
  snacks->clear();
  const ImportSummary more = run(files, {.paths = plainFiles(2, QStringLiteral("memo"))});
  ASSERT_EQ(more.imported, 2);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !snackText().isEmpty(); }));
  EXPECT_EQ(snackText(), QStringLiteral("Imported 2"));
}

TEST(ImportNames, OutsideNamesLoseSeparatorsAndControlCharacters) {
  struct Case {
    QString in;
    QString out;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0001.JPG")},
      {QStringLiteral("a/b.jpg"), QStringLiteral("ab.jpg")},
      {QStringLiteral("..\\..\\evil.png"), QStringLiteral("....evil.png")},
      {QStringLiteral("tab\there\nnew\rline.txt"), QStringLiteral("tabherenewline.txt")},
      {QString::fromUtf8("bell\x07"
                         "del\x7f"
                         "c1\xc2\x85.txt"),
       QStringLiteral("belldelc1.txt")},
      {QString::fromUtf8("line\xe2\x80\xa8sep.txt"), QStringLiteral("linesep.txt")},
      {QString::fromUtf8("Café Ünïcode 写真.heic"), QString::fromUtf8("Café Ünïcode 写真.heic")},
      {QStringLiteral(" leading and trailing "), QStringLiteral(" leading and trailing ")},
      {QStringLiteral("/"), QStringLiteral("file")},
      {QStringLiteral(".."), QStringLiteral("file")},
      {QStringLiteral("\x01\x02"), QStringLiteral("file")},
      {QString(), QStringLiteral("file")},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanOutsideName(c.in), c.out) << c.in.toStdString();
}

TEST_F(ImportDriverTest, FilesNamedWithControlCharactersAndBackslashesAreStoredCleaned) {
  const QString odd = path(QString::fromUtf8("odd\\na\x01me\nline.txt"));
  ASSERT_TRUE(testing::writeFile(odd, "odd"));
  const QString live = path(QStringLiteral("still.jpg"));
  ASSERT_TRUE(testing::makePhoto(live));
  const QString motion = path(QStringLiteral("motion.mov"));
  ASSERT_TRUE(testing::makeClip(motion, {}));
  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {odd};
  request.lives = {{QStringLiteral("dir/IMG\t2.JPG"), live, QStringLiteral("IMG/2.MOV"), motion}};
  const ImportSummary summary = run(files, request);
  EXPECT_EQ(summary.imported, 2);
  EXPECT_TRUE(named(QStringLiteral("oddnameline.txt")));
  EXPECT_TRUE(named(QStringLiteral("dirIMG2.JPG")));
  EXPECT_TRUE(QFileInfo::exists(odd));
}

TEST_F(ImportDriverTest, ASecondImportWaitsUntilTheFirstHasFinished) {
  const QStringList first = plainFiles(3, QStringLiteral("first"));
  const QStringList second = plainFiles(2, QStringLiteral("second"));
  testing::TestLevelView& files = plainLevel();
  vault->holdFrom = 0;
  ImportRequest a;
  a.paths = first;
  a.policyOverride = ImportPolicy{};
  auto running = importIntoLevel(files.model(), a);
  testsupport::waitUntil([&] { return vault->heldCount() == 1; });
  EXPECT_TRUE(files.state().importing);
  EXPECT_TRUE(appProgressBusy());
  ASSERT_TRUE(AppBusyState::instance().activeImport().value());

  // The library refuses its own commands meanwhile; a second import waits for the slot.
  EXPECT_TRUE(files.blockIfBusy());
  ImportRequest b;
  b.paths = second;
  b.policyOverride = ImportPolicy{};
  auto waiting = importIntoLevel(files.model(), b);
  engine::testkit::pumpEvents();
  EXPECT_FALSE(waiting.isFinished());
  EXPECT_EQ(vault->calls, 1);

  vault->release();
  engine::testing::waitFor(running);
  engine::testing::waitFor(waiting);
  EXPECT_EQ(running.result().imported, 3);
  EXPECT_EQ(waiting.result().imported, 2);
  EXPECT_EQ(vault->calls, 2);
  EXPECT_EQ(listed().size(), 5u);
  EXPECT_FALSE(AppBusyState::instance().activeImport().value());
  EXPECT_FALSE(appProgressBusy());
}

TEST_F(ImportDriverTest, StopMidRunFinishesTheWriteUnderWayAndKeepsIt) {
  const QStringList sources = plainFiles(45);
  testing::TestLevelView& files = plainLevel();
  vault->holdFrom = 1;  // the second batch of 20 waits
  ImportRequest request;
  request.paths = sources;
  request.policyOverride = ImportPolicy{};
  auto running = importIntoLevel(files.model(), request);
  testsupport::waitUntil([&] { return vault->heldCount() == 1; });
  std::shared_ptr<ActiveImport> active = AppBusyState::instance().activeImport().value();
  ASSERT_TRUE(active);
  active->stop();
  EXPECT_EQ(appProgressLabel().value(), AppLocalizations::current().importStopping());
  vault->release();
  engine::testing::waitFor(running);
  const ImportSummary summary = running.result();
  EXPECT_TRUE(summary.stopped);
  EXPECT_FALSE(summary.completed);
  EXPECT_EQ(summary.imported, 40);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(summary.remaining, 5);
  EXPECT_EQ(vault->calls, 2);
  EXPECT_EQ(listed().size(), 40u);
  for (const QString& source : sources) EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(ImportDriverTest, AFailedBatchIsReportedNeverDropped) {
  const QStringList sources = plainFiles(2);
  const QString gone = path(QStringLiteral("gone.txt"));
  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {sources[0], gone, sources[1]};
  request.droppedFolders = 1;
  const ImportSummary summary = run(files, request);
  EXPECT_EQ(summary.total, 4);
  EXPECT_EQ(summary.imported, 2);
  EXPECT_EQ(summary.failed, 2);  // the dropped folder and the missing file
  EXPECT_FALSE(summary.completed);
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].name, QStringLiteral("gone.txt"));
  EXPECT_FALSE(summary.failures[0].reason.isEmpty());
}

TEST(ImportBatches, LivePhotoBatchesAreCappedByCountAndBytes) {
  struct Case {
    const char* what;
    std::vector<qint64> sizes;
    qint64 cap;
    std::vector<int> ends;
  };
  const std::vector<Case> cases = {
      {"none", {}, 100, {}},
      {"all fit", {10, 20, 30}, 100, {3}},
      {"bytes split", {60, 30, 20, 90}, 100, {2, 3, 4}},
      {"one larger than the cap alone", {10, 500, 10}, 100, {1, 2, 3}},
      {"count split", std::vector<qint64>(45, 1), 1000, {20, 40, 45}},
  };
  for (const Case& c : cases) EXPECT_EQ(liveBatchEnds(c.sizes, c.cap), c.ends) << c.what;
}

TEST_F(ImportDriverTest, SourcesCollectFilesAndCountFoldersAndUnreadables) {
  const QStringList notes = plainFiles(2);
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
  const QString sub = path(QStringLiteral("sub"));
  const CollectedSources given =
      collectImportSources({notes[0], sub, path(QStringLiteral("missing.txt")), notes[0], notes[1]});
  EXPECT_EQ(given.files, notes);
  EXPECT_EQ(given.droppedFolders, 1);
  EXPECT_EQ(given.unreadableSources, 1);
}

TEST_F(ImportDriverTest, PickersImportWhatWasPickedWithTheirOrigin) {
  const QStringList notes = plainFiles(2);
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
  testing::TestLevelView& files = plainLevel();
  std::vector<ImportPick> asked;
  QStringList answer;
  ImportSourcePicker picker{.pick = [&](QWidget*, ImportPick kind) {
    asked.push_back(kind);
    return engine::makeReadyFuture(answer);
  }};
  engine::Scope<ImportSourcePicker>::provide(&files, &picker);

  // Cancelled: nothing happens and the import state is left.
  auto cancelled = importFromPicker(files.model(), ImportPick::files);
  engine::testing::waitFor(cancelled);
  EXPECT_FALSE(files.state().importing);
  EXPECT_TRUE(listed().empty());

  answer = {notes[0]};
  auto picked = importFromPicker(files.model(), ImportPick::files);
  engine::testing::waitFor(picked);
  ASSERT_TRUE(named(QStringLiteral("note000.txt")));
  EXPECT_EQ(named(QStringLiteral("note000.txt"))->originKind, quint8(ImportOrigin::files));

  // A folder among the answers is skipped and reported; the first file is a duplicate now.
  answer = {notes[0], notes[1], path(QStringLiteral("sub"))};
  auto more = importFromPicker(files.model(), ImportPick::files);
  engine::testing::waitFor(more);
  EXPECT_TRUE(named(QStringLiteral("note001.txt")));
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(asked, (std::vector<ImportPick>{ImportPick::files, ImportPick::files, ImportPick::files}));
  ui->settle();
  // Not completed (a skipped folder): the results dialog names it.
  EXPECT_NE(nav->currentRoute()->page()->findChild<QWidget*>(QStringLiteral("VaultDialogConfirm")), nullptr);
  EXPECT_FALSE(files.state().importing);
  engine::Scope<ImportSourcePicker>::withdraw(&files);
}

TEST_F(ImportDriverTest, OptionsDialogAnswersThePolicyOrNothing) {
  testing::TestLevelView& files = plainLevel();
  auto findRow = [&](const char* name) {
    return nav->currentRoute()->page()->findChild<QAbstractButton*>(QString::fromLatin1(name));
  };
  auto press = [&](const char* name) {
    auto* button = nav->currentRoute()->page()->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_TRUE(button);
    button->click();
    ui->settle();
  };

  // Without photo optimisation: "Import unchanged" chosen, optimisation disabled.
  auto asking = chooseImportPolicy(&files, false);
  ui->settle();
  QAbstractButton* original = findRow("importOptionOriginal");
  QAbstractButton* optimize = findRow("importOptionOptimize");
  ASSERT_TRUE(original && optimize);
  EXPECT_EQ(original->text(), AppLocalizations::current().importOriginal());
  EXPECT_TRUE(original->isChecked());
  EXPECT_FALSE(optimize->isEnabled());
  EXPECT_FALSE(findRow("importOptionVideos"));
  // The keyboard is on Start import from the start: Return alone answers.
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName(), QStringLiteral("VaultDialogConfirm"));
  QTest::keyClick(focused, Qt::Key_Return);
  ui->settle();
  engine::testing::waitFor(asking);
  ASSERT_TRUE(asking.result());
  EXPECT_EQ(*asking.result(), (ImportPolicy{.quality = settings->photoQuality()}));

  // Videos offered: the switch starts on; turned off, the policy compresses none.
  auto videos = chooseImportPolicy(&files, true);
  ui->settle();
  ASSERT_TRUE(findRow("importOptionVideos"));
  EXPECT_EQ(findRow("importOptionOriginal")->text(), AppLocalizations::current().importOriginalPhotos());
  EXPECT_TRUE(findRow("importOptionVideos")->isChecked());
  press("importOptionVideos");
  EXPECT_FALSE(findRow("importOptionVideos")->isChecked());
  press("VaultDialogConfirm");
  engine::testing::waitFor(videos);
  ASSERT_TRUE(videos.result());
  EXPECT_FALSE(videos.result()->optimizeVideos);

  // Cancel, and a settings change while it is open: no policy, so no run.
  auto cancelled = chooseImportPolicy(&files, false);
  ui->settle();
  press("VaultDialogCancel");
  engine::testing::waitFor(cancelled);
  EXPECT_FALSE(cancelled.result());

  auto changed = chooseImportPolicy(&files, false);
  ui->settle();
  ASSERT_TRUE(findRow("importOptionOriginal"));
  await(settings->setPhotoQuality(PhotoQuality::compact));
  ui->settle();
  engine::testing::waitFor(changed);
  EXPECT_FALSE(changed.result());

  // A photo import without an override asks; cancelling starts no run.
  const QString photo = path(QStringLiteral("p.jpg"));
  ASSERT_TRUE(testing::makePhoto(photo));
  ImportRequest request;
  request.paths = {photo};
  auto importing = importIntoLevel(files.model(), request);
  testsupport::waitUntil([&] { return findRow("importOptionOriginal") != nullptr; });
  press("VaultDialogCancel");
  engine::testing::waitFor(importing);
  EXPECT_FALSE(importing.result().ran);
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(appProgressBusy());
}

TEST_F(ImportDriverTest, TheBackgroundMenuOffersTheImportsOfTheSection) {
  engine::ScopedOverride<GalleryCommandHooks> hooks(galleryCommandHooks());
  setGalleryCommandFactory([](GalleryScreen& at) { return std::make_unique<GalleryCommands>(at); });
  installImportSources();
  GalleryScreen& files = level();
  setGalleryCommandFactory({});
  ASSERT_TRUE(files.commands());
  QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(20, 20), files.mapToGlobal(QPoint(20, 20)));
  QCoreApplication::sendEvent(&files, &event);
  ui->settle();
  QStringList labels;
  for (FrostedMenuRow* row : window->findChildren<FrostedMenuRow*>()) labels.append(row->entry().label);
  const AppLocalizations& texts = AppLocalizations::current();
  EXPECT_TRUE(labels.contains(texts.importMedia())) << labels.join(u',').toStdString();
}

}  // namespace
}  // namespace orlimar

namespace orlimar {
namespace {

// The optimiser as the import sees it: re-encodes JPEGs at a low quality with
// QImage (a smaller, valid JPEG) and counts like the real report.
class ReencodingReport final : public ImportPhotoReport {
 public:
  void keep(const QString& reason) override {
    for (auto& [name, count] : kept)
      if (name == reason) {
        ++count;
        return;
      }
    kept.emplace_back(reason, 1);
  }
  void recordOptimized(qint64 original, qint64 stored) override {
    if (stored <= 0 || stored >= original) throw std::invalid_argument("Invalid optimization sizes");
    ++photos;
    saved += original - stored;
  }
  int optimized() const override { return photos; }
  qint64 savedBytes() const override { return saved; }
  QString sizesText() const override { return {}; }
  QStringList keptTexts() const override {
    QStringList out;
    for (const auto& [name, count] : kept) out.append(QStringLiteral("%1: %2").arg(name).arg(count));
    return out;
  }
  QJsonObject toJson() const override {
    QJsonObject keptJson;
    for (const auto& [name, count] : kept) keptJson.insert(name, count);
    return {{QStringLiteral("optimized"), photos},
            {QStringLiteral("savedBytes"), saved},
            {QStringLiteral("kept"), keptJson}};
  }
  std::vector<std::pair<QString, int>> kept;
  int photos = 0;
  qint64 saved = 0;
};

struct InstalledOptimizer {
  explicit InstalledOptimizer(QWidget* window) : window(window) {
    engine::Scope<PhotoOptimizationProbe>::provide(window, &probe);
    ImportOptimizationHooks& hooks = importOptimizationHooks();
    hooks.photoSupportsName = [](const QString& name) {
      const QString ext = fileNameExtension(name);
      return ext == u"jpg" || ext == u"jpeg";
    };
    hooks.optimizePhoto = [this](QByteArray bytes, bool, PhotoQuality quality) {
      qualities.push_back(quality);
      QImage image;
      image.loadFromData(bytes, "JPEG");
      QByteArray out;
      QBuffer buffer(&out);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "JPEG", 40);
      auto hex = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
      };
      return engine::makeReadyFuture(ImportPhotoResult{
          .reason = QStringLiteral("optimized"), .bytes = out, .sourceHash = hex(bytes), .resultHash = hex(out)});
    };
    hooks.newPhotoReport = [] { return std::make_unique<ReencodingReport>(); };
    hooks.rememberSource = [this](std::shared_ptr<AppVault>, QString id, ImportSourceRecord record, quint64) {
      remembered.emplace_back(id, record);
      return engine::makeReadyFuture();
    };
    hooks.saveSources = [this](std::shared_ptr<AppVault>, quint64) {
      saves += 1;
      return engine::makeReadyFuture();
    };
  }
  ~InstalledOptimizer() {
    engine::Scope<PhotoOptimizationProbe>::withdraw(window);
    importOptimizationHooks() = {};
  }
  QWidget* window;
  PhotoOptimizationProbe probe{.available = [] { return engine::makeReadyFuture(true); }};
  std::vector<PhotoQuality> qualities;
  std::vector<std::pair<QString, ImportSourceRecord>> remembered;
  int saves = 0;
};

TEST_F(ImportDriverTest, AnOptimisingImportStoresTheSmallerPhotoAndKeepsTheReport) {
  InstalledOptimizer optimizer(window);
  // A 2000×1500 JPEG at the best quality (well above 128 KiB), a small one
  // and a PNG.
  const QString big = path(QStringLiteral("big.jpg"));
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2000x1500", "-frames:v", "1", "-q:v", "1", big}));
  ASSERT_TRUE(testing::exiftool(big, {"-DateTimeOriginal=2021:05:04 10:20:30"}));
  const qint64 bigSize = QFileInfo(big).size();
  ASSERT_GT(bigSize, kImportPhotoMinBytes);
  const QString small = path(QStringLiteral("small.jpg"));
  ASSERT_TRUE(testing::makePhoto(small));
  const QString png = path(QStringLiteral("flat.png"));
  ASSERT_TRUE(testing::makePhoto(png));
  const QByteArray bigBefore = sha256(big);
  const QString still = path(QStringLiteral("live.jpg"));
  ASSERT_TRUE(testing::makePhoto(still));
  const QString motion = path(QStringLiteral("live.mov"));
  ASSERT_TRUE(testing::makeClip(motion, {}));

  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {big, small, png};
  request.lives = {{QStringLiteral("IMG_1.JPG"), still, QStringLiteral("IMG_1.MOV"), motion}};
  request.policyOverride = ImportPolicy{.optimizePhotos = true, .quality = PhotoQuality::compact};
  const ImportSummary summary = run(files, request);
  EXPECT_EQ(summary.imported, 4);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_TRUE(summary.completed);

  // The big photo is stored as the optimiser's smaller copy, with its origin;
  // the others as they are. The source file is untouched.
  const auto stored = named(QStringLiteral("big.jpg"));
  ASSERT_TRUE(stored);
  const QByteArray bytes = await(real.vault->readImage(stored->id));
  EXPECT_LT(bytes.size(), bigSize);
  EXPECT_EQ(qint64(stored->size), bytes.size());
  EXPECT_FALSE(QImage::fromData(bytes, "JPEG").isNull());
  EXPECT_EQ(qint64(stored->originMs), wallClockMs(2021, 5, 4, 10, 20, 30));
  EXPECT_EQ(sha256(big), bigBefore);
  const auto smallItem = named(QStringLiteral("small.jpg"));
  ASSERT_TRUE(smallItem);
  EXPECT_EQ(qint64(smallItem->size), QFileInfo(small).size());
  EXPECT_EQ(optimizer.qualities, std::vector<PhotoQuality>{PhotoQuality::compact});

  // The index learns where the stored copy came from, and is saved once.
  ASSERT_EQ(optimizer.remembered.size(), 1u);
  EXPECT_EQ(optimizer.remembered[0].first, stored->id);
  EXPECT_EQ(optimizer.remembered[0].second.sourceSize, bigSize);
  EXPECT_EQ(optimizer.remembered[0].second.sourceHash, QString::fromLatin1(bigBefore.toHex()));
  EXPECT_EQ(optimizer.remembered[0].second.storedSize, bytes.size());
  EXPECT_EQ(optimizer.saves, 1);

  // The report is kept as the last one: one optimised, one kept for its
  // size, one for its format, the live photo for its pairing.
  const auto report = settings->photoOptimizationReportJson();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value(QStringLiteral("optimized")).toInt(), 1);
  EXPECT_EQ(report->value(QStringLiteral("savedBytes")).toInteger(), bigSize - bytes.size());
  const QJsonObject kept = report->value(QStringLiteral("kept")).toObject();
  EXPECT_EQ(kept.value(QStringLiteral("limits")).toInt(), 1);
  EXPECT_EQ(kept.value(QStringLiteral("unsupported")).toInt(), 1);
  EXPECT_EQ(kept.value(QStringLiteral("livePhoto")).toInt(), 1);

  // The results dialog counts the compressed photo and the three unchanged.
  ui->settle();
  const AppLocalizations& t = AppLocalizations::current();
  auto* dialog = nav->currentRoute()->page();
  bool counted = false;
  for (const QWidget* child : dialog->findChildren<QWidget*>())
    if (const auto* text = dynamic_cast<const KitText*>(child))
      counted = counted || text->text() == t.importResultCounts(4, 1, 3, 0, 0, 0);
  EXPECT_TRUE(counted);

  // The same source again is a duplicate of its optimised copy, but only
  // while the item still holds the stored bytes.
  QHash<QString, ImportSourceRecord> index;
  index.insert(stored->id, optimizer.remembered[0].second);
  importOptimizationHooks().optimizedSources = [&index](std::shared_ptr<AppVault>) {
    return engine::makeReadyFuture(index);
  };
  // Each run ends with its results dialog; a new one starts from the library.
  auto dismiss = [&] {
    ui->settle();
    if (auto* ok = nav->currentRoute()->page()->findChild<QAbstractButton*>(QStringLiteral("VaultDialogConfirm")))
      ok->click();
    ui->settle();
  };
  dismiss();
  ImportRequest again;
  again.paths = {big};
  again.policyOverride = ImportPolicy{.optimizePhotos = true};
  EXPECT_EQ(run(files, again).duplicates, 1);
  dismiss();
  index[stored->id].storedHash = QString(64, u'0');
  const ImportSummary changed = run(files, again);
  EXPECT_EQ(changed.duplicates, 0);
  EXPECT_EQ(changed.imported, 1);
}

TEST_F(ImportDriverTest, WithoutTheOptimiserAnOptimisingImportStoresPhotosUnchanged) {
  const QString photo = path(QStringLiteral("p.jpg"));
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2000x1500", "-frames:v", "1", "-q:v", "1", photo}));
  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {photo};
  request.policyOverride = ImportPolicy{.optimizePhotos = true};
  const ImportSummary summary = run(files, request);
  EXPECT_EQ(summary.imported, 1);
  const auto item = named(QStringLiteral("p.jpg"));
  ASSERT_TRUE(item);
  EXPECT_EQ(qint64(item->size), QFileInfo(photo).size());
  EXPECT_FALSE(settings->photoOptimizationReportJson());
}

}  // namespace
}  // namespace orlimar

namespace orlimar {
namespace {

TEST_F(ImportDriverTest, ACompressedVideoIsStoredAsMp4UnderItsStemAndTheSourceStays) {
  // The compressor as the import sees it: ffmpeg re-encodes at a low rate.
  int compressions = 0;
  importOptimizationHooks().videoSupportsName = [](const QString& name) {
    const QString ext = fileNameExtension(name);
    return ext == u"mov" || ext == u"mp4";
  };
  importOptimizationHooks().compressVideo = [&](std::function<bool()> allowed, std::shared_ptr<ImportVideoCancel>,
                                                QString source, qint64) {
    compressions += 1;
    const QString out = source + QStringLiteral(".small.mp4");
    std::optional<QByteArray> bytes;
    if (allowed() && testing::ffmpeg({"-i", source, "-c:v", "libx264", "-crf", "45", "-an", out}))
      bytes = testing::readFile(out);
    return engine::makeReadyFuture(bytes);
  };
  struct Reset {
    ~Reset() { importOptimizationHooks() = {}; }
  } reset;
  const QString clip = path(QStringLiteral("holiday.mov"));
  ASSERT_TRUE(testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=2", "-c:v", "libx264", "-crf", "5", clip}));
  const QByteArray before = sha256(clip);
  const qint64 sourceSize = QFileInfo(clip).size();
  await(settings->setOptimizeVideos(true));

  testing::TestLevelView& files = plainLevel();
  ImportRequest request;
  request.paths = {clip};
  request.policyOverride = ImportPolicy{.optimizeVideos = true};
  const ImportSummary summary = run(files, request);
  EXPECT_EQ(summary.imported, 1);
  EXPECT_EQ(compressions, 1);
  const auto stored = named(QStringLiteral("holiday.mp4"));
  ASSERT_TRUE(stored);
  EXPECT_LT(qint64(stored->size), sourceSize);
  EXPECT_EQ(sha256(clip), before);

  // With the setting off the run compresses nothing: the original comes in.
  ui->settle();
  if (auto* ok = nav->currentRoute()->page()->findChild<QAbstractButton*>(QStringLiteral("VaultDialogConfirm")))
    ok->click();
  ui->settle();
  await(settings->setOptimizeVideos(false));
  const QString other = path(QStringLiteral("other.mov"));
  ASSERT_TRUE(testing::makeClip(other, {}));
  request.paths = {other};
  EXPECT_EQ(run(files, request).imported, 1);
  EXPECT_EQ(compressions, 1);
  EXPECT_TRUE(named(QStringLiteral("other.mov")));
}

}  // namespace
}  // namespace orlimar
