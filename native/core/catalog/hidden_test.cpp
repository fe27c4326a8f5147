/*
 * Checks how own marks, dot names and password folders decide which items count as hidden. The
 * fixture builds one tree in which these rules meet, and each test reads it through look-ups,
 * listings and the list of hidden media. Two results are kept apart throughout: the flags reported
 * on an item, and the filter state that decides whether a HiddenMode admits it. The last test
 * edits names, marks and parents and expects the state to follow through whole subtrees.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/catalog.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

// A tree with every hidden rule in it.
class HiddenRules : public ::testing::Test {
 protected:
  // Numbers the items of the tree; id() turns them into item ids. kCount must stay last, as the
  // table test uses it to demand as many rows as there are items.
  enum Key {
    Docs,
    Private,
    Deep,
    X,
    SecretInDot,
    DotNote,
    Plain,
    Pw,
    Gmail,
    DotSecret,
    PwSub,
    Y,
    Marked,
    Inner,
    Z,
    Nested,
    NestedPw,
    W,
    Own,
    kCount
  };

  static std::string id(Key k) { return hexId(10 + k); }

  // Runs before each test on a new catalog, so the edits of one test do not reach another. Marks
  // are stamped at 2 to win over the creations at 1.
  void SetUp() override {
    const auto f = [](Key k, Key parent, const char* name) { return file(id(k), id(parent), name, at(1)); };
    const auto d = [](Key k, Key parent, const char* name) { return folder(id(k), id(parent), name, at(1)); };
    catalog.apply(std::vector<Op>{folder(id(Docs), "", "Docs", at(1)),
                                  d(Private, Docs, ".private"),
                                  d(Deep, Private, "deep"),
                                  f(X, Deep, "x.jpg"),
                                  f(SecretInDot, Private, "s.pvsecret"),
                                  f(DotNote, Docs, ".note.txt"),
                                  f(Plain, Docs, "plain.txt"),
                                  folder(id(Pw), "", ".passwords", at(1)),
                                  f(Gmail, Pw, "gmail.PVSECRET"),
                                  f(DotSecret, Pw, ".odd.pvsecret"),
                                  d(PwSub, Pw, "sub"),
                                  f(Y, PwSub, "y.txt"),
                                  folder(id(Marked), "", "Marked", at(1)),
                                  hide(id(Marked), true, at(2)),
                                  d(Inner, Marked, "Inner"),
                                  f(Z, Inner, "z.jpg"),
                                  folder(id(Nested), "", "Nested", at(1)),
                                  d(NestedPw, Nested, ".passwords"),
                                  f(W, NestedPw, "w.pvsecret"),
                                  file(id(Own), "", "own.jpg", at(1)),
                                  hide(id(Own), true, at(2))});
  }

  std::vector<std::string> visibleNames(Key parent, HiddenMode mode) const {
    return namesOf(catalog.listVisible(id(parent), mode));
  }

  Catalog catalog;
};

TEST_F(HiddenRules, ReportedFlagsAndFilterState) {
  // `hidden` is reported for a mark or for something inherited from a folder above, but not for
  // the item's own dot name. `filtered` includes the own dot name, and leaves out secrets that
  // only dot folders would hide.
  struct Row {
    Key key;
    std::optional<bool> hidden;      // reported
    std::optional<bool> hiddenMark;  // reported
    bool filtered;                   // H
  };
  // `no` is an absent value and not false: an item that is not hidden reports nothing at all.
  const std::optional<bool> T = true, no;
  const std::vector<Row> rows{
      {Docs, no, no, false},
      {Private, no, no, true},      // own dot name: the App applies the dot rule itself
      {Deep, T, no, true},          // inside a dot folder
      {X, T, no, true},             // two levels down
      {SecretInDot, T, no, false},  // secrets are judged by marks only
      {DotNote, no, no, true},
      {Plain, no, no, false},
      {Pw, no, no, false},     // the root ".passwords" is never filtered by its name
      {Gmail, no, no, false},  // … and does not hide its contents
      {DotSecret, no, no, false},
      {PwSub, no, no, false},
      {Y, no, no, false},
      {Marked, T, T, true},
      {Inner, T, no, true},  // inherited mark
      {Z, T, no, true},
      {Nested, no, no, false},
      {NestedPw, no, no, true},  // ".passwords" elsewhere is an ordinary dot folder
      {W, T, no, false},
      {Own, T, T, true},
  };
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCount));
  for (const auto& row : rows) {
    const auto item = catalog.find(id(row.key));
    ASSERT_TRUE(item) << row.key;
    EXPECT_EQ(item->hidden, row.hidden) << item->name;
    EXPECT_EQ(item->hiddenMark, row.hiddenMark) << item->name;
    EXPECT_EQ(catalog.isHidden(id(row.key)), row.filtered) << item->name;
    for (const auto mode : {HiddenMode::Exclude, HiddenMode::Include, HiddenMode::Only}) {
      // Include admits everything. For the others the two sides must agree: Docs has filtered =
      // false, so Exclude gives false == false and admits it, while Only gives true == false and
      // does not.
      const bool admitted = mode == HiddenMode::Include || (mode == HiddenMode::Only) == row.filtered;
      const auto got = catalog.getManyVisible(std::vector<std::string>{id(row.key)}, mode);
      EXPECT_EQ(got.size(), admitted ? 1u : 0u) << item->name << " mode " << int(mode);
    }
  }
}

TEST_F(HiddenRules, ListingsPerMode) {
  EXPECT_EQ(namesOf(catalog.listVisible("", HiddenMode::Exclude)),
            (std::vector<std::string>{".passwords", "Docs", "Nested"}));
  // The three names of Exclude and the two of Only make up all five children of the root.
  EXPECT_EQ(namesOf(catalog.listVisible("", HiddenMode::Include)).size(), 5u);
  EXPECT_EQ(namesOf(catalog.listVisible("", HiddenMode::Only)), (std::vector<std::string>{"Marked", "own.jpg"}));
  EXPECT_EQ(visibleNames(Docs, HiddenMode::Exclude), (std::vector<std::string>{"plain.txt"}));
  EXPECT_EQ(visibleNames(Docs, HiddenMode::Only), (std::vector<std::string>{".note.txt", ".private"}));
  EXPECT_EQ(visibleNames(Pw, HiddenMode::Exclude),
            (std::vector<std::string>{".odd.pvsecret", "gmail.PVSECRET", "sub"}));
  // The plain list() applies no hidden rule, so it must equal the listing that includes
  // everything.
  EXPECT_EQ(namesOf(catalog.list(id(Pw))), visibleNames(Pw, HiddenMode::Include));
}

TEST_F(HiddenRules, MarksAndMovesChangeTheState) {
  std::vector<std::string> media{id(X), id(Z), id(Own)};
  std::sort(media.begin(), media.end());
  // The ids are expected in ascending order, hence the sort. The hidden .note.txt is missing
  // because it is not a photo or video.
  EXPECT_EQ(catalog.hiddenMediaIds(), media);

  // Marking the password folder hides it and its entries.
  catalog.apply(std::vector<Op>{hide(id(Pw), true, at(3))});
  EXPECT_TRUE(catalog.isHidden(id(Pw)));
  EXPECT_TRUE(catalog.isHidden(id(Gmail)));
  // The mark is inherited: `hidden` is reported, but hiddenMark stays absent because the entry has
  // none itself. Secrets are exempt from the dot rules, not from marks.
  EXPECT_EQ(catalog.find(id(Gmail))->hidden, true);
  EXPECT_EQ(catalog.find(id(Gmail))->hiddenMark, std::nullopt);

  // Unmarking a child of a marked folder changes nothing; moving it out does.
  catalog.apply(std::vector<Op>{hide(id(Z), false, at(3))});
  // Z is still below Marked through Inner, and a mark on any ancestor is enough.
  EXPECT_TRUE(catalog.isHidden(id(Z)));
  catalog.apply(std::vector<Op>{move(id(Z), "", at(4))});
  EXPECT_FALSE(catalog.isHidden(id(Z)));

  // Renaming a folder to a dot name hides its subtree; the reverse shows it again.
  catalog.apply(std::vector<Op>{rename(id(Docs), ".Docs", at(5))});
  EXPECT_TRUE(catalog.isHidden(id(Plain)));
  // Both renames are needed, because X lies below both folders and either dot name alone would
  // hide it. The stamp 6 has to be above the 5 of the earlier rename for "Docs" to win.
  catalog.apply(std::vector<Op>{rename(id(Private), "private", at(6)), rename(id(Docs), "Docs", at(6))});
  EXPECT_FALSE(catalog.isHidden(id(X)));
  // Once nothing hides the item, the flag goes back to absent rather than to false.
  EXPECT_EQ(catalog.find(id(X))->hidden, std::nullopt);
}

}  // namespace
}  // namespace nla::catalog
