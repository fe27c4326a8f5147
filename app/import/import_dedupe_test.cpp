// The hash index and the de-duplication of incoming files against a real
// vault: copies among the incoming files and of items in scope are skipped,
// the index is stored in the vault, and a rewritten item's dropped entry no
// longer makes its old content count as a duplicate.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <limits>

#include "engine/testkit/fake_clock.h"
#include "import/dedupe_index.h"
#include "import/testkit/import_test_media.h"
#include "session/session.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using testing::await;

QString sha(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Zero-padded to 32 hex digits: hexId(26) is thirty zeros followed by "1a".
QString hexId(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

TEST(ImportDedupe, IndexTextRoundTripsAndSkipsMalformedLines) {
  // The second entry has size 0, which is a valid size and must not be taken for a malformed one.
  const DedupeEntries entries{{hexId(1), {QStringLiteral("h1"), 10}}, {hexId(2), {QStringLiteral("h2"), 0}}};
  const QString text = encodeDedupeIndex(entries);
  EXPECT_EQ(text, hexId(1) + "\t10\th1\n" + hexId(2) + "\t0\th2\n");
  EXPECT_EQ(decodeDedupeIndex(text), entries);
  EXPECT_EQ(encodeDedupeIndex({}), QString());

  // The first five lines are each broken in a different way. Of the rest, "a" comes twice: the
  // later line replaces the values but keeps the place before "b", and it is read although no line
  // feed ends it.
  const QString messy = QStringLiteral(
      "\n"
      "four\t5\th\textra\n"
      "nosize\tfive\th\n"
      "\t5\th\n"
      "nohash\t5\t\n"
      "a\t7\tx\n"
      "b\t1\ty\n"
      "a\t8\tz");
  EXPECT_EQ(decodeDedupeIndex(messy), (DedupeEntries{{QStringLiteral("a"), {QStringLiteral("z"), 8}},
                                                     {QStringLiteral("b"), {QStringLiteral("y"), 1}}}));
}

TEST(ImportDedupe, DecideKeepsUnhashedFilesAndTheFirstOfEqualOnes) {
  const QString a = QStringLiteral("a"), b = QStringLiteral("b"), c = QStringLiteral("c");
  const struct {
    const char* name;
    std::vector<std::optional<QString>> hashes;
    QSet<QString> known;
    DedupeOutcome outcome;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"equal incoming files", {a, b, a, a}, {}, {{0, 1}, 2}},
      {"copies of items in scope", {a, b, c}, {b}, {{0, 2}, 1}},
      {"unhashed files are never duplicates", {std::nullopt, a, std::nullopt}, {a}, {{0, 2}, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dedupeDecide(c.hashes, c.known), c.outcome);
  }
}

TEST(ImportDedupe, IndexKeepsTheNewestEntriesUnderItsCap) {
  DedupeIndex index;
  // The loop includes kMaxEntries, so it puts 100,001 entries and the last one triggers a single
  // trim. With a null vault nothing is ever stored.
  for (int i = 0; i <= DedupeIndex::kMaxEntries; ++i) index.put(nullptr, hexId(i), quint64(i), QStringLiteral("h"));
  // 100,001 - 99,000 = 1,001, so the ids 0 to 1,000 are gone and 1,001 is the oldest left.
  const int first = DedupeIndex::kMaxEntries + 1 - DedupeIndex::kTrimmedEntries;
  ASSERT_EQ(index.entries().size(), size_t(DedupeIndex::kTrimmedEntries));
  EXPECT_EQ(index.entries().front().first, hexId(first));
  EXPECT_EQ(index.get(hexId(first - 1), quint64(first - 1)), std::nullopt);
  EXPECT_EQ(index.get(hexId(first), quint64(first)), QStringLiteral("h"));
  EXPECT_EQ(index.get(hexId(first), quint64(first) + 1), std::nullopt);  // checked against the size
  // Setting an entry again keeps its place.
  index.put(nullptr, hexId(first), 1, QStringLiteral("again"));
  EXPECT_EQ(index.entries().front(), std::pair(hexId(first), DedupeEntry{QStringLiteral("again"), 1}));
  EXPECT_TRUE(index.isDirty());
}

// dedupeIndex() is one object for the whole process, so each test resets it before and after. It
// follows the installed clock, which lets clock.advance() run through the save delay without real
// waiting.
class ImportDedupeVault : public ::testing::Test {
 protected:
  void SetUp() override {
    dedupeIndexReset();
    appVault() = real.vault;
  }
  void TearDown() override {
    dedupeIndexReset();
    appVault().reset();
  }

  QString add(const QString& parent, const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(parent, name, bytes, 0, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min(), 2));
  }
  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    EXPECT_TRUE(testing::writeFile(path, bytes));
    return path;
  }
  DedupeOutcome dedupe(std::optional<QString> folder, const QStringList& paths) {
    return await(dedupePaths(DedupeScope{real.vault, std::move(folder), 0, {}}, paths));
  }
  // "(none)" tells a blob that was never stored from one stored empty; the rewrite test depends on
  // the difference.
  QByteArray storedIndex() { return await(real.vault->getNamedBlob(DedupeIndex::kBlobName)).value_or("(none)"); }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  testing::RealVault real;
  QTemporaryDir files;
};

