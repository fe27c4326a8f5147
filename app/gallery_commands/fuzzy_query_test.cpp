// Name scores of the App's fuzzy matching (the core's scale plus pinyin),
// the pinyin keys and the ranking of a name search's answer.
#include "gallery_commands/fuzzy_query.h"

#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/pinyin_index.h"
#include "shell/feedback/shell_hooks.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace orlimar {
namespace {

TEST(FuzzyQuery, ScoresTable) {
  // 120 characters in all; the table expects 137 for it, 3 below the 140 of a match at the start
  // of a short name.
  const QString longName = QStringLiteral("a") + QString(119, QLatin1Char('z'));
  struct Case {
    QString query;
    QString name;
    // No value means no match, which differs from 0: the blank query in the first row has no
    // tokens and matches with 0.
    std::optional<int> score;
  };
  // The Abc rows show the scale: 100 inside a word, 120 after a separator, 140 at the start. Token
  // scores add up, so "re pa" expects 140 + 120 = 260. A match through pinyin costs 40 once per
  // query, not per token: "bj" expects 140 - 40 = 100 and "bj 2024" expects 220.
  const Case cases[] = {
      {QStringLiteral("   "), QStringLiteral("anything.jpg"), 0},
      {QStringLiteral("Abc"), QStringLiteral("xABC"), 100},
      {QStringLiteral("Abc"), QStringLiteral("x_abc"), 120},
      {QStringLiteral("Abc"), QStringLiteral("abc"), 140},
      {QStringLiteral("ac"), QStringLiteral("abc"), 29},
      {QStringLiteral("ca"), QStringLiteral("abc"), std::nullopt},
      {QStringLiteral("ab"), QStringLiteral("xaxb"), 29},
      {QStringLiteral("abc"), QStringLiteral("a-b-c"), 28},
      {QStringLiteral("cat dog"), QStringLiteral("cat.jpg"), std::nullopt},
      {QStringLiteral("re pa"), QStringLiteral("Report paper.pdf"), 260},
      {QStringLiteral("a"), longName, 137},
      // Pinyin: our word table reads 银行 as yin hang (ICU alone says yin xing).
      {QStringLiteral("yinhang"), QStringLiteral("银行"), 80},
      {QStringLiteral("yh"), QStringLiteral("银行"), 100},
      {QStringLiteral("yinxing"), QStringLiteral("银行"), std::nullopt},
      {QStringLiteral("yinhang"), QStringLiteral("銀行"), 80},  // traditional read as simplified
      {QStringLiteral("yhk"), QStringLiteral("银行卡.jpg"), 100},
      {QStringLiteral("bj"), QStringLiteral("北京"), 100},
      {QStringLiteral("beijing"), QStringLiteral("北京"), 80},
      {QStringLiteral("changcheng"), QStringLiteral("长城"), 80},
      {QStringLiteral("bj 2024"), QStringLiteral("北京 2024"), 140 + 120 - 40},
      {QStringLiteral("银"), QStringLiteral("银行"), 140},
      // A query holding CJK never goes through pinyin.
      {QStringLiteral("银 yh"), QStringLiteral("银行"), std::nullopt},
      {QStringLiteral("zz"), QStringLiteral("photo.jpg"), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the query and name in a failure, since all rows share one expectation.
    SCOPED_TRACE(qPrintable(c.query + QStringLiteral(" / ") + c.name));
    EXPECT_EQ(FuzzyQuery(c.query).scoreWithPinyin(c.name), c.score);
  }
  EXPECT_TRUE(FuzzyQuery(QStringLiteral("  ")).tokens().empty());
  EXPECT_FALSE(FuzzyQuery(QStringLiteral("a 银")).pinyinEligible());
  // A Latin name has no pinyin keys: pinyin never scores it.
  EXPECT_EQ(FuzzyQuery(QStringLiteral("p"))
                .pinyinScore(pinyinFullOf(QStringLiteral("photo.jpg")), pinyinInitialsOf(QStringLiteral("photo.jpg"))),
            std::nullopt);
}

TEST(PinyinIndex, KeysTableSurviveClearing) {
  struct Case {
    QString name;
    QString full;
    QString initials;
  };
  // Text around the CJK characters stays in both keys, lower-cased, while a name without any gives
  // two empty keys. 行 is read by its word: hang in 银行 but xing in 行人.
  const Case cases[] = {
      {QStringLiteral("银行卡.jpg"), QStringLiteral("yinhangka.jpg"), QStringLiteral("yhk.jpg")},
      {QStringLiteral("銀行"), QStringLiteral("yinhang"), QStringLiteral("yh")},
      {QStringLiteral("IMG 北京 2024"), QStringLiteral("img beijing 2024"), QStringLiteral("img bj 2024")},
      {QStringLiteral("音乐会"), QStringLiteral("yinyuehui"), QStringLiteral("yyh")},
      {QStringLiteral("行人"), QStringLiteral("xingren"), QStringLiteral("xr")},
      {QStringLiteral("photo.jpg"), QString(), QString()},
  };
  // The first round's clearing forces the second to work the keys out again, so equal results show
  // that they do not depend on what was cached.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(qPrintable(c.name));
      EXPECT_EQ(pinyinFullOf(c.name), c.full);
      EXPECT_EQ(pinyinInitialsOf(c.name), c.initials);
    }
    // The relock drops the caches; the keys come back the same.
    installGalleryCommands();
    // Must stop the test rather than only record a failure, because the next line calls the hook.
    ASSERT_TRUE(shellHooks().relock.clearPinyinCache);
    shellHooks().relock.clearPinyinCache();
  }
}

