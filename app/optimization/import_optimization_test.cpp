// An import with photo optimisation on, through the real optimiser: a large
// JPEG made by ffmpeg is stored as a smaller JPEG, the optimised-source index
// learns where it came from, and the run's report becomes the last report.
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "engine/async/frame_scheduler.h"
#include "engine/testkit/test_wait.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_screen.h"
#include "import/import_driver.h"
#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "import/testkit/import_test_media.h"
#include "import/testkit/import_test_window.h"
#include "l10n/locale_scope.h"
#include "optimization/import_optimization_install.h"
#include "optimization/optimized_import_index.h"
#include "optimization/photo_optimization.h"
#include "session/session.h"
#include "settings/settings.h"
#include "support/wait_until.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using orlimar::testing::await;

// Builds a real vault and an import window around it, then installs the optimisation hooks. The
// vault pointer and the hooks are global, so SetUp and TearDown must stay mirrored or one test
// leaks its state into the next.
class OptimizingImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    appVault() = real.vault;
    ui = std::make_unique<testing::ImportTestWindow>();
    settings = ui->settings.get();
    nav = ui->nav;
    installImportOptimization();
    // The scope is given the address of a fixture member, which stays alive because TearDown
    // destroys the window before the members go.
    engine::Scope<PhotoOptimizationProbe>::provide(ui->window.get(), &probe);
  }
  void TearDown() override {
    // Empties the global hooks so that a later test in this process does not import through the
    // optimiser by accident.
    importOptimizationHooks() = {};
    AppBusyState::instance().reset();
    // The window goes before the global vault pointer is cleared, so its teardown still finds a
    // vault. The raw settings and nav pointers dangle from here on.
    ui.reset();
    appVault() = nullptr;
  }
  std::unique_ptr<LocaleScope> locale_;
  testing::RealVault real;
  std::unique_ptr<testing::ImportTestWindow> ui;
  SettingsController* settings = nullptr;
  engine::Navigator* nav = nullptr;
  PhotoOptimizationProbe probe = photoOptimizationProbe();
  QTemporaryDir dir;
};

TEST_F(OptimizingImportTest, ALargeJpegIsStoredSmallerAndTheReportIsKept) {
  if (!await(PhotoOptimization::available())) GTEST_SKIP() << "photo optimisation is not available here";
  const QString photo = dir.filePath(QStringLiteral("scene.jpg"));
  // Noise and the finest quantiser setting keep the file large enough to be worth optimising. The
  // frame has 2400 x 1800 = 4,320,000 pixels, above the JPEG optimiser's default budget of
  // 4,000,000 but below its ceiling of 12,600,000.
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2400x1800", "-vf", "noise=alls=12:allf=t",
                               "-frames:v", "1", "-q:v", "1", photo}));
  // Tags are written before the source bytes are read, so the hashes and sizes below describe the
  // tagged file.
  ASSERT_TRUE(testing::exiftool(photo, {"-DateTimeOriginal=2021:05:04 10:20:30", "-Make=Maker"}));
  const QByteArray source = testing::readFile(photo);
  ASSERT_GT(source.size(), PhotoOptimization::kMinBytes);

  auto* level = new GalleryScreen(real.vault, GalleryMode::files);
  nav->push(engine::fadeThrough(level));
  ui->settle();
  // The import starts only once the level has finished its first load.
  testsupport::waitUntil([&] { return !level->state().loading; });
  ImportRequest request;
  request.paths = {photo};
  request.policyOverride = ImportPolicy{.optimizePhotos = true, .quality = PhotoQuality::compact};
  auto importing = importIntoLevel(level->model(), request);
  engine::testing::waitFor(importing);
  ASSERT_EQ(importing.result().imported, 1);

  const QString id = importing.result().newIds.value(0);
  const QByteArray stored = await(real.vault->readImage(id));
  EXPECT_LT(stored.size(), source.size());
  const QImage before = QImage::fromData(source, "JPEG");
  const QImage after = QImage::fromData(stored, "JPEG");
  ASSERT_FALSE(after.isNull());
  EXPECT_EQ(after.size(), before.size());
  // The import must leave the user's own file on disk untouched.
  EXPECT_EQ(testing::readFile(photo), source);

  const std::optional<OptimizedSourceEntry> entry = optimizedSources().find(id);
  ASSERT_TRUE(entry);
  // Both hashes are recomputed here from the bytes themselves, so an entry with source and stored
  // swapped would fail.
  EXPECT_EQ(entry->sourceHash, photoDigest(source));
  EXPECT_EQ(entry->storedHash, photoDigest(stored));
  EXPECT_EQ(entry->storedSize, stored.size());

  const auto json = settings->photoOptimizationReportJson();
  ASSERT_TRUE(json);
  const auto report = PhotoOptimizationReport::fromJson(QJsonValue(*json));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->optimized, 1);
  // With one photo imported, the run's total saving must equal the difference between its two
  // sizes.
  EXPECT_EQ(report->savedBytes, source.size() - stored.size());
  EXPECT_TRUE(report->sizesConsistent());
}

}  // namespace
}  // namespace orlimar
