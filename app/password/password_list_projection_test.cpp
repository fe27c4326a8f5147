/*
 * Checks the projection on hand-made entries and metadata, with no vault: which rows, tags and
 * issues it derives, how it filters and ranks, and when it returns the same list object. A last
 * test covers the CSV import rule, which compares new rows with existing titles and password
 * fingerprints. Row identity is tested through the shared pointers, row content through ids.
 */
#include "password/password_list_projection.h"

#include "password/csv_import_duplicates.h"
#include "password/password_strength.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

// hidden has three states: true, false, and nullopt for an entry that carries no flag.
VaultItem entry(const QString& id, const QString& name, std::optional<bool> hidden = false) {
  VaultItem item;
  item.id = id;
  item.name = name;
  item.hidden = hidden;
  return item;
}

PasswordMeta meta(QStringList tags, QStringList fingerprints = {}, bool weak = false) {
  PasswordMeta m;
  m.tags = std::move(tags);
  m.fingerprints = std::move(fingerprints);
  m.weak = weak;
  return m;
}

QStringList idsOf(const VaultItemRows& rows) {
  QStringList ids;
  for (const VaultItem& item : *rows) ids.append(item.id);
  return ids;
}

class PasswordListProjectionTest : public ::testing::Test {
 protected:
  // a and b share fp1 and count as reused, c is weak only, and h is weak and hidden. n, d and e
  // get no metadata, so lookups that find nothing are covered as well.
  PasswordListProjectionTest() {
    auto m = std::make_shared<PasswordMetaMap>();
    m->insert("a", meta({"Work", "bank"}, {"fp1"}));
    m->insert("b", meta({"work"}, {"fp1"}));
    m->insert("c", meta({}, {"fp2"}, true));
    m->insert("h", meta({"secret"}, {}, true));
    meta_ = m;
  }
  PasswordListProjection make(HiddenVisibility visibility) {
    // The reused fingerprints are passed in by hand; the projection does not count repeats itself.
    return PasswordListProjection(entries_, meta_, {"fp1"}, visibility);
  }

  // d and e both have names starting with a dot. d has no flag and is expected among the hidden
  // entries, while e is flagged false and is expected to be shown.
  std::vector<VaultItem> entries_ = {entry("a", "Alpha Bank.pvsecret"),   entry("b", "Beta.pvsecret"),
                                     entry("c", "Gamma.pvsecret"),        entry("n", "No meta.pvsecret"),
                                     entry("h", "Hidden.pvsecret", true), entry("d", ".dotted.pvsecret", std::nullopt),
                                     entry("e", ".shown.pvsecret", false)};
  PasswordMetaView meta_;
};

TEST_F(PasswordListProjectionTest, DerivesVisibleRowsTagsAndIssues) {
  PasswordListProjection p = make(HiddenVisibility::exclude);
  EXPECT_EQ(idsOf(p.visibleItems()), (QStringList{"a", "b", "c", "n", "e"}));
  // Tags are compared exactly, so Work and work are two tags, and the upper-case W sorts before
  // the lower-case b.
  EXPECT_EQ(p.allTags(), (QStringList{"Work", "bank", "work"}));
  EXPECT_EQ(p.reusedIds(), (QSet<QString>{"a", "b"}));
  // h is listed although this visibility leaves it out, because issueIds() covers entries that are
  // not shown.
  EXPECT_EQ(p.issueIds(), (QSet<QString>{"a", "b", "c", "h"}));
  EXPECT_TRUE(p.hasIssues());

  PasswordListProjection only = make(HiddenVisibility::only);
  EXPECT_EQ(idsOf(only.visibleItems()), (QStringList{"h", "d"}));
  // d is visible here too but has no metadata, so it adds no tag.
  EXPECT_EQ(only.allTags(), QStringList{"secret"});

  // A weak entry kept out by the visibility raises no issue.
  PasswordListProjection onlyWeakHidden({entry("c", "Gamma.pvsecret", true), entry("n", "No meta.pvsecret")}, meta_, {},
                                        HiddenVisibility::exclude);
  EXPECT_FALSE(onlyWeakHidden.hasIssues());
  EXPECT_EQ(onlyWeakHidden.issueIds(), QSet<QString>{"c"});
}

