/*
 * Runs the store against the vault held by testing::RealVault, waiting for each future with
 * await(). Entries come either from the store itself or from put(), which writes items directly
 * into the vault and so can set up names and bytes that create() would not produce. The checks
 * then compare what the store lists, reads and exports with the vault's own listing.
 */
#include "password/password_store.h"

#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace orlimar {
namespace {

using testing::await;

SecretData loginWith(const QString& username, const QString& secret, const QString& url = {}) {
  SecretData data = emptySecretFor(QStringLiteral("login"));
  data.accounts = {SecretAccount{username, secret, {}, {}}};
  data.url = url;
  return data;
}

// Keeps the order of the items, which the depth-first check relies on.
QStringList namesOf(const std::vector<VaultItem>& items) {
  QStringList names;
  for (const VaultItem& item : items) names.append(item.name);
  return names;
}

class PasswordStoreTest : public ::testing::Test {
 protected:
  // Passes the same trailing arguments as createEntry() in password_store.cpp, but takes the name
  // as it is, with no trimming and no suffix added.
  QString put(const QString& parent, const QString& name, const QByteArray& bytes) {
    return await(vault()->importBytes(parent, name, bytes, 0, INT32_MIN, INT32_MIN, 6));
  }
  const std::shared_ptr<AppVault>& vault() { return real_.vault; }

