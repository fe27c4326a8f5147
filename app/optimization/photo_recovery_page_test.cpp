// The recovery page of kept originals on a real navigator: names fetched in
// slices, rows that cannot be acted on, a restore that fails, a deletion
// refused by the proof and a deletion stopped by the user.
#include <gtest/gtest.h>

#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "optimization/photo_recovery_page.h"
#include "security/vault_privacy_changes.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "sync/sync_launch.h"
#include "sync/testkit/sync_page_test_support.h"
#include "vault/testkit/vault_test_support.h"

#include <QAbstractButton>

namespace orlimar {
namespace {

// Kept originals and names as scripted; restores fail.
class KeptOriginalsVault final : public testing::ForwardingVault {
 public:
  // Handed out as it stands on each photoRecoveries call, so a test fills it before opening the
  // page.
  std::vector<PhotoRecoveryInfo> kept;
  std::set<QString> unnamed;
  std::vector<std::size_t> nameCalls;
  int restores = 0;
  int discards = 0;
  // While empty, objectPath goes to the base class. Once engaged, its future stays pending until
  // the test sets a value, which stops a deletion in the middle of its proof.
  std::optional<engine::Promise<QString>> heldPath;

  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override { return engine::makeReadyFuture(kept); }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>& ids) override {
    // The size is noted before the unnamed ids are dropped, so nameCalls shows the slices asked
    // for and not the items found.
    nameCalls.push_back(ids.size());
    std::vector<VaultItem> items;
    for (const QString& id : ids) {
      // An unnamed id is left out without an error, so the answer can be shorter than the
      // question.
      if (unnamed.count(id)) continue;
      VaultItem item;
      item.id = id;
      item.name = id + QStringLiteral(".jpg");
      items.push_back(item);
    }
    return engine::makeReadyFuture(items);
  }
  engine::Future<QString> restorePhotoOriginal(const QString&) override {
    ++restores;
    // The failure travels in the future instead of being thrown from the call, so the page meets
    // it where it waits for the result.
    return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("disk full")));
  }
  engine::Future<QString> objectPath(const QString& id) override {
    if (!heldPath) return ForwardingVault::objectPath(id);
    return heldPath->future();
  }
  engine::Future<void> discardPhotoOriginal(const QString&, const QString&) override {
    // Tests read 0 here as proof that a deletion stopped before its last step.
    ++discards;
    return engine::makeReadyFuture();
  }
};

struct RecoveryPage : testing::SyncPageFixture {
  std::shared_ptr<KeptOriginalsVault> vault = std::make_shared<KeptOriginalsVault>();

  // photoLibraryChanged does nothing for a locked app or for a vault other than the sync's, so the
  // page's own vault is launched and the app unlocked before a page opens.
  void SetUp() override {
    SyncPageFixture::SetUp();
    launchSync(vault, dir.path(), QStringLiteral("none"));
    appUnlocked().setValue(true);
  }
  // The unlocked flag and the launched vault lie outside the fixture, so both are put back here,
  // before the base class tears down, or the next test would start with them.
  void TearDown() override {
    launchSync(nullptr, dir.path(), QStringLiteral("none"));
    appUnlocked().setValue(false);
    SyncPageFixture::TearDown();
  }
  void open() {
    window.navigator->push(engine::fadeThrough(makePhotoRecoveryPage(vault)));
    settle();
  }
  // Looked up afresh at each call, on the page of the current route. The list can be empty, so
  // wait for a row before using front().
  QList<SettingsListRow*> rows() {
    return window.navigator->currentRoute()->page()->findChildren<SettingsListRow*>(
        QStringLiteral("photo-recovery-row"));
  }
  // Frames settle before each check, because results arrive asynchronously. The wait is bounded at
  // 20 seconds, and callers assert its answer.
  bool waitFor(const std::function<bool()>& done) {
    return testsupport::waitUntil(
        [&] {
          settle();
          return done();
        },
        std::chrono::seconds(20));
  }
  // Gives an empty string when there is no messenger, no bar or no message in it, which lets a
  // test simply wait for text to appear.
  QString snackText() {
    SnackMessenger* messenger = SnackMessenger::of(window.navigator->currentRoute()->page());
    QWidget* bar = messenger ? messenger->current().widget() : nullptr;
    auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
    return message ? message->message() : QString();
  }
};

