// Making a vault object local: the quick answers, the network refusal, and
// the waiting dialog's attempts, time-out, retry and cancel.
#include "vault_ui/vault_local.h"

#include "engine/testkit/fake_clock.h"
#include "l10n/app_localizations.h"
#include "vault/testkit/vault_test_support.h"
#include "engine/platform/scoped_override.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include <QSet>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;

// Stands in for iCloud without ever bringing a file in: download() records the path and finishes
// at once, but leaves the ready set as it is. A test decides when a file arrives by adding its
// path to ready, which both queries read.
class FakeICloud final : public ICloudClient {
 public:
  QSet<QString> ready;
  QStringList downloads;
  engine::Future<std::optional<QString>> containerDir() override {
    return engine::makeReadyFuture(std::optional<QString>());
  }
  engine::Future<bool> isDownloaded(const QString& path, bool) override {
    return engine::makeReadyFuture(ready.contains(path));
  }
  engine::Future<bool> downloadStatus(const QString& path) override {
    return engine::makeReadyFuture(ready.contains(path));
  }
  engine::Future<void> download(const QString& path, bool, bool) override {
    downloads << path;
    return engine::makeReadyFuture();
  }
};

// Builds the path from the id, so "a" becomes /vault/objects/a.pvf. That exact text has to be put
// into the fake iCloud's ready set. Whether the vault has the object is a separate set, keyed by
// the bare id.
class ObjectVault final : public testing::ForwardingVault {
 public:
  QSet<QString> present;
  engine::Future<QString> objectPath(const QString& id) override {
    return engine::makeReadyFuture(QStringLiteral("/vault/objects/") + id + QStringLiteral(".pvf"));
  }
  engine::Future<bool> hasObject(const QString& id) override { return engine::makeReadyFuture(present.contains(id)); }
};

class LocalAvailability : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the fakes, the lists and the clock that the
  // hooks set in SetUp refer to.
  engine::ScopedOverride<VaultHooks> vaultHooks_{vaultHooks()};

  void SetUp() override {
    vaultHooks().icloud = icloud_;
    auto& host = vaultHooks().localAvailability;
    // Nothing is shown. The pointer is kept for the test to inspect, and the caller's future is
    // answered by the dialog's own finished signal.
    host.showDialog = [this](QWidget*, VaultDownloadDialog* dialog) {
      dialogs_.push_back(dialog);
      engine::Promise<std::optional<bool>> answer;
      QObject::connect(dialog, &VaultDownloadDialog::finished, dialog,
                       [answer](bool result) mutable { answer.setValue(result); });
      return answer.future();
    };
    host.showSnack = [this](QWidget*, const QString& text) { snacks_ << text; };
    host.requestPull = [this](const std::shared_ptr<AppVault>&) { ++pulls_; };
  }
  // The dialogs go while the clock and the fakes are still alive, since members are destroyed
  // after TearDown.
  void TearDown() override {
    for (auto* dialog : dialogs_) delete dialog;
  }
  VaultItem item(const QString& id) {
    VaultItem out;
    out.id = id;
    out.size = 1234;
    return out;
  }

  engine::FakeClock clock_;
  // Has to follow clock_, which it refers to, and so is destroyed before it.
  engine::ScopedClock scoped_{clock_};
  std::shared_ptr<FakeICloud> icloud_ = std::make_shared<FakeICloud>();
  std::shared_ptr<ObjectVault> vault_ = std::make_shared<ObjectVault>();
  QWidget context_;
  std::vector<VaultDownloadDialog*> dialogs_;
  QStringList snacks_;
  int pulls_ = 0;
};

