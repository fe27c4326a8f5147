/*
 * Exercises the records that let an interrupted upload resume: how scope digests are formed, how
 * callers sharing a key take turns, when a stored checkpoint still counts as valid, and which
 * records upkeep deletes. The fixture installs a fake clock and an in-memory keychain, so ages are
 * exact to the millisecond and the stored text can be examined directly. The two tests of bulk
 * discarding use a map-backed store instead, whose hook can change records between listing and
 * deletion. The last table checks the offset search in JSON replies and needs none of the fixture.
 */
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "testkit/future_outcome.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::testing::waitFor;
using sync_testing::failureOf;
using sync_testing::resultOf;

constexpr qint64 kDayMs = 86'400'000;
// As long as a SHA-256 digest in hex, the form uploadScope returns, so keys built from it have
// their usual shape.
const QString kScope = QString(64, QLatin1Char('a'));

// Computes the expected digests with Qt alone, so a test does not compare the journal's hashing
// with itself.
QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class UploadJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the assertion: TearDown runs even when SetUp fails, and would otherwise
    // install the null previousClock_ as the clock.
    previousClock_ = engine::Clock::setInstance(&clock_);
    ASSERT_TRUE(dir_.isValid());
  }
  // The global pointer refers to a member of this fixture, so it has to be put back before the
  // fixture is destroyed.
  void TearDown() override { engine::Clock::setInstance(previousClock_); }

  qint64 now() const { return clock_.wallNow().toMSecsSinceEpoch(); }

  // The QFile closes when it goes out of scope, so the bytes are flushed by the time the caller
  // uses the path.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  // Writes raw text under the store's own item name without going through its write method, which
  // is how the tests plant damaged records.
  void putItem(const QString& key, const QString& text) {
    keychain_->write(SecureUploadCheckpointStore::itemName(key), text);
  }
  bool hasItem(const QString& key) const {
    return keychain_->contents().contains(SecureUploadCheckpointStore::itemName(key));
  }

  // The checkpoint that run hands to its action.
  std::shared_ptr<UploadCheckpoint> checkpointOf(UploadJournal& journal, const QString& file, const QString& rel) {
    // Filled through a reference by the action. It stays null if run never calls the action, which
    // is why the tests assert on the result before using it.
    std::shared_ptr<UploadCheckpoint> out;
    const auto ran = journal.run(file, rel, [&out](std::shared_ptr<UploadCheckpoint> checkpoint) {
      out = std::move(checkpoint);
      return engine::makeReadyFuture();
    });
    EXPECT_EQ(failureOf(ran), "");
    return out;
  }

  engine::FakeClock clock_;
  engine::Clock* previousClock_ = nullptr;
  QTemporaryDir dir_;
  // Members are initialised in declaration order: hook_ is built from keychain_, so keychain_ must
  // stay above it, and store_ is created once the override is in place.
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> hook_{engine::platformHooks().keychain, keychain_};
  std::shared_ptr<SecureUploadCheckpointStore> store_ = std::make_shared<SecureUploadCheckpointStore>();
};

TEST_F(UploadJournalTest, UploadScopeIsTheDigestOfCompactJson) {
  // A plain string is hashed together with its JSON quotes: the 14 characters of the path become
  // 16 bytes of input.
  EXPECT_EQ(uploadScope(QStringLiteral("ns/objects/a b")), sha256Hex(R"("ns/objects/a b")"));
  // Fixes the exact text that is hashed: no spaces after commas, a default QJsonValue as null, é
  // as raw UTF-8 and the quote escaped. Any change to this form would change the keys derived from
  // it.
  const QJsonArray identity{QStringLiteral("s3"), QStringLiteral("host"), QJsonValue(), 9000, true,
                            QStringLiteral("é\"")};
  EXPECT_EQ(uploadScope(identity), sha256Hex(R"(["s3","host",null,9000,true,"é\""])"));
}

