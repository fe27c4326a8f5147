/*
 * Checks the password measures, the index blob's format and the incremental refresh. The first
 * tests call plain functions with literal inputs; the later ones run PasswordIndex over a real
 * vault wrapped in CountingVault and judge a refresh by two counters: entry reads, counted in the
 * fixture's reader, and blob writes, counted in the vault. The counters add up within a test, so
 * most expectations are running totals. The last test settles its reads by hand instead, to
 * control their order.
 */
#include "password/password_index.h"

#include "password/password_store.h"
#include "password/password_strength.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <cmath>

namespace orlimar {
namespace {

using testing::await;

// Entropy is the length times log2 of the pool of classes used: eight lower-case letters give 8 ×
// log2(26) = 37.60, and aB3$efg draws on 26 + 26 + 10 + 33 = 95 characters, so 7 × log2(95) =
// 45.99. An empty password has no bits but is not called weak.
TEST(PasswordStrength, EntropyAndWeaknessFollowTheClassTable) {
  struct Case {
    const char* password;
    double bits;
    bool weak;
  };
  const Case cases[] = {
      {"abcdefgh", 37.60, true},     {"abcdefghij", 47.00, true},
      {"abcdefghijk", 51.70, false}, {"abcDEF12", 47.63, true},
      {"abcDEF123", 53.59, false},   {"aB3$efg", 45.99, true},
      {"aB3$efgh", 52.56, false},    {"", 0, false},
      {"short", 23.50, true},
  };
  for (const Case& c : cases) {
    const QString password = QString::fromUtf8(c.password);
    EXPECT_NEAR(passwordEntropyBits(password), c.bits, 0.01) << c.password;
    EXPECT_EQ(isWeakPassword(password), c.weak) << c.password;
  }
  // Anything outside ASCII letters and digits counts in the pool of 33, and
  // length is counted in UTF-16 code units.
  EXPECT_NEAR(passwordEntropyBits(QStringLiteral(u"é😀")), 3 * std::log2(33.0), 1e-9);
  // The second argument stands in for the computed entropy: sixteen letters would reach 75.2 bits
  // by themselves, yet 49.9 makes them weak. NaN compares below no limit, so the ten letters the
  // table calls weak are not weak here.
  EXPECT_TRUE(isWeakPassword(QStringLiteral("abcdefghijklmnop"), 49.9));
  EXPECT_FALSE(isWeakPassword(QStringLiteral("abcdefghij"), std::nan("")));
}

// Twelve hex digits are the first six bytes of the digest. An empty password gives an empty
// fingerprint, not the digest of zero bytes.
TEST(PasswordStrength, FingerprintIsTheStartOfTheSha256OfTheUtf8Bytes) {
  EXPECT_EQ(passwordFingerprint(QString()), QString());
  const QString password = QStringLiteral(u"pässwörd");
  const QByteArray hex = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex();
  EXPECT_EQ(passwordFingerprint(password), QString::fromLatin1(hex.left(12)));
  EXPECT_EQ(passwordFingerprint(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01"));
}

PasswordMeta metaWith(QStringList fingerprints) {
  PasswordMeta m;
  m.fingerprints = std::move(fingerprints);
  return m;
}

// f1 stands twice in a and nowhere else, so it is not reused; f2 links a and b, f3 links b and c.
// b lists f3 before f2, yet f2 leads the result because it already appears in a.
TEST(PasswordReuse, CountsEachEntryOnce) {
  PasswordMetaMap meta;
  meta.insert(QStringLiteral("a"), metaWith({"f1", "f1", "f2"}));
  meta.insert(QStringLiteral("b"), metaWith({"f3", "f2"}));
  meta.insert(QStringLiteral("c"), metaWith({"f3", "f4"}));
  meta.insert(QStringLiteral("d"), metaWith({}));
  EXPECT_EQ(reusedFingerprints(meta), (QStringList{"f2", "f3"}));
}

// One account per secret, in the order given; an empty list makes an entry without accounts.
SecretData entryWith(std::vector<QString> secrets) {
  SecretData data;
  for (const QString& s : secrets) data.accounts.push_back({QStringLiteral("user"), s, {}, {}});
  return data;
}

// id2 stays ahead of id1, which sorting by key would reverse. The empty middle secret leaves no
// fingerprint, while the two equal ones both stay, so fp holds two copies. One weak secret is
// enough to mark the entry, and short has 23.50 bits.
TEST(PasswordIndexBlob, IsCompactWithMembersOnlyWhenSetAndReadsBack) {
  PasswordMetaMap meta;
  meta.insert(QStringLiteral("id2"), passwordMetaOf(120, entryWith({})));
  SecretData card = entryWith({QStringLiteral("short"), QString(), QStringLiteral("short")});
  card.kind = QStringLiteral("card");
  card.favorite = true;
  card.tags = QStringList{QStringLiteral("bank"), QStringLiteral(u"银行")};
  meta.insert(QStringLiteral("id1"), passwordMetaOf(7, card));
  const QString fp = passwordFingerprint(QStringLiteral("short"));
  EXPECT_EQ(QString::fromUtf8(encodePasswordIndex(meta)),
            QStringLiteral(u"{\"id2\":{\"size\":120},\"id1\":{\"size\":7,\"kind\":\"card\",\"favorite\":true,"
                           u"\"tags\":[\"bank\",\"银行\"],\"weak\":true,\"fp\":[\"%1\",\"%1\"]}}")
                .arg(fp));
  const std::optional<PasswordMetaMap> back = decodePasswordIndex(encodePasswordIndex(meta));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->find(QStringLiteral("id1")));
  EXPECT_EQ(*back->find(QStringLiteral("id1")), *meta.find(QStringLiteral("id1")));
  EXPECT_EQ(*back->find(QStringLiteral("id2")), *meta.find(QStringLiteral("id2")));
}

TEST(PasswordIndexBlob, MalformedBlobsAreRefusedWholeAndOddMembersSkipped) {
  // One bad member refuses the whole blob, even beside a good one as in the first case. The fifth
  // blob fails on the byte 0xff, which cannot occur in UTF-8.
  const struct {
    const char* blob;
    bool ok;
  } cases[] = {
      {R"({"a":{"size":1},"b":{"size":"2"}})", false},
      {R"({"a":{"tags":"x"}})", false},
      {R"({"a":{"fp":{}}})", false},
      {R"([1,2])", false},
      {"{\"a\":{\"kind\":\"\xff\"}}", false},
      {R"({"a":{"size":1}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePasswordIndex(c.blob).has_value(), c.ok) << c.blob;

  // Milder oddities are tolerated: the bare number is skipped, leaving two of three members; 3.9
  // is cut to 3; favorite needs a real true, so 1 reads as false; a null size counts as absent and
  // stays -1.
  const std::optional<PasswordMetaMap> read =
      decodePasswordIndex(R"({"a":7,"b":{"size":3.9,"favorite":1,"weak":true},"c":{"size":null}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->find(QStringLiteral("b"))->size, 3);
  EXPECT_FALSE(read->find(QStringLiteral("b"))->favorite);
  EXPECT_TRUE(read->find(QStringLiteral("b"))->weak);
  EXPECT_EQ(read->find(QStringLiteral("c"))->size, -1);
  EXPECT_EQ(read->find(QStringLiteral("c"))->kind, QStringLiteral("login"));
}

// A real vault that counts writes of the index blob.
class CountingVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  engine::Future<void> putNamedBlob(const QString& name, const QByteArray& bytes) override {
    // Counted before forwarding, so a write that fails is counted too.
    ++writes;
    return ForwardingVault::putNamedBlob(name, bytes);
  }
  int writes = 0;
};

class PasswordIndexTest : public ::testing::Test {
 protected:
  QString add(const QString& title, std::vector<QString> secrets) {
    return await(store_.create(entryWith(std::move(secrets)), title));
  }
  std::vector<VaultItem> listed() { return await(store_.listAll({})); }
  // Lists the vault afresh on each call, so additions and deletions since the last one reach the
  // index. The count sits in the reader, so an entry served from the cache leaves reads_
  // unchanged.
  PasswordMetaView refresh(PasswordIndex& index, PasswordIndex::StopTest stop = {}) {
    return await(index.refresh(
        listed(),
        [this](const QString& id) {
          ++reads_;
          return store_.read(id);
        },
        std::move(stop)));
  }

  // Declaration order matters: vault_ wraps the vault of real_, and store_ is built on vault_, so
  // each member must be initialised after the one it uses.
  testing::RealVault real_;
  std::shared_ptr<CountingVault> vault_ = std::make_shared<CountingVault>(real_.vault);
  PasswordStore store_{vault_};
  int reads_ = 0;
};

TEST_F(PasswordIndexTest, ReadsOnlyNewEntriesAndWritesOnlyOnChange) {
  const QString a = add(QStringLiteral("A"), {QStringLiteral("same-Password-1")});
  const QString b = add(QStringLiteral("B"), {QStringLiteral("same-Password-1"), QString()});
  PasswordIndex index(vault_);
  PasswordMetaView first = refresh(index);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(vault_->writes, 1);
  EXPECT_EQ(reusedFingerprints(*first), QStringList{passwordFingerprint(QStringLiteral("same-Password-1"))});

  refresh(index);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(vault_->writes, 1);

  // A new index of the same vault starts from the stored blob.
  PasswordIndex second(vault_);
  refresh(second);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(vault_->writes, 1);

  // Deleting needs no read, as the remaining entry comes from the cache, but the map has lost a
  // member, so the blob is written a second time.
  await(store_.delete_(b));
  PasswordMetaView after = refresh(index);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(vault_->writes, 2);
  EXPECT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->find(a));
  EXPECT_FALSE(after->find(b));

  // A saved entry has a new id and is read again.
  const QString a2 = await(store_.save(a, entryWith({QStringLiteral("x")})));
  PasswordMetaView saved = refresh(index);
  EXPECT_EQ(reads_, 3);
  EXPECT_TRUE(saved->find(a2)->weak);
}

// The warm index first stores a valid blob, then one with a size given as text replaces it. Only A
// or B is named there, yet both are read again because the blob is refused whole. A new index is
// used since warm already holds the metadata in memory.
TEST_F(PasswordIndexTest, AMalformedBlobRebuildsEverything) {
  add(QStringLiteral("A"), {QStringLiteral("one")});
  add(QStringLiteral("B"), {QStringLiteral("two")});
  PasswordIndex warm(vault_);
  refresh(warm);
  const QString firstId = listed()[0].id;
  await(vault_->putNamedBlob(QString::fromLatin1(kPasswordIndexBlob),
                             QStringLiteral("{\"%1\":{\"size\":\"12\"}}").arg(firstId).toUtf8()));
  reads_ = 0;
  PasswordIndex cold(vault_);
  PasswordMetaView rebuilt = refresh(cold);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(rebuilt->size(), 2u);
  const std::optional<QByteArray> blob = await(vault_->getNamedBlob(QString::fromLatin1(kPasswordIndexBlob)));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, encodePasswordIndex(*rebuilt));
}

TEST_F(PasswordIndexTest, AStopDuringReadsKeepsTheCache) {
  add(QStringLiteral("A"), {QStringLiteral("one")});
  add(QStringLiteral("B"), {QStringLiteral("two")});
  PasswordIndex index(vault_);
  bool stopNow = false;
  // The first read itself turns the stop test true, so the stop arrives with the reads under way,
  // not before them.
  PasswordMetaView stopped = await(index.refresh(
      listed(),
      [&](const QString& id) {
        stopNow = true;
        return store_.read(id);
      },
      [&] { return stopNow; }));
  EXPECT_TRUE(stopped->empty());
  EXPECT_EQ(vault_->writes, 0);
  // Nothing was cached, so both entries are read by the next refresh.
  reads_ = 0;
  EXPECT_EQ(refresh(index)->size(), 2u);
  EXPECT_EQ(reads_, 2);
}

// Each read stays open until the test settles its promise, and most keeps the highest number of
// reads in flight at once. Overlapping refreshes would raise it to 2.
TEST_F(PasswordIndexTest, RefreshesRunOneAfterAnotherAndAFailedReadIsSkipped) {
  add(QStringLiteral("A"), {QStringLiteral("one")});
  PasswordIndex index(vault_);
  std::vector<engine::Promise<SecretData>> held;
  int active = 0, most = 0;
  const PasswordIndex::Reader read = [&](const QString&) {
    most = std::max(most, ++active);
    held.emplace_back();
    return held.back().future().then(nullptr, [&](const engine::Future<SecretData>& f) {
      --active;
      return f.result();
    });
  };
  const auto first = index.refresh(listed(), read, {});
  const auto second = index.refresh(listed(), read, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return held.size() == 1; }));
  // The failed read leaves the entry out of the first result and out of the cache, so the second
  // refresh asks for the same item again, which creates held[1]. The first future still completes,
  // with an empty map.
  held[0].setException(std::make_exception_ptr(std::runtime_error("unreadable")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return held.size() == 2; }));
  held[1].setValue(entryWith({QStringLiteral("one")}));
  EXPECT_TRUE(await(first)->empty());
  EXPECT_EQ(await(second)->size(), 1u);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace orlimar
