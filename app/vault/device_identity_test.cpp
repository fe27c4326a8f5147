// The device identifier across the states of its two stores, its memo, and
// the local state folder.
#include "vault/device_identity.h"

#include "engine/platform/keychain.h"
#include "engine/platform/paths.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/preference_store.h"
#include "engine/platform/scoped_override.h"
#include "settings/diag.h"
#include "settings/key_value_store.h"
#include "vault/vault_errors.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>
#include <vector>

namespace orlimar {
namespace {

using testing::await;

// A keychain in memory whose reads and writes can be made to fail separately. Failing leaves items
// alone, so a test can look at what an unreadable keychain still holds.
class FakeKeychain final : public engine::Keychain {
 public:
  QMap<QString, QString> items;
  bool readFails = false;
  bool writeFails = false;
  int writes = 0;

  engine::Future<std::optional<QString>> read(const QString& key) override {
    if (readFails) return failed<std::optional<QString>>();
    return engine::makeReadyFuture(items.contains(key) ? std::optional<QString>(items[key]) : std::nullopt);
  }
  engine::Future<void> write(const QString& key, const QString& value) override {
    ++writes;
    if (writeFails) return failed<void>();
    items[key] = value;
    return engine::makeReadyFuture();
  }
  engine::Future<void> remove(const QString& key) override {
    items.remove(key);
    return engine::makeReadyFuture();
  }