// Sets just what these tests need: ranking reads the name, while the filter and the tie-break read
// the id.
VaultItem item(const QString& id, const QString& name) {
  VaultItem i;
  i.id = id;
  i.name = name;
  return i;
}

// Joins id and score, as in "n1:140", so that one list comparison checks order, membership and
// scores together.
QStringList ids(const std::vector<RankedName>& ranked) {
  QStringList out;
  for (const RankedName& r : ranked) out << r.item.id + QLatin1Char(':') + QString::number(r.score);
  return out;
}

TEST(RankNameSearch, MixesNativeAndPinyinScoresOnOneScale) {
  VaultNameSearch answer;
  // Native scores are taken as given and not worked out again: n2 and n3 keep their 90 although
  // neither name contains "yh".
  answer.matches = {{item(QStringLiteral("n1"), QStringLiteral("Yh notes.txt")), 140},
                    {item(QStringLiteral("n2"), QStringLiteral("b.txt")), 90},
                    {item(QStringLiteral("n3"), QStringLiteral("A.txt")), 90},
                    {item(QStringLiteral("secret"), QStringLiteral("yh.pvsecret")), 140}};
  // c1 and c3 share a name, so only the tie-break can order them; the initials of c2 are "bj",
  // which "yh" does not match.
  answer.candidates = {item(QStringLiteral("c1"), QStringLiteral("银行.jpg")),
                       item(QStringLiteral("c2"), QStringLiteral("北京.jpg")),
                       item(QStringLiteral("c3"), QStringLiteral("银行.jpg"))};
  const auto keep = [](const VaultItem& i) { return i.id != QStringLiteral("secret"); };
  const auto newerFirst = [](const VaultItem& a, const VaultItem& b) { return a.id > b.id; };

  // The filter drops the item with id secret despite its 140. c3 precedes c1 through the tie-break
  // on the larger id, and n3 precedes n2 because "a.txt" sorts before "b.txt" once lower-cased.
  EXPECT_EQ(ids(rankNameSearch(FuzzyQuery(QStringLiteral("yh")), answer, keep, newerFirst)),
            (QStringList{QStringLiteral("n1:140"), QStringLiteral("c3:100"), QStringLiteral("c1:100"),
                         QStringLiteral("n3:90"), QStringLiteral("n2:90")}));
  // A query with CJK keeps only the native matches.
  EXPECT_EQ(ids(rankNameSearch(FuzzyQuery(QStringLiteral("银")), answer, keep)),
            (QStringList{QStringLiteral("n1:140"), QStringLiteral("n3:90"), QStringLiteral("n2:90")}));
}

}  // namespace
}  // namespace orlimar
