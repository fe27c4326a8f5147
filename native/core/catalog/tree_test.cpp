#include <gtest/gtest.h>

#include <set>

#include "catalog/catalog.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

const std::string A = hexId(1), B = hexId(2), C = hexId(3), F = hexId(4), G = hexId(5);

TEST(Tree, ConcurrentMovesIntoEachOtherBreakAtTheLatestMove) {
  // Device 1 moves A into B while device 2 moves B into A.
  const std::vector<Op> base{folder(A, "", "A", at(1)), folder(B, "", "B", at(1)), file(F, A, "f.txt", at(2))};
  struct Case {
    Stamp moveA, moveB;
    std::string atRoot;  // the later mover
  };
  for (const Case& k : {Case{at(10, 1), at(11, 2), B}, Case{at(11, 1), at(10, 2), A}, Case{at(10, 2), at(10, 1), A}}) {
    Catalog c;
    c.apply(base);
    c.apply(std::vector<Op>{move(A, B, k.moveA)});
    c.apply(std::vector<Op>{move(B, A, k.moveB)});
    const std::string other = k.atRoot == A ? B : A;
    EXPECT_EQ(c.parentOf(k.atRoot), "");
    EXPECT_EQ(c.parentOf(other), k.atRoot);
    EXPECT_EQ(c.parentOf(F), A);
    EXPECT_EQ(c.subtreeIds("").size(), 4u);  // root + every item reachable once
  }
}

TEST(Tree, ThreeCycleAndSelfParent) {
  Catalog c;
  c.apply(std::vector<Op>{folder(A, "", "A", at(1)), folder(B, "", "B", at(1)), folder(C, "", "C", at(1)),
                          move(A, B, at(5)), move(B, C, at(6)), move(C, A, at(7)), folder(G, G, "self", at(8))});
  EXPECT_EQ(c.parentOf(C), "");
  EXPECT_EQ(c.parentOf(B), C);
  EXPECT_EQ(c.parentOf(A), B);
  EXPECT_EQ(c.parentOf(G), "");
  EXPECT_TRUE(c.isSelfOrDescendant(A, C));
  EXPECT_FALSE(c.isSelfOrDescendant(C, A));
  EXPECT_EQ(c.subtreeIds(C), (std::vector<std::string>{C, B, A}));
  // A later move out of the cycle restores the intended tree.
  c.apply(std::vector<Op>{move(C, "", at(9))});
  EXPECT_EQ(c.parentOf(C), "");
  EXPECT_EQ(c.parentOf(A), B);
}

// The same tree, small or large enough that the tree is made on several
// threads: cycles broken at the latest move, marks and dot folders passed
// down through every level, each item under its folder.
TEST(Tree, ALargeBatchIsPlacedAndFlaggedAsASmallOne) {
  const std::string D = hexId(6), E = hexId(7);
  for (const std::size_t perFolder : {3, 9000}) {
    SCOPED_TRACE(perFolder);
    std::vector<Op> ops{
        folder(A, "", "A", at(1)), folder(B, "", "B", at(1)),  folder(C, "", "C", at(1)), move(A, B, at(5)),
        move(B, C, at(6)),         move(C, A, at(7)),          hide(C, true, at(8)),      folder(D, "", ".dot", at(1)),
        folder(E, D, "e", at(1)),  folder(G, G, "self", at(1))};
    // Files in A (three levels below the marked C), in E (below a dot
    // folder) and at the root.
    const std::vector<std::string> parents{A, E, ""};
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < perFolder * parents.size(); ++i) {
      const std::string id = hexId(100 + i);
      files.emplace_back(id, parents[i % parents.size()]);
      ops.push_back(file(id, files.back().second, "f" + std::to_string(i) + ".jpg", at(2)));
    }
    Catalog c;
    c.apply(ops);
    EXPECT_EQ(c.parentOf(C), "");
    EXPECT_EQ(c.parentOf(B), C);
    EXPECT_EQ(c.parentOf(A), B);
    EXPECT_EQ(c.parentOf(G), "");
    EXPECT_EQ(c.find(A)->hidden, true);
    EXPECT_EQ(c.find(C)->hiddenMark, true);
    EXPECT_EQ(c.find(E)->hidden, true);
    EXPECT_FALSE(c.find(D)->hidden);
    std::size_t wrong = 0;
    for (const auto& [id, parent] : files) {
      const auto item = c.find(id);
      const bool hidden = !parent.empty();
      if (c.parentOf(id) != parent || item->hidden != (hidden ? std::optional<bool>(true) : std::nullopt) ||
          c.isHidden(id) != hidden)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(c.subtreeIds("").size(), 6 + files.size() + 1);  // every item reachable once, and the root
  }
}

TEST(Tree, OrphansGoToTheRootAndComeBack) {
  Catalog c;
  // Children that arrive before their folder, or whose parent is a file.
  c.apply(std::vector<Op>{file(F, A, "early.txt", at(5)), file(G, F, "under-a-file.txt", at(5))});
  EXPECT_EQ(c.parentOf(F), "");
  EXPECT_EQ(c.parentOf(G), "");
  EXPECT_EQ(namesOf(c.list("")), (std::vector<std::string>{"early.txt", "under-a-file.txt"}));

  c.apply(std::vector<Op>{folder(A, "", "A", at(1))});
  EXPECT_EQ(c.parentOf(F), A);

  // The folder is deleted while another device moves an item into it: the item is not lost.
  c.apply(std::vector<Op>{tomb(A, at(6)), tomb(F, at(6))});
  c.apply(std::vector<Op>{move(G, A, at(7))});
  EXPECT_EQ(c.parentOf(G), "");
  EXPECT_EQ(idsOf(c.list("")), (std::vector<std::string>{G}));
  EXPECT_TRUE(c.list(A).empty());
}