 private:
  template<typename T>
  static engine::Future<T> failed() {
    // The error travels inside the future instead of being thrown by the call, so the loader meets
    // it at its co_await.
    return engine::makeFailedFuture<T>(std::make_exception_ptr(engine::KeychainUnavailable("locked")));
  }
};

// Usable identifiers start at 1, so -1 cannot clash with a real expected value.
constexpr qint64 kNew = -1;  // expected: a freshly created identifier

// Runs one load for each combination of store contents and failures, then checks the answer and
// what both stores hold afterwards.
TEST(DeviceIdentity, KeychainAndPreferenceStates) {
  struct Case {
    const char* name;
    std::optional<QString> keychain;  // what the keychain holds
    std::optional<qint64> preference;
    // Rows give these three flags in this order: keychain read, keychain write, preference write.
    bool keychainReadFails, keychainWriteFails, preferenceWriteFails;
    qint64 expected;
    // Set only where the keychain should end up different from the answer, as when it keeps "555"
    // while the answer is 77.
    std::optional<QString> keychainAfter;   // nullopt: the answer's text
    std::optional<qint64> preferenceAfter;  // nullopt: the answer
  };
  // In the second row the answer is 12345 although the preferences refuse the copy and keep 77. In
  // the fifth the read fails, so 77 from the preferences is the answer and "555" has to survive.
  // The last row has no preference to fall back on: a new identifier is made, yet it goes to the
  // preferences alone.
  const std::vector<Case> cases{
      {"keychain copy is put back into the preferences", "12345", std::nullopt, false, false, false, 12345, {}, {}},
      {"a usable keychain copy survives a failed preference write", "12345", 77, false, false, true, 12345, {}, 77},
      {"an unusable keychain text gives way to the preferences", "abc", 77, false, false, false, 77, {}, {}},
      {"a zero in the keychain is not usable", "0", 77, false, false, false, 77, {}, {}},
      {"an unreadable keychain is never overwritten", "555", 77, true, false, false, 77, "555", {}},
      {"both empty: a new identifier in both", std::nullopt, std::nullopt, false, false, false, kNew, {}, {}},
      {"a keychain that refuses the write is tolerated",
       std::nullopt,
       std::nullopt,
       false,
       true,
       false,
       kNew,
       std::optional<QString>(),
       {}},
      {"a new identifier never replaces an unreadable keychain copy",
       "555",
       std::nullopt,
       true,
       false,
       false,
       kNew,
       "555",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New stores for each row, so nothing written by one load reaches the next.
    auto keychain = std::make_shared<FakeKeychain>();
    auto preferences = std::make_shared<testing::MemoryPreferences>();
    // Filled in directly and not through write, so a row that fails its writes can still start
    // with content.
    if (c.keychain) keychain->items["device_id"] = *c.keychain;
    if (c.preference) preferences->values["device_id"] = *c.preference;
    keychain->readFails = c.keychainReadFails;
    keychain->writeFails = c.keychainWriteFails;
    preferences->writeFails = c.preferenceWriteFails;

    // The temporary may go at the end of this statement; the load has its own hold on the stores,
    // and await has finished with it by then.
    const qint64 id = await(DeviceIdentity(keychain, preferences, false).loadOrCreate());
    if (c.expected == kNew) {
      // A minted number is random, so only its range can be checked, along with its not being the
      // preference value used in other rows.
      EXPECT_GE(id, 1);
      EXPECT_NE(id, 77);
    } else {
      EXPECT_EQ(id, c.expected);
    }
    // A refused write leaves no entry only if there was none before; such a row has no keychain
    // text to compare.
    const bool keychainUnwritten = c.keychainWriteFails && !c.keychain;
    if (keychainUnwritten)
      EXPECT_FALSE(keychain->items.contains("device_id"));
    else
      EXPECT_EQ(keychain->items.value("device_id"), c.keychainAfter.value_or(QString::number(id)));
    EXPECT_EQ(preferences->getInt("device_id"), c.preferenceAfter.value_or(id));
  }
}

// With both stores empty and refusing writes, the load has to fail. The second half turns writing
// on again and checks that the store build does not pick up the other build's identifier.
TEST(DeviceIdentity, FailsOnlyWhenNeitherStoreKeepsANewIdentifier) {
  auto keychain = std::make_shared<FakeKeychain>();
  auto preferences = std::make_shared<testing::MemoryPreferences>();
  keychain->writeFails = true;
  preferences->writeFails = true;
  DeviceIdentity identity(keychain, preferences, false);
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked too.
  try {
    await(identity.loadOrCreate());
    FAIL() << "no failure";
  } catch (const VaultStateError& e) {
    EXPECT_STREQ(e.what(), "device id persistence failed");
  }
  // The store build keeps its own identifier under its own key.
  keychain->writeFails = preferences->writeFails = false;
  // This entry lies under the plain key. The store build looks under its own key, finds nothing
  // and mints a number.
  keychain->items["device_id"] = QStringLiteral("42");
  const qint64 storeId = await(DeviceIdentity(keychain, preferences, true).loadOrCreate());
  // A random identifier would equal 42 only about once in 2^63 runs.
  EXPECT_NE(storeId, 42);
  EXPECT_EQ(keychain->items.value("device_id_mac_store_v1"), QString::number(storeId));
}

// Follows the memo through a shared pending load, a failure that empties it, and a retry whose
// result stays.
TEST(DeviceIdentity, SharedIdentifierIsLoadedOnceAndRetriedAfterAFailure) {
  QTemporaryDir dir;
  auto keychain = std::make_shared<FakeKeychain>();
  // The keychain refuses writes for the whole test, so the preferences alone decide whether a new
  // identifier can be kept.
  keychain->writeFails = true;
  engine::ScopedOverride keychainOverride(engine::platformHooks().keychain, keychain);
  auto store = std::make_shared<engine::PreferenceStore>(dir.filePath("prefs.json"));
  engine::ScopedOverride preferences(engine::platformHooks().preferences, store);
  // A preference file that cannot be written: its folder is a file.
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto broken = std::make_shared<engine::PreferenceStore>(dir.filePath("blocker/prefs.json"));
  engine::platformHooks().preferences = broken;
  // An earlier test in this process may have left an identifier in the memo, and then no load
  // would run here.
  DeviceIdentity::resetShared();

  auto first = deviceId();
  // Holds only while the first load is pending: once it fails the memo is emptied, and a call
  // would start a new load with another future.
  EXPECT_EQ(deviceId(), first);  // concurrent callers share one load
  EXPECT_THROW(await(first), VaultStateError);

  // The stores are swapped without resetShared(), so a success on the next call shows that the
  // failure itself emptied the memo.
  engine::platformHooks().preferences = store;
  const qint64 id = await(deviceId());  // the failure was forgotten
  EXPECT_GE(id, 1);
  EXPECT_EQ(await(deviceId()), id);
  // The keychain still refuses, so the identifier must have been kept here.
  EXPECT_EQ(store->getInt("device_id"), id);

  // Keeps this test's identifier from reaching later ones through the static memo.
  DeviceIdentity::resetShared();
}

// Uses a temporary root, so the real support folder is not touched.
TEST(DeviceIdentity, LocalStateFolderIsCreated) {
  QTemporaryDir dir;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(dir.path()));
  const QString path = await(localStateDir());
  EXPECT_TRUE(path.endsWith("/orlimar_state"));
  EXPECT_TRUE(path.startsWith(dir.path()));
  EXPECT_TRUE(QFileInfo(path).isDir());
}

// The folders the application makes for itself are for this user only, and
// ones left open to others by an older run are closed.
TEST(DeviceIdentity, TheApplicationsOwnFoldersAreOwnerOnly) {
  struct Case {
    const char* folder;  // below the test root
    std::function<void()> make;
  };
  // Each row pairs a folder with the call that should create or close it; the third reaches its
  // folder by saving a preference.
  const std::vector<Case> cases{
      {"share/Orlimar/orlimar_state", [] { await(localStateDir()); }},
      {"share/Orlimar/orlimar_diag", [] { Diag::init(engine::Paths::current().applicationSupportDir()); }},
      {"config/Orlimar",
       [] { await(engine::PreferenceStore(engine::PreferenceStore::defaultFilePath()).setBool("k", true)); }},
  };
  const auto mode = [](const QString& path) {
    struct stat st {};
    // The mask drops the file type bits and keeps the permissions. A path that cannot be examined
    // gives 0, which fails the comparison with 0700.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.folder) + (existing ? " (was 0755)" : " (new)"));
      // A new root for each pass, so the folder is really absent in the pass that expects it to be
      // created.
      QTemporaryDir root;
      engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(root.path()));
      const QString folder = root.filePath(c.folder);
      // The parent of the folder under test.
      const QString owner = QFileInfo(folder).path();  // share/Orlimar or config
      if (existing) {
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set with chmod because the mode mkpath gives depends on the process's umask.
        for (const QString& path : {folder, owner}) ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
      }
      c.make();
      EXPECT_EQ(mode(folder), 0700u);
      // True for share/Orlimar but not for config, which is not the application's own folder, so
      // its mode is left unchecked.
      if (owner.endsWith("/Orlimar")) {
        EXPECT_EQ(mode(owner), 0700u);
      }
    }
  }
}

}  // namespace
}  // namespace orlimar
