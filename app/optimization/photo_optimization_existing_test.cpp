// The existing-photo page on a real vault and the real optimiser: an
// analysis that finds nothing offers only another analysis; one that finds
// a large JPEG offers the replacement, which asks first and then replaces.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include "engine/testkit/testing.h"
#include "engine/ui/routes.h"
#include "import/testkit/import_test_media.h"
#include "l10n/app_localizations.h"
#include "optimization/photo_optimization.h"
#include "optimization/photo_optimization_existing.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/app_busy.h"
#include "support/wait_until.h"
#include "sync/sync_launch.h"
#include "sync/testkit/sync_page_test_support.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using orlimar::testing::await;

// Puts the page on a real vault, with a settings controller of its own. The tests drive it as a
// user would: they find rows and dialog buttons by object name and compare row titles with the
// localised texts.
struct ExistingPhotoPage : testing::SyncPageFixture {
  testing::RealVault real;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};

  // The base fixture goes first because the window and the directory used below are its own. The
  // scope, the launched vault and the unlocked flag must be in place before a test pushes the
  // page.
  void SetUp() override {
    SyncPageFixture::SetUp();
    SettingsScope::provide(window.window.get(), &settings);
    launchSync(real.vault, dir.path(), QStringLiteral("none"));
    appUnlocked().setValue(true);
  }
  // Takes back the application-wide state from SetUp so the next test starts locked and without a
  // vault. The base goes last because its directory is still needed here.
  void TearDown() override {
    launchSync(nullptr, dir.path(), QStringLiteral("none"));
    appUnlocked().setValue(false);
    AppBusyState::instance().reset();
    SyncPageFixture::TearDown();
  }
  // A missing row gives an empty string, so a wait on a title keeps waiting until the row exists.
  // The cast is unchecked: the name must belong to a SettingsListRow.
  QString title(const char* name) {
    auto* r = static_cast<SettingsListRow*>(top(name));
    return r ? r->title() : QString();
  }
  // The assertion leaves only this helper, so a test goes on after a missing button with the
  // failure recorded.
  void pressMain() {
    auto* main = static_cast<QAbstractButton*>(top("photo-existing-main"));
    ASSERT_TRUE(main);
    main->click();
    settle();
  }
  void waitIdle() {
    testsupport::waitUntil([&] {
      settle();
      return top("photo-existing-main") && title("photo-existing-main") != AppLocalizations::current().cancel();
    });
  }
};

TEST_F(ExistingPhotoPage, AnAnalysisWithoutCandidatesOffersOnlyAnotherAnalysis) {
  if (!await(PhotoOptimization::available())) GTEST_SKIP() << "photo optimisation is not available here";
  const AppLocalizations& t = AppLocalizations::current();
  window.navigator->push(engine::fadeThrough(makeExistingPhotoOptimizationPage(real.vault)));
  settle();
  EXPECT_EQ(title("photo-existing-main"), t.photoBatchAnalyze());
  pressMain();
  // The main title already reads "analyze" before the run, so it proves nothing alone. The ready
  // row shows that the analysis has answered.
  testsupport::waitUntil([&] {
    settle();
    return top("photo-existing-ready") != nullptr && title("photo-existing-main") == t.photoBatchAnalyze();
  });
  EXPECT_EQ(title("photo-existing-ready"), t.photoBatchReady(0));
  EXPECT_EQ(title("photo-existing-status"), t.done());
}

TEST_F(ExistingPhotoPage, ALargeJpegIsAnalysedThenReplacedAfterTheConfirmation) {
  if (!await(PhotoOptimization::available())) GTEST_SKIP() << "photo optimisation is not available here";
  const AppLocalizations& t = AppLocalizations::current();
  const QString photo = dir.filePath(QStringLiteral("scene.jpg"));
  // 2400 x 1800 is 4.32 million pixels; the noise and the high JPEG quality make the file large
  // enough to gain from a smaller copy.
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2400x1800", "-vf", "noise=alls=12:allf=t",
                               "-frames:v", "1", "-q:v", "1", photo}));
  const QByteArray source = testing::readFile(photo);
  await(real.vault->importBytes(QString(), QStringLiteral("scene.jpg"), source, 0, 0, 0, 0));

  window.navigator->push(engine::fadeThrough(makeExistingPhotoOptimizationPage(real.vault)));
  settle();
  pressMain();
  testsupport::waitUntil([&] {
    settle();
    return title("photo-existing-main") == t.photoBatchApply();
  });
  EXPECT_EQ(title("photo-existing-ready"), t.photoBatchReady(1));

  // The replacement asks first; cancelling changes nothing.
  pressMain();
  auto* cancel = static_cast<QAbstractButton*>(top("VaultDialogCancel"));
  ASSERT_TRUE(cancel);
  cancel->click();
  settle();
  EXPECT_EQ(title("photo-existing-main"), t.photoBatchApply());
  // A replacement keeps the original as a recovery, so none here means that the cancelled dialog
  // started no work.
  EXPECT_EQ(await(real.vault->photoRecoveries()).size(), 0u);

  pressMain();
  auto* confirm = static_cast<QAbstractButton*>(top("VaultDialogConfirm"));
  ASSERT_TRUE(confirm);
  confirm->click();
  testsupport::waitUntil([&] {
    settle();
    return top("photo-existing-result") != nullptr && top("photo-existing-recovery") != nullptr;
  });
  // Only failure is ruled out, because a finished run may still leave backups pending.
  EXPECT_NE(title("photo-existing-status"), t.maintenanceFailed());
  // The stored photo is the smaller copy now.
  std::vector<VaultItem> items = await(real.vault->listVisible(QString(), 0));
  ASSERT_EQ(items.size(), 1u);
  // Together with the single listed item this shows that the photo was replaced, not joined by a
  // second copy.
  EXPECT_LT(qint64(items[0].size), source.size());
}

}  // namespace
}  // namespace orlimar