TEST_F(UploadJournalTest, OneKeyServesItsHoldersInCallOrderPastFailures) {
  // Left unresolved for now, so the first holder keeps the key "k" while the other two calls are
  // made.
  engine::Promise<void> firstDone;
  QStringList ran;
  const auto first = UploadJournal::synchronized(QStringLiteral("k"), [&] {
    ran << QStringLiteral("first");
    return firstDone.future();
  });
  const auto second = UploadJournal::synchronized(QStringLiteral("k"), [&] {
    ran << QStringLiteral("second");
    return engine::makeReadyFuture();
  });
  const auto other = UploadJournal::synchronized(QStringLiteral("other"), [&] {
    ran << QStringLiteral("other");
    return engine::makeReadyFuture();
  });
  // Once the call under the other key is through, "second" must still be missing from the list,
  // which shows that waiting is per key and not global.
  waitFor(other);
  EXPECT_EQ(ran, QStringList({QStringLiteral("first"), QStringLiteral("other")}));
  // The failure has to reach the first caller only: the second still gets its turn and ends
  // without an error.
  firstDone.setException(std::make_exception_ptr(std::runtime_error("upload failed")));
  EXPECT_EQ(failureOf(first), "upload failed");
  EXPECT_EQ(failureOf(second), "");
  EXPECT_EQ(ran.last(), QStringLiteral("second"));
}

TEST_F(UploadJournalTest, RunHandsOverTheStoredRecordOfTheHashedFile) {
  // Ten bytes repeated 300,000 times give a source of 3,000,000 bytes.
  const QByteArray content = QByteArray("resumable ").repeated(300000);
  const QString file = writeFile(QStringLiteral("source"), content);
  UploadJournal journal(store_, kScope);
  const QString rel = QStringLiteral("0123/objects/x");
  // The scope, an underscore and the digest of the relative path: 64 + 1 + 64 = 129 characters,
  // without the slashes of the path.
  EXPECT_EQ(journal.keyOf(rel), kScope + QLatin1Char('_') + uploadScope(rel));

  auto fresh = checkpointOf(journal, file, rel);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sha256(), sha256Hex(content));
  EXPECT_EQ(fresh->sourceStat().size, content.size());
  // With nothing stored under the key there is no state, and a checkpoint without state is never
  // valid.
  EXPECT_EQ(fresh->state(), std::nullopt);
  EXPECT_FALSE(fresh->valid(6 * 24h));

  QJsonObject extra{{QStringLiteral("session"), QStringLiteral("upload-1")}, {QStringLiteral("partSize"), 8388608}};
  EXPECT_EQ(failureOf(fresh->start(extra)), "");
  const QString stored = keychain_->contents().value(SecureUploadCheckpointStore::itemName(fresh->key()));
  // Compared as text because QJsonObject sorts its keys and would hide the order. The prefix ends
  // in a comma, so the fixed fields come first and the extra ones must follow them.
  EXPECT_TRUE(stored.startsWith(QStringLiteral(R"({"version":1,"sha256":"%1","size":%2,"created":%3,"rel":"%4",)")
                                    .arg(sha256Hex(content))
                                    .arg(content.size())
                                    .arg(now())
                                    .arg(rel)))
      << stored.toStdString();

  // A second run over the same file and path finds the stored record. Clearing it must empty both
  // the keychain item and the state held in memory.
  auto resumed = checkpointOf(journal, file, rel);
  ASSERT_TRUE(resumed && resumed->state());
  EXPECT_EQ(resumed->state()->value(QStringLiteral("session")), QStringLiteral("upload-1"));
  EXPECT_TRUE(resumed->valid(6 * 24h));
  EXPECT_EQ(failureOf(resumed->clear()), "");
  EXPECT_FALSE(hasItem(resumed->key()));
  EXPECT_EQ(resumed->state(), std::nullopt);
}