TEST_F(LocalAvailability, ALocalObjectNeedsNoDialog) {
  vault_->present << "a";
  icloud_->ready << "/vault/objects/a.pvf";
  EXPECT_TRUE(await(ensureVaultItemLocal(&context_, vault_, item("a"))));
  // The object is as local as before, yet a callback that answers false turns the result into
  // false.
  EXPECT_FALSE(await(ensureVaultItemLocal(&context_, vault_, item("a"), [] { return false; })));
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(LocalAvailability, OfflineEndsWithoutADialog) {
  auto& host = vaultHooks().localAvailability;
  host.confirmSyncNetwork = [](QWidget*, qint64, bool, std::function<bool()>) {
    return engine::makeReadyFuture(std::optional<bool>());
  };
  host.networkConnected = [] { return std::optional<bool>(false); };
  EXPECT_FALSE(await(ensureVaultItemLocal(&context_, vault_, item("a"))));
  try {
    // With false as the last argument the same offline state is thrown as SyncNetworkPaused
    // instead of being answered with a quiet false.
    await(ensureVaultItemLocal(&context_, vault_, item("a"), {}, false));
    ADD_FAILURE() << "no failure";
  } catch (const SyncNetworkPaused& e) {
    EXPECT_EQ(e.block(), SyncNetworkBlock::offline);
  }
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(LocalAvailability, WaitsUntilTheObjectArrives) {
  auto result = ensureVaultItemLocal(&context_, vault_, item("a"));
  // The dialog is reached through futures, so the event loop has to run before dialogs_ is filled.
  engine::testkit::pumpUntil([&] { return !dialogs_.empty(); });
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(pulls_, 1);
  engine::testkit::pumpEvents();
  EXPECT_EQ(icloud_->downloads, QStringList{"/vault/objects/a.pvf"});
  clock_.advance(2100ms);  // three polls: still not there
  engine::testkit::pumpEvents();
  EXPECT_FALSE(result.isFinished());

  // Both sets are filled between two polls. The polls are 700 ms apart (2100 / 3), so the next
  // advance reaches exactly one more.
  icloud_->ready << "/vault/objects/a.pvf";
  vault_->present << "a";
  clock_.advance(700ms);
  EXPECT_TRUE(await(result));
  EXPECT_EQ(dialogs_[0]->phase(), VaultDownloadDialog::Phase::done);
}

TEST_F(LocalAvailability, ATimedOutAttemptCanBeRetriedAndCancelled) {
  const auto english = AppLocalizations::forLanguage("en");
  VaultDownloadConfig config;
  // "/p/1" is given twice to check that it is listed and requested once.
  config.paths = QStringList{"/p/1", "/p/2", "/p/1"};
  // Both checks of the config pass, so what keeps this attempt waiting is the fake iCloud's empty
  // ready set.
  config.isPathReady = [](const QString&) { return engine::makeReadyFuture(true); };
  config.verify = [] { return engine::makeReadyFuture(true); };
  VaultDownloadDialog dialog(config);
  QList<bool> ends;
  QObject::connect(&dialog, &VaultDownloadDialog::finished, [&](bool r) { ends << r; });
  engine::testkit::pumpEvents();
  EXPECT_EQ(dialog.paths(), (QStringList{"/p/1", "/p/2"}));
  EXPECT_EQ(icloud_->downloads, (QStringList{"/p/1", "/p/2"}));

  clock_.advance(120s);
  engine::testkit::pumpEvents();
  EXPECT_EQ(dialog.phase(), VaultDownloadDialog::Phase::failed);
  EXPECT_EQ(dialog.message(), english->downloadTimedOut());

  // The retry asks again only for the path that is not ready yet.
  icloud_->ready << "/p/1";
  // Cleared so that the next comparison sees just what the retry asks for.
  icloud_->downloads.clear();
  dialog.retry();
  engine::testkit::pumpEvents();
  EXPECT_EQ(dialog.phase(), VaultDownloadDialog::Phase::waiting);
  EXPECT_EQ(icloud_->downloads, QStringList{"/p/2"});
  // 239 seconds after the dialog was made but 119 after the retry, so the limit must have been
  // restarted.
  clock_.advance(119s);  // a fresh 120 seconds
  engine::testkit::pumpEvents();
  EXPECT_EQ(dialog.phase(), VaultDownloadDialog::Phase::waiting);

  dialog.cancel();
  // The last path turns up after the cancel. The five seconds that follow give a leftover poll the
  // chance to report true, and ends must still hold the single false.
  icloud_->ready << "/p/2";
  clock_.advance(5s);
  engine::testkit::pumpEvents();
  EXPECT_EQ(ends, QList<bool>{false});
  EXPECT_EQ(dialog.phase(), VaultDownloadDialog::Phase::done);
}

}  // namespace
}  // namespace orlimar