TEST_F(ImportDedupeVault, CopiesAmongIncomingFilesAndOfItemsInScopeAreSkipped) {
  // x and y have the same size but other content, so only their hashes tell them apart. No other
  // file has z's size, and w collides only with its own second copy.
  const QByteArray x(1000, 'x'), y(1000, 'y'), z(1001, 'z'), w(500, 'w');
  const QString f = await(real.vault->createFolder(QString(), QStringLiteral("f")));
  const QString g = await(real.vault->createFolder(QString(), QStringLiteral("g")));
  const QString stored = add(f, QStringLiteral("x.jpg"), x);
  const QStringList incoming{file("a1.jpg", x), file("a2.jpg", x), file("b.jpg", y),
                             file("c.jpg", z),  file("d1.jpg", w), file("d2.jpg", w)};

  // a1 and a2 equal the stored item and d2 equals d1, which makes three duplicates.
  EXPECT_EQ(dedupe(std::nullopt, incoming), (DedupeOutcome{{2, 3, 4}, 3}));  // the whole library
  EXPECT_EQ(dedupe(f, incoming), (DedupeOutcome{{2, 3, 4}, 3}));
  // With x outside the scope a1 is new, but a2 is still a copy of a1.
  EXPECT_EQ(dedupe(g, incoming), (DedupeOutcome{{0, 2, 3, 4}, 2}));  // the copy lies elsewhere

  // The item's hash was remembered and is stored in the vault 3 s later.
  EXPECT_EQ(dedupeIndex().get(stored, 1000), sha(x));
  // 2900 ms and then 100 ms add up to exactly the three seconds of the save delay, so the blob
  // must be missing just before and appear after.
  clock.advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(storedIndex(), "(none)");
  clock.advance(std::chrono::milliseconds(100));
  const QByteArray expected = (stored + "\t1000\t" + sha(x) + "\n").toUtf8();
  // The clock only starts the save; the write itself finishes later, hence the wait.
  EXPECT_TRUE(testsupport::waitUntil([&] { return storedIndex() == expected; }));
  EXPECT_FALSE(dedupeIndex().isDirty());

  // After a relock the stored index serves again.
  dedupeIndexReset();
  EXPECT_EQ(dedupeIndex().get(stored, 1000), std::nullopt);
  // get() looks only in memory and does not load anything, so the load is awaited here.
  await(dedupeIndex().load(real.vault));
  EXPECT_EQ(dedupeIndex().get(stored, 1000), sha(x));

  // A stopped run keeps and skips nothing.
  EXPECT_EQ(await(dedupePaths(DedupeScope{real.vault, std::nullopt, 0, [] { return true; }}, incoming)),
            DedupeOutcome{});
}

TEST_F(ImportDedupeVault, ANewFileEqualToRewrittenContentIsNotSkipped) {
  // With equal sizes the size check in get() cannot notice the rewrite; only the drop can.
  const QByteArray before(2000, 'b'), after(2000, 'a');  // a rewrite of the same size
  const QString id = add(QString(), QStringLiteral("p.jpg"), before);
  const QString oldCopy = file("old.jpg", before);
  const QString newCopy = file("new.jpg", after);
  EXPECT_EQ(dedupe(std::nullopt, {oldCopy}), (DedupeOutcome{{}, 1}));
  // Writes the old hash to the vault at once, so that the later saves have a stored entry to get
  // rid of.
  await(dedupeIndex().save(real.vault));

  // The vault moves rewritten content to a new id; the old id's entry goes.
  const QString rewritten = await(real.vault->replaceBytes(id, after));
  dropDedupeEntry(id);
  // The old content is no longer in the vault, so its file is kept; the new file equals the item
  // under its new id.
  EXPECT_EQ(dedupe(std::nullopt, {oldCopy, newCopy}), (DedupeOutcome{{0}, 1}));
  await(dedupeIndex().save(real.vault));
  EXPECT_EQ(storedIndex(), (rewritten + "\t2000\t" + sha(after) + "\n").toUtf8());

  // A drop after a relock, before the stored index was loaded, also wins
  // over the stored entry.
  dedupeIndexReset();
  dropDedupeEntry(rewritten);
  // save() loads the stored blob first. The dropped id is left out of the merge, and as the drop
  // marked the index dirty, an empty text replaces the blob.
  await(dedupeIndex().save(real.vault));
  EXPECT_EQ(storedIndex(), QByteArray());
}

TEST_F(ImportDedupeVault, LivePhotosAreCopiesOnlyWhenBothFilesAre) {
  // Both motions are 400 bytes long, so the third live photo differs from the others in content
  // only. The vault is empty, which leaves just the incoming pairs to compare.
  const QByteArray photo(300, 'p'), motion(400, 'm'), otherMotion(400, 'n');
  const std::vector<std::pair<QString, QString>> lives{
      {file("1.heic", photo), file("1.mov", motion)},
      {file("2.heic", photo), file("2.mov", motion)},
      {file("3.heic", photo), file("3.mov", otherMotion)},
  };
  EXPECT_EQ(await(dedupeLives(DedupeScope{real.vault, std::nullopt, 0, {}}, lives)), (DedupeOutcome{{0, 2}, 1}));
}

}  // namespace
}  // namespace orlimar