TEST_F(UploadJournalTest, ValidityNeedsTheSameFileAndAnAgeWithinTheMaximum) {
  const QString file = writeFile(QStringLiteral("source"), "same bytes");
  UploadJournal journal(store_, kScope);
  auto checkpoint = checkpointOf(journal, file, QStringLiteral("ns/a"));
  ASSERT_TRUE(checkpoint);
  // Builds a record that matches the checkpoint in each field and varies only in its creation
  // time. The failing cases each alter one field, so a failure points to one check.
  auto record = [&](qint64 created) {
    return QJsonObject{{QStringLiteral("version"), 1},
                       {QStringLiteral("sha256"), checkpoint->sha256()},
                       {QStringLiteral("size"), checkpoint->sourceStat().size},
                       {QStringLiteral("created"), created},
                       {QStringLiteral("rel"), QStringLiteral("ns/a")}};
  };
  struct Case {
    const char* name;
    QJsonObject record;
    bool valid;
  };
  QJsonObject otherDigest = record(now());
  otherDigest.insert(QStringLiteral("sha256"), QString(64, QLatin1Char('0')));
  QJsonObject otherSize = record(now());
  // The source "same bytes" is 10 bytes long, so this is off by one.
  otherSize.insert(QStringLiteral("size"), 11);
  QJsonObject otherVersion = record(now());
  otherVersion.insert(QStringLiteral("version"), 2);
  QJsonObject textCreated = record(now());
  // The same digits as a valid time, but as a string: the type counts and is not converted.
  textCreated.insert(QStringLiteral("created"), QString::number(now()));
  // The accepted age runs from 0 up to but not including the maximum. Six days are 518,400,000 ms:
  // an age of 518,399,999 passes, 518,400,000 fails, and so does -1, a record from the future.
  const std::vector<Case> cases = {
      {"just made", record(now()), true},
      {"6 days less 1 ms", record(now() - 6 * kDayMs + 1), true},
      {"6 days", record(now() - 6 * kDayMs), false},
      {"made in the future", record(now() + 1), false},
      {"other digest", otherDigest, false},
      {"other size", otherSize, false},
      {"other version", otherVersion, false},
      {"created as text", textCreated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // state() gives access to the checkpoint's own record, so each case replaces it in place and
    // the store is not involved.
    checkpoint->state() = c.record;
    EXPECT_EQ(checkpoint->valid(6 * 24h), c.valid);
  }
}

TEST_F(UploadJournalTest, ATouchedSourceMustBeSentAgain) {
  const QString file = writeFile(QStringLiteral("source"), "unchanged content");
  UploadJournal journal(store_, kScope);
  auto checkpoint = checkpointOf(journal, file, QStringLiteral("ns/a"));
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(failureOf(checkpoint->checkSource()), "");

  // A new modification time alone, the content as it was.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  // UTIME_OMIT leaves the access time alone, while the modification time moves to 1,000,000
  // seconds after the epoch, far from that of the file just written.
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
  EXPECT_EQ(failureOf(checkpoint->checkSource()), "upload source changed; retry required");
  // A source that has vanished gives the same message as a changed one, so callers have one
  // failure to handle.
  QFile::remove(file);
  EXPECT_EQ(failureOf(checkpoint->checkSource()), "upload source changed; retry required");
}

TEST_F(UploadJournalTest, DamagedRecordsAreDroppedOnReadAndSkippedWhenListing) {
  const QString good = kScope + QStringLiteral("_good");
  // The version and an object are enough for the store; the missing digest, size and creation time
  // matter only to the checkpoint's own validity test.
  putItem(good, QStringLiteral(R"({"version":1,"rel":"ns/a"})"));
  putItem(kScope + QStringLiteral("_v2"), QStringLiteral(R"({"version":2})"));
  putItem(kScope + QStringLiteral("_text"), QStringLiteral("not json"));
  putItem(kScope + QStringLiteral("_list"), QStringLiteral("[1]"));
  // A sound record under another scope: the listing of kScope must leave it out, while the
  // unfiltered listing counts it with the good one, hence 2.
  putItem(QString(64, QLatin1Char('b')) + QStringLiteral("_foreign"), QStringLiteral(R"({"version":1})"));

  const QMap<QString, QJsonObject> entries = resultOf(store_->entries(kScope));
  EXPECT_EQ(entries.keys(), QStringList({good}));
  EXPECT_EQ(resultOf(store_->entries(QString())).size(), 2);  // every scope
  EXPECT_EQ(entries.value(good).value(QStringLiteral("rel")), QStringLiteral("ns/a"));
  EXPECT_TRUE(hasItem(kScope + QStringLiteral("_text")));  // listing leaves them be

  for (const char* damaged : {"_v2", "_text", "_list"}) {
    SCOPED_TRACE(damaged);
    const QString key = kScope + QLatin1String(damaged);
    // Unlike listing, a read deletes what it cannot use, so the same damaged text is not met again
    // under this key.
    EXPECT_EQ(resultOf(store_->read(key)), std::nullopt);
    EXPECT_FALSE(hasItem(key));
  }
  EXPECT_TRUE(resultOf(store_->read(good)).has_value());
}

// Checkpoints in memory; the listing can be made to return records that a
// new session replaces before the upkeep deletes them.
class MemoryCheckpointStore final : public UploadCheckpointStore {
 public:
  QMap<QString, QJsonObject> records;
  // Called inside entries once its result has been copied, so whatever it changes is missing from
  // the listing the caller gets.
  std::function<void()> afterListing;

  engine::Future<std::optional<QJsonObject>> read(const QString& key) override {
    return engine::makeReadyFuture(records.contains(key) ? std::optional(records.value(key)) : std::nullopt);
  }
  engine::Future<void> write(const QString& key, const QJsonObject& record) override {
    records.insert(key, record);
    return engine::makeReadyFuture();
  }
  engine::Future<void> remove(const QString& key) override {
    records.remove(key);
    return engine::makeReadyFuture();
  }
  // Ignores the scope it is given and returns every record, so the journal must itself tell its
  // own keys from others.
  engine::Future<QMap<QString, QJsonObject>> entries(const QString&) override {
    // A copy taken before the hook runs: later changes to records do not show in it.
    const QMap<QString, QJsonObject> out = records;
    if (afterListing) afterListing();
    return engine::makeReadyFuture(out);
  }
};

TEST_F(UploadJournalTest, DiscardFinishedKeepsOnlyUnfinishedUploadsOfThisVault) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  UploadJournal journal(store, kScope);
  struct Case {
    QString rel;
    qint64 ageDays;
    bool kept;
  };
  // One reason for each outcome: already on the remote; local and 5 days old; local but at the
  // 6-day limit; on neither side; a namespace that appears in neither set, so its age of 30 days
  // does not count; and one on neither side that survives only because the hook renews it.
  const std::vector<Case> cases = {
      {QStringLiteral("ns1/objects/on-remote"), 0, false},    {QStringLiteral("ns1/objects/local-5-days"), 5, true},
      {QStringLiteral("ns1/objects/local-6-days"), 6, false}, {QStringLiteral("ns1/objects/gone"), 0, false},
      {QStringLiteral("ns2/objects/other-vault"), 30, true},  {QStringLiteral("ns1/objects/replaced"), 0, true},
  };
  for (const Case& c : cases)
    store->records.insert(journal.keyOf(c.rel), {{QStringLiteral("version"), 1},
                                                 {QStringLiteral("rel"), c.rel},
                                                 {QStringLiteral("created"), now() - c.ageDays * kDayMs}});
  // A seventh record, without a creation time. Its path is in neither set, as with "gone", yet it
  // must survive both passes.
  store->records.insert(journal.keyOf(QStringLiteral("no created")),
                        {{QStringLiteral("rel"), QStringLiteral("ns1/x")}});
  const QSet<QString> local{QStringLiteral("ns1/objects/local-5-days"), QStringLiteral("ns1/objects/local-6-days"),
                            QStringLiteral("ns1/objects/on-remote")};
  const QSet<QString> remote{QStringLiteral("ns1/objects/on-remote"), QStringLiteral("ns1/vault.pvlt")};

  // Nothing is known of either side: everything stays.
  EXPECT_EQ(failureOf(journal.discardFinished({}, {})), "");
  EXPECT_EQ(store->records.size(), int(cases.size()) + 1);

  // A new session replaces one checkpoint after the listing.
  const QString replacedKey = journal.keyOf(QStringLiteral("ns1/objects/replaced"));
  store->afterListing = [&] {
    QJsonObject renewed = store->records.value(replacedKey);
    // One millisecond is enough to make the stored record differ from the listed copy. Deleting on
    // the strength of the listing alone would lose the new session's checkpoint.
    renewed.insert(QStringLiteral("created"), now() + 1);
    store->records.insert(replacedKey, renewed);
  };
  EXPECT_EQ(failureOf(journal.discardFinished(local, remote)), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel.toStdString());
    EXPECT_EQ(store->records.contains(journal.keyOf(c.rel)), c.kept);
  }
  EXPECT_TRUE(store->records.contains(journal.keyOf(QStringLiteral("no created"))));
}