TEST_F(PasswordListProjectionTest, SelectsByTagIssuesAndQueryAndCachesTheList) {
  PasswordListProjection p = make(HiddenVisibility::exclude);
  const VaultItemRows all = p.select(false, QStringLiteral("   "), std::nullopt);
  // Compares the pointers: a query of spaces trims to nothing and returns the visible list itself,
  // not a copy.
  EXPECT_EQ(all, p.visibleItems());
  // a is tagged Work with a capital and must not match.
  EXPECT_EQ(idsOf(p.select(false, {}, QStringLiteral("work"))), QStringList{"b"});
  EXPECT_EQ(idsOf(p.select(true, {}, std::nullopt)), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(idsOf(p.select(true, {}, QStringLiteral("Work"))), QStringList{"a"});

  const VaultItemRows none = p.select(false, QStringLiteral("zzz"), std::nullopt);
  EXPECT_TRUE(none->empty());
  // The query is compared after trimming, so " zzz " hits the kept selection.
  EXPECT_EQ(p.select(false, QStringLiteral(" zzz "), std::nullopt), none);
  // Both lists are empty, yet the changed switch misses the kept selection and builds a new
  // object.
  EXPECT_NE(p.select(true, QStringLiteral("zzz"), std::nullopt), none);
}

TEST(PasswordListSearch, RanksByMatchPlaceThenTitle) {
  auto meta = std::make_shared<PasswordMetaMap>();
  const std::vector<VaultItem> entries = {entry("gap", "b-a-n-k.pvsecret"),
                                          entry("inside", "Mybank.pvsecret"),
                                          entry("word", "My Bank.pvsecret"),
                                          entry("start2", "Bank Two.pvsecret"),
                                          entry("start1", "bank.PVSECRET"),
                                          entry("none", "Other.pvsecret"),
                                          entry("cjk", QString::fromUtf16(u"银行卡.pvsecret"))};
  PasswordListProjection p(entries, meta, {}, HiddenVisibility::exclude);
  // "bank" scores 140 at the start, 120 after a separator, 100 inside a word,
  // and less when its letters are spread; ties go by lower-case title.
  EXPECT_EQ(idsOf(p.select(false, QStringLiteral("bank"), std::nullopt)),
            (QStringList{"start1", "start2", "word", "inside", "gap"}));
  // The letters are the pinyin initials of the title's three characters: yin, hang, ka.
  EXPECT_EQ(idsOf(p.select(false, QStringLiteral("yhk"), std::nullopt)), QStringList{"cjk"});
  // Without pinyin a Chinese title matches by its characters only; a list
  // without a query stays the same object either way.
  EXPECT_TRUE(p.select(false, QStringLiteral("yhk"), std::nullopt, false)->empty());
  EXPECT_EQ(idsOf(p.select(false, QString::fromUtf16(u"银行"), std::nullopt, false)), QStringList{"cjk"});
  const VaultItemRows all = p.select(false, {}, std::nullopt, false);
  // With no query the pinyin flag is ignored, so both calls return one object.
  EXPECT_EQ(p.select(false, {}, std::nullopt, true), all);
  // Favourites get no precedence and tags filter searches too.
  EXPECT_TRUE(p.select(false, QStringLiteral("bank"), QStringLiteral("x"))->empty());
}

// A row is dropped when its title matches an entry, ignoring case, and its password is already
// known there, or when it repeats an earlier row. Titles are compared without the file suffix,
// whose case does not matter either.
TEST(CsvImportDuplicateRule, MatchesTitlesAndPasswordFingerprints) {
  PasswordMetaMap known;
  known.insert("with", meta({}, {passwordFingerprint("one"), passwordFingerprint("two")}));
  known.insert("without", meta({}));
  const std::vector<VaultItem> existing = {entry("with", "Forgeport.pvsecret"), entry("without", "Empty.pvsecret"),
                                           entry("nometa", "Bare.PVSECRET")};
  const auto row = [](const char* title, const char* password) {
    CsvImportRow r;
    r.title = QString::fromUtf8(title);
    r.password = QString::fromUtf8(password);
    return r;
  };
  const std::vector<CsvImportRow> rows = {
      row("FORGEPORT", "two"),    // listed: same title in another case, a known password
      row("Forgeport", "three"),  // new password
      row("Forgeport", "three"),  // repeated in the file
      row("empty", ""),           // listed entry without fingerprints blocks an empty password
      row("Empty", "x"),          // but not a password
      row("bare", ""),            // no metadata at all counts as no fingerprints
      row("Forgeport", " one"),   // passwords are compared exactly
  };
  const std::vector<CsvImportRow> kept = newCsvImportRows(existing, known, rows);
  // Of seven rows, 1, 4 and 6 remain: the first "three", the "x" for an entry with no
  // fingerprints, and " one", whose leading space makes it a different password.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], rows[1]);
  EXPECT_EQ(kept[1], rows[4]);
  EXPECT_EQ(kept[2], rows[6]);
}

}  // namespace
}  // namespace orlimar