  // Must be declared before store_, whose initialiser reads real_.vault; members are built in
  // declaration order.
  testing::RealVault real_;
  PasswordStore store_{real_.vault};
};

TEST_F(PasswordStoreTest, CreatesInItsFolderWithTheTrimmedTitleAndReadsBack) {
  const SecretData data = loginWith(QStringLiteral("wren"), QStringLiteral("h1dd3n"), QStringLiteral("forgeport.dev"));
  const QString id = await(store_.create(data, QStringLiteral("  Forgeport  ")));
  EXPECT_EQ(await(store_.read(id)), data);

  const std::vector<VaultItem> root = await(vault()->list(QString()));
  // One item at the root shows that the entry went into the folder and not beside it.
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(root[0].isFolder);
  EXPECT_EQ(root[0].name, QStringLiteral(".passwords"));
  EXPECT_TRUE(isPasswordArtifact(root[0].name, root[0].isFolder));
  const std::vector<VaultItem> inside = await(vault()->list(root[0].id));
  EXPECT_EQ(namesOf(inside), QStringList{QStringLiteral("Forgeport.pvsecret")});

  // A second store finds the folder instead of making another.
  PasswordStore second(vault());
  // The second store has a State of its own with no cached id, so it can only get this id by
  // listing the root.
  EXPECT_EQ(await(second.ensureDir()), root[0].id);
  (void)await(second.create(loginWith(QStringLiteral("lark"), QStringLiteral("x")), QStringLiteral("Postmere")));
  EXPECT_EQ(await(vault()->list(QString())).size(), 1u);
  EXPECT_EQ(await(store_.listAll({})).size(), 2u);
}

// Saving replaces the item, so a caller has to carry on with the returned id: reading through the
// old one throws.
TEST_F(PasswordStoreTest, SaveGivesANewIdAndTheOldOneIsGone) {
  const QString id = await(store_.create(loginWith(QStringLiteral("a"), QStringLiteral("one")), QStringLiteral("E")));
  const SecretData changed = loginWith(QStringLiteral("a"), QStringLiteral("two"));
  const QString next = await(store_.save(id, changed));
  EXPECT_NE(next, id);
  EXPECT_EQ(await(store_.read(next)), changed);
  EXPECT_THROW(await(store_.read(id)), std::exception);

  await(store_.delete_(next));
  EXPECT_TRUE(await(store_.listAll({})).empty());
}

// Of the items made here, notes.txt lacks the suffix, .dotted.pvsecret starts with a dot, and
// ".Passwords" differs from the store's folder in case, so its content goes unseen. That leaves
// InStore, Deep and Loose.
TEST_F(PasswordStoreTest, ListingWalksEveryFolderButDotNamesWithoutAHiddenMode) {
  const QByteArray record = encodeSecretData(loginWith(QStringLiteral("u"), QStringLiteral("p")));
  (void)await(store_.create(loginWith(QStringLiteral("u"), QStringLiteral("p")), QStringLiteral("InStore")));
  const QString trips = await(vault()->createFolder(QString(), QStringLiteral("Trips")));
  const QString deeper = await(vault()->createFolder(trips, QStringLiteral("Deeper")));
  // The upper-case suffix shows that entry names are recognised without regard to case.
  put(deeper, QStringLiteral("Deep.PVSECRET"), record);
  put(trips, QStringLiteral("notes.txt"), "not an entry");
  put(trips, QStringLiteral("Loose.pvsecret"), record);
  put(trips, QStringLiteral(".dotted.pvsecret"), record);
  const QString otherCase = await(vault()->createFolder(QString(), QStringLiteral(".Passwords")));
  put(otherCase, QStringLiteral("Unseen.pvsecret"), record);

  const QStringList all = namesOf(await(store_.listAll({})));
  // Together with the three names below, the count proves that nothing else slipped in.
  EXPECT_EQ(all.size(), 3);
  EXPECT_TRUE(all.contains(QStringLiteral("InStore.pvsecret")));
  EXPECT_TRUE(all.contains(QStringLiteral("Deep.PVSECRET")));
  EXPECT_TRUE(all.contains(QStringLiteral("Loose.pvsecret")));
  // Depth first: the deeper folder's entry comes before its parent's later children.
  EXPECT_LT(all.indexOf(QStringLiteral("Deep.PVSECRET")), all.indexOf(QStringLiteral("Loose.pvsecret")));
}

// The folder itself is not hidden. Mode 2 must still enter it, or the hidden entry inside would
// never be found.
TEST_F(PasswordStoreTest, HiddenModesFilterEntriesButStillWalkFolders) {
  const QByteArray record = encodeSecretData(loginWith(QStringLiteral("u"), QStringLiteral("p")));
  const QString folder = await(vault()->createFolder(QString(), QStringLiteral("Shown")));
  const QString plain = put(folder, QStringLiteral("Plain.pvsecret"), record);
  const QString secret = put(folder, QStringLiteral("Secret.pvsecret"), record);
  // Hidden by the vault's mark, not by a dot name, so the modes are tested apart from the name
  // rule.
  await(vault()->setHidden({secret}, true));

  const auto idsFor = [&](std::optional<int> mode) {
    const std::vector<VaultItem> items = await(store_.listAll({}, mode));
    QStringList ids;
    for (const VaultItem& item : items) ids.append(item.id);
    return ids;
  };
  EXPECT_EQ(idsFor(0), QStringList{plain});
  // Lists are compared, so this fixes the order as well as the content.
  EXPECT_EQ(idsFor(1), (QStringList{plain, secret}));
  EXPECT_EQ(idsFor(2), QStringList{secret});
}

TEST_F(PasswordStoreTest, AStopAtAnyPointGivesAnEmptyList) {
  const QString folder = await(vault()->createFolder(QString(), QStringLiteral("F")));
  for (int i = 0; i < 3; ++i)
    put(folder, QStringLiteral("e%1.pvsecret").arg(i),
        encodeSecretData(loginWith(QStringLiteral("u"), QStringLiteral("p"))));
  // However many times an operation asks, a stop at any of those asks gives
  // nothing at all.
  const auto checkEveryStop = [](const auto& run) {
    int asked = 0;
    // asked is at least 1 when compared, so this test never stops the run; it only counts how
    // often the operation asks.
    const std::size_t full = run([&] { return ++asked < 0; });
    EXPECT_EQ(full, 3u);
    const int asks = asked;
    // Guards against a loop that checks next to nothing. The listing asks seven times here: on
    // entering the root, for F, on entering F, for each of the three entries, and once at the end.
    EXPECT_GE(asks, 5);
    // The first stopAt asks answer false and every later one true. With stopAt 0 the very first
    // ask stops; the last round stops only at the final ask, when the full result is already
    // collected and must still be dropped.
    for (int stopAt = 0; stopAt < asks; ++stopAt) {
      asked = 0;
      EXPECT_EQ(run([&] { return asked++ >= stopAt; }), 0u) << stopAt;
    }
  };
  checkEveryStop([&](PasswordStore::StopTest stop) { return await(store_.listAll(std::move(stop))).size(); });
  // The export asks further, around each read and before returning, so its loop also covers stops
  // between entries.
  checkEveryStop([&](PasswordStore::StopTest stop) { return await(store_.exportCredentials(std::move(stop))).size(); });
}

// The same bytes fail in two ways: read() reports them with SecretReadError, while the export
// skips the entry and carries on with Good and Junk.
TEST_F(PasswordStoreTest, BytesThatAreNotUtf8FailToReadAndAreLeftOutOfTheExport) {
  const QString folder = await(store_.ensureDir());
  // The bytes FF and FE cannot occur in UTF-8, although the JSON around them is in order.
  const QString bad = put(folder, QStringLiteral("Bad.pvsecret"), QByteArray("{\"v\":5,\"url\":\"\xff\xfe\"}"));
  const QString good = put(folder, QStringLiteral("Good.pvsecret"),
                           encodeSecretData(loginWith(QStringLiteral("wren"), QStringLiteral("pw"),
                                                      QStringLiteral("https://www.Forgeport.dev/login"))));
  put(folder, QStringLiteral("Junk.pvsecret"), "plain words");
  EXPECT_THROW(await(store_.read(bad)), SecretReadError);

  const std::vector<AutofillCredential> creds = await(store_.exportCredentials({}));
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0], (AutofillCredential{good + QStringLiteral("#0"),
                                          QStringLiteral("forgeport.dev"),
                                          QStringLiteral("wren"),
                                          QStringLiteral("pw"),
                                          {},
                                          QStringLiteral("Good")}));
  // Text that is not JSON still reads: a login whose password is that text.
  EXPECT_EQ(creds[1].password, QStringLiteral("plain words"));
  EXPECT_EQ(creds[1].label, QStringLiteral("Junk"));
}

// Name and kind of item must agree: the folder name counts only for a folder and needs exact case,
// the suffix counts only for a file, at the very end and in any case.
TEST(PasswordArtifacts, RecogniseTheFolderAndEntryFilesOnly) {
  const auto item = [](const QString& name, bool folder) {
    VaultItem v;
    v.name = name;
    v.isFolder = folder;
    return v;
  };
  EXPECT_TRUE(isPasswordArtifact(QStringLiteral(".passwords"), true));
  EXPECT_FALSE(isPasswordArtifact(QStringLiteral(".Passwords"), true));
  EXPECT_FALSE(isPasswordArtifact(QStringLiteral("x.pvsecret"), true));
  EXPECT_TRUE(isPasswordArtifact(QStringLiteral("x.PvSecret"), false));
  EXPECT_FALSE(isPasswordArtifact(QStringLiteral(".passwords"), false));
  EXPECT_FALSE(isPasswordArtifact(QStringLiteral("x.pvsecret.txt"), false));
}

}  // namespace
}  // namespace orlimar