TEST_F(UploadJournalTest, StaleCheckpointsOfOtherScopesAreDiscarded) {
  auto store = std::make_shared<MemoryCheckpointStore>();
  const QString otherScope(64, QLatin1Char('c'));
  // Without an age the created field is left out altogether.
  auto put = [&](const QString& scope, const QString& name, std::optional<qint64> ageMs) {
    QJsonObject record{{QStringLiteral("version"), 1}, {QStringLiteral("rel"), QStringLiteral("ns/") + name}};
    if (ageMs) record.insert(QStringLiteral("created"), now() - *ageMs);
    store->records.insert(scope + QLatin1Char('_') + name, record);
  };
  // The own record stays at 30 days, as this upkeep concerns other scopes only. For those the
  // limit is inclusive: 604,800,000 ms is dropped, 1 ms less is kept, and an undated record is
  // kept too.
  put(kScope, QStringLiteral("own-old"), 30 * kDayMs);
  put(otherScope, QStringLiteral("foreign-old"), 7 * kDayMs);
  put(otherScope, QStringLiteral("foreign-young"), 7 * kDayMs - 1);
  put(otherScope, QStringLiteral("foreign-undated"), std::nullopt);

  UploadJournal journal(store, kScope);
  EXPECT_EQ(failureOf(journal.discardForeign()), "");
  // QMap returns its keys sorted, so the scope of "a" precedes that of "c", and "undated" precedes
  // "young".
  EXPECT_EQ(store->records.keys(),
            QStringList({kScope + QStringLiteral("_own-old"), otherScope + QStringLiteral("_foreign-undated"),
                         otherScope + QStringLiteral("_foreign-young")}));
}

TEST(CorrectOffsetTest, FindsTheFirstOffsetDepthFirst) {
  struct Case {
    const char* json;
    std::optional<qint64> offset;
  };
  // An object's keys are visited in order and each value is searched to the bottom first, so the
  // array under "a" wins over "z", and 12.9 is cut to 12. A string value is passed over and the
  // search goes on to 3. The name as a mere array element does not count.
  const std::vector<Case> cases = {
      {R"({"error_summary":"x","error":{".tag":"incorrect_offset","correct_offset":8388608}})", 8388608},
      {R"({"a":[{"b":1},{"correct_offset":12.9}],"z":{"correct_offset":5}})", 12},
      {R"({"correct_offset":"7","x":[{"correct_offset":3}]})", 3},
      {R"({"error":{"reason":"none"}})", std::nullopt},
      {R"([1,2,"correct_offset"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const QJsonDocument doc = QJsonDocument::fromJson(c.json);
    // The document keeps arrays and objects apart, while correctOffset takes either as one
    // QJsonValue.
    const QJsonValue value = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    EXPECT_EQ(correctOffset(value), c.offset);
  }
}

}  // namespace
}  // namespace orlimar