TEST(Tree, ListingsSkipMotionPartsAndSortByName) {
  CreateItemOp motion;
  motion.item.id = G;
  motion.item.fileId = hexId(5, 'f');
  motion.item.isMotionPart = true;
  motion.parent = A;
  motion.name = "live.mov";
  Catalog c;
  c.apply(std::vector<Op>{folder(A, "", "A", at(1)), file(B, A, "b.jpg", at(1)), file(C, A, "B.jpg", at(1)),
                          file(F, A, "a.jpg", at(1)), Op{at(1), motion}});
  EXPECT_EQ(namesOf(c.list(A)), (std::vector<std::string>{"B.jpg", "a.jpg", "b.jpg"}));
  EXPECT_EQ(c.childIds(A).size(), 4u);  // the vault still sees the motion part
  EXPECT_TRUE(c.find(G));               // and it stays addressable
  EXPECT_EQ(c.getMany(std::vector<std::string>{G, hexId(77), B}).size(), 2u);
  EXPECT_TRUE(c.list(F).empty());  // a file has no children
  EXPECT_TRUE(c.list(hexId(77)).empty());
}

TEST(Tree, UniqueNames) {
  struct Case {
    std::set<std::string> taken;
    const char* name;
    bool isFolder;
    const char* suffix;
    const char* expected;
  };
  const std::vector<Case> cases{
      {{}, "photo.jpg", false, "copy", "photo.jpg"},
      {{"photo.jpg"}, "photo.jpg", false, "copy", "photo copy.jpg"},
      {{"photo.jpg", "photo copy.jpg"}, "photo.jpg", false, "copy", "photo copy 2.jpg"},
      {{"photo.jpg", "photo copy.jpg", "photo copy 2.jpg"}, "photo.jpg", false, "copy", "photo copy 3.jpg"},
      {{"New folder"}, "New folder", true, "", "New folder 2"},
      {{"New folder", "New folder 2"}, "New folder", true, "", "New folder 3"},
      {{"my.album"}, "my.album", true, "copy", "my.album copy"},
      {{".env"}, ".env", false, "copy", ".env copy"},
      {{"archive.tar.gz"}, "archive.tar.gz", false, "Kopie", "archive.tar Kopie.gz"},
  };
  for (const auto& k : cases) {
    const auto taken = [&](std::string_view n) { return k.taken.count(std::string(n)) != 0; };
    EXPECT_EQ(uniqueNameAmong(taken, k.name, k.isFolder, k.suffix), k.expected) << k.name;
  }
  // A name at the limit yields names at the limit: the stem gives way, never inside a
  // character, and the extension and the number stay.
  struct Long {
    std::set<std::string> taken;
    std::string name;
    bool isFolder;
    std::string suffix;
    std::string expected;
  };
  const std::string a251(251, 'a'), a250(250, 'a'), e = "\xc3\xa9";  // é, two bytes
  const std::vector<Long> longCases{
      // 255 bytes taken: " copy" costs 5, so 5 of the stem go.
      {{a251 + ".jpg"}, a251 + ".jpg", false, "copy", a251.substr(0, 246) + " copy.jpg"},
      {{a251 + ".jpg", a251.substr(0, 246) + " copy.jpg"},
       a251 + ".jpg",
       false,
       "copy",
       a251.substr(0, 244) + " copy 2.jpg"},
      // A folder of 255 bytes: " 2" costs two.
      {{std::string(255, 'f')}, std::string(255, 'f'), true, "", std::string(253, 'f') + " 2"},
      // 254 bytes: one byte to spare; the cut falls inside "é", which goes whole.
      {{std::string(248, 'x') + e + ".jpg"},
       std::string(248, 'x') + e + ".jpg",
       false,
       "",
       std::string(248, 'x') + " 2.jpg"},
      // Short enough: nothing is cut.
      {{a250}, a250, true, "", a250 + " 2"},
  };
  for (const Long& k : longCases) {
    const auto taken = [&](std::string_view n) { return k.taken.count(std::string(n)) != 0; };
    const std::string made = uniqueNameAmong(taken, k.name, k.isFolder, k.suffix);
    EXPECT_EQ(made, k.expected) << k.name.size() << " bytes";
    EXPECT_LE(made.size(), kMaxItemNameBytes);
    EXPECT_FALSE(itemNameProblem(made)) << made;
  }
  Catalog c;
  c.apply(std::vector<Op>{folder(A, "", "New folder", at(1)), file(F, A, "x.txt", at(1))});
  EXPECT_EQ(c.uniqueName("", "New folder", true, ""), "New folder 2");
  EXPECT_EQ(c.uniqueName(A, "x.txt", false, "copy"), "x copy.txt");
  EXPECT_EQ(c.uniqueName(A, "New folder", true, ""), "New folder");
}

}  // namespace
}  // namespace nla::catalog