TEST_F(RecoveryPage, ListsKeptOriginalsWithNamesFetchedInSlices) {
  for (int i = 0; i < 300; ++i) {
    // Padded to three digits, so 7 becomes item007.
    const QString id = QStringLiteral("item%1").arg(i, 3, 10, QLatin1Char('0'));
    // The last field is false for item001 alone, which makes it the one row that must be disabled.
    vault->kept.push_back({QStringLiteral("r") + id, id, 300000, 120000, i != 1});
  }
  vault->unnamed = {QStringLiteral("item002")};
  open();
  ASSERT_TRUE(waitFor([&] { return rows().size() == 300; }));
  // 300 ids in slices of at most 128: 128 + 128 = 256, and the last call asks for the remaining
  // 44.
  EXPECT_EQ(vault->nameCalls, (std::vector<std::size_t>{128, 128, 44}));

  const QList<SettingsListRow*> list = rows();
  EXPECT_EQ(list[0]->title(), "item000.jpg");
  EXPECT_TRUE(list[0]->isEnabled());
  EXPECT_TRUE(list[0]->subtitle().contains(QStringLiteral(" → ")));
  // A record that is no longer intact can be neither restored nor deleted.
  EXPECT_FALSE(list[1]->isEnabled());
  EXPECT_EQ(list[1]->subtitle(), texts().photoRecoveryChanged());
  auto* remove = list[1]->findChild<QAbstractButton*>(QStringLiteral("photo-recovery-delete"));
  ASSERT_NE(remove, nullptr);
  EXPECT_FALSE(remove->isEnabled());
  // An item the vault does not return (hidden) is titled "Hidden".
  EXPECT_EQ(list[2]->title(), texts().hiddenItems());

  // A privacy change of another vault does not reload; one of this vault does.
  const std::size_t calls = vault->nameCalls.size();
  // A different instance of the same class: the page has to compare vaults by identity. A reload
  // would show as further getMany calls.
  VaultPrivacyChanges::changed(std::make_shared<KeptOriginalsVault>());
  settle();
  EXPECT_EQ(vault->nameCalls.size(), calls);
  VaultPrivacyChanges::changed(vault);
  // A reload fetches the 300 names again in three slices, so the count goes from 3 to 6.
  ASSERT_TRUE(waitFor([&] { return vault->nameCalls.size() == calls + 3; }));
}

TEST_F(RecoveryPage, AFailedRestoreSaysTheRestoreFailed) {
  vault->kept = {{"r1", "a", 300000, 120000, true}};
  open();
  ASSERT_TRUE(waitFor([&] { return rows().size() == 1; }));
  // A click on the row itself asks for the restore; the deletion has its own button inside the
  // row.
  click(rows().front());
  ASSERT_TRUE(waitFor([&] { return top("VaultDialogConfirm") != nullptr; }));
  click(top("VaultDialogConfirm"));
  ASSERT_TRUE(waitFor([&] { return !snackText().isEmpty(); }));
  EXPECT_EQ(vault->restores, 1);
  EXPECT_EQ(snackText(), texts().feedbackUpdateFailed());
  // Also fails if the two texts ever become equal, since the check above could then no longer tell
  // them apart.
  EXPECT_NE(snackText(), texts().photoKeepFailed());
  // The row must come back enabled, so that the restore can be tried again.
  ASSERT_TRUE(waitFor([&] { return rows().size() == 1 && rows().front()->isEnabled(); }));
}

TEST_F(RecoveryPage, ADeletionTheProofRefusesKeepsTheOriginalAndSaysWhy) {
  // The item has no object file in a vault folder: nothing can be proven.
  vault->kept = {{"r1", "a", 300000, 120000, true}};
  open();
  ASSERT_TRUE(waitFor([&] { return rows().size() == 1; }));
  click(rows().front()->findChild<QAbstractButton*>(QStringLiteral("photo-recovery-delete")));
  ASSERT_TRUE(waitFor([&] { return top("VaultDialogConfirm") != nullptr; }));
  click(top("VaultDialogConfirm"));
  // The explanation has a single button and the original stays.
  ASSERT_TRUE(waitFor([&] {
    // Both dialogs use the same button name, so only the label tells the explanation from the
    // first confirmation.
    auto* confirm = qobject_cast<VaultDialogButton*>(top("VaultDialogConfirm"));
    return confirm && confirm->label() == texts().gotIt();
  }));
  QWidget* cancel = top("VaultDialogCancel");
  // A missing cancel button and a hidden one both count as a single-button dialog.
  EXPECT_TRUE(!cancel || !cancel->isVisible());
  click(top("VaultDialogConfirm"));
  EXPECT_EQ(vault->discards, 0);
  ASSERT_TRUE(waitFor([&] { return rows().size() == 1 && rows().front()->isEnabled(); }));
}

TEST_F(RecoveryPage, CancellingTheVerificationEndsItQuietlyAndKeepsTheOriginal) {
  vault->kept = {{"r1", "a", 300000, 120000, true}};
  // Engaged before the deletion starts, so the page's request for the object path stays
  // unanswered.
  vault->heldPath.emplace();
  open();
  ASSERT_TRUE(waitFor([&] { return rows().size() == 1; }));
  click(rows().front()->findChild<QAbstractButton*>(QStringLiteral("photo-recovery-delete")));
  ASSERT_TRUE(waitFor([&] { return top("VaultDialogConfirm") != nullptr; }));
  click(top("VaultDialogConfirm"));
  ASSERT_TRUE(waitFor([&] { return top("photo-recovery-cancel") != nullptr; }));
  // The page cannot be left while the deletion runs.
  EXPECT_FALSE(rows().front()->isEnabled());
  click(top("photo-recovery-cancel"));
  // The path arrives only after the cancel, so the resumed work has to notice the cancellation by
  // itself.
  vault->heldPath->setValue(dir.filePath(QStringLiteral("orlimar_vault/objects/0123456789abcdef0123456789abcdef.pvf")));
  ASSERT_TRUE(waitFor([&] { return top("photo-recovery-cancel") == nullptr && !rows().isEmpty(); }));
  settle();
  // A refused proof would open its explanation here; a cancelled one must not.
  EXPECT_EQ(top("VaultDialogConfirm"), nullptr);
  EXPECT_EQ(vault->discards, 0);
  EXPECT_TRUE(rows().front()->isEnabled());
}

}  // namespace
}  // namespace orlimar
