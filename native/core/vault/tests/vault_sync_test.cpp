// Several devices on one vault folder (as a folder-sync tool shares it), pulls
// of files that are not complete yet, and compaction of the log.
#include <gmock/gmock.h>

#include "vault_fixture.h"

namespace nla::test {
namespace {

using ::testing::HasSubstr;

TEST_F(VaultTest, TwoDevicesOnOneFolderSeeEachOthersWritesAfterPull) {
  auto a = create(kPassword, 1);
  auto b = unlock(kPassword, 2);  // its own state folder and device id
  EXPECT_FALSE(b->pull());

  const std::string x = importText(*a, "x.txt", "from a");
  EXPECT_TRUE(b->pull());
  EXPECT_FALSE(b->pull());
  EXPECT_EQ(readText(*b, x), "from a");
  EXPECT_EQ(b->hashEntry(x), sha256Hex(bytesOf("from a")));

  const std::string folder = b->createFolder("", "shared");
  const std::string y = importText(*b, "y.txt", "from b", folder);
  b->setThumbnail(x, bytesOf("thumb by b"));
  b->pull();  // flushes b's pending thumbnail
  EXPECT_TRUE(a->pull());
  EXPECT_EQ(readText(*a, y), "from b");
  EXPECT_EQ(a->readThumbnail(x), bytesOf("thumb by b"));
  EXPECT_EQ(a->list(folder).size(), 1u);

  // Concurrent renames of one item converge everywhere on the one with the
  // later stamp (clock, then device id).
  a->rename(x, "name by a");
  b->rename(x, "name by b");
  const catalog::Stamp byA = nla::testing::itemState(*a, x)->name.stamp;
  const catalog::Stamp byB = nla::testing::itemState(*b, x)->name.stamp;
  a->pull();
  b->pull();
  EXPECT_EQ(find(*a, x)->name, byA > byB ? "name by a" : "name by b");
  EXPECT_EQ(find(*b, x)->name, find(*a, x)->name);

  // Hiding on one device moves the other's visibility revision.
  const std::uint64_t revision = b->visibilityRevision();
  a->setHidden(std::vector<std::string>{folder}, true);
  EXPECT_TRUE(b->pull());
  EXPECT_NE(b->visibilityRevision(), revision);
  EXPECT_TRUE(b->getManyVisible(std::vector<std::string>{y}, 0).empty());

  // A delete on one device removes the item and, after the pull, its file.
  b->deleteItem(folder);
  EXPECT_TRUE(a->pull());
  EXPECT_FALSE(find(*a, y));
  EXPECT_FALSE(std::filesystem::exists(path("objects/" + y + ".pvf")));
  a->close();
  b->close();
  auto again = unlock(kPassword, 2);
  EXPECT_EQ(again->list("").size(), 1u);
}

// Writes that cross a deletion made on the other device: the deletion wins
// over each of them for good, and what the other device put into a deleted
// folder meanwhile stays, in the root.
TEST_F(VaultTest, DeletionsWinOverConcurrentWritesAndWhatWasPutInADeletedFolderStays) {
  auto a = create(kPassword, 1);
  auto b = unlock(kPassword, 2);
  const std::string folder = a->createFolder("", "album");
  const std::string renamed = importText(*a, "renamed.txt", "r");
  const std::string moved = importText(*a, "moved.txt", "m");
  const std::string hidden = importText(*a, "hidden.txt", "h");
  const std::string captioned = importText(*a, "captioned.txt", "c");
  const std::string inside = importText(*a, "inside.txt", "i", folder);
  const std::string outside = importText(*a, "outside.txt", "o");
  EXPECT_TRUE(b->pull());

  for (const std::string& id : {renamed, moved, hidden, captioned, folder}) a->deleteItem(id);
  // Device b has not heard of the deletions yet.
  b->rename(renamed, "late name");
  b->moveWithOrigin(moved, folder, std::nullopt);
  b->setHidden(std::vector<std::string>{hidden}, true);
  b->setCaption(captioned, "late caption");
  b->rename(inside, "renamed inside");
  b->moveWithOrigin(outside, folder, std::nullopt);
  const std::string added = importText(*b, "added.txt", "a", folder);
  a->pull();
  b->pull();
  b->close();
  auto c = unlock(kPassword, 3);  // from the log alone
  for (Vault* v : {a.get(), c.get()}) {
    for (const std::string& id : {renamed, moved, hidden, captioned, inside, folder})
      EXPECT_FALSE(find(*v, id)) << id << " came back";
    std::vector<std::string> root;
    for (const VaultItem& item : v->list("")) root.push_back(item.id);
    EXPECT_THAT(root, ::testing::UnorderedElementsAre(outside, added));
    EXPECT_EQ(readText(*v, added), "a");
  }
}

TEST_F(VaultTest, PullRetriesFilesThatAreNotCompleteYet) {
  auto a = create(kPassword, 1);
  auto b = unlock(kPassword, 2);
  const auto before = namesEnding(path("oplog"), ".pvf");
  const std::string x = importText(*a, "x.txt", "x");
  auto after = namesEnding(path("oplog"), ".pvf");
  ASSERT_EQ(after.size(), before.size() + 1);
  std::string segment;
  for (auto& n : after)
    if (std::find(before.begin(), before.end(), n) == before.end()) segment = n;
  const std::string segmentPath = path("oplog/" + segment);
  const auto complete = readFile(segmentPath);

  // Half written by a sync tool: skipped, no error.
  writeFile(segmentPath, std::vector<std::uint8_t>(complete.begin(), complete.begin() + 100));
  EXPECT_FALSE(b->pull());
  // A placeholder of a file not downloaded yet: skipped by pull, refused by open.
  std::filesystem::remove(segmentPath);
  writeFile(path("oplog/." + segment + ".icloud"), bytesOf("placeholder"));
  EXPECT_FALSE(b->pull());
  a->close();
  try {
    unlock(kPassword, 3);
    ADD_FAILURE() << "opened without a catalog file";
  } catch (const NotLocalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cloud file is not downloaded"));
  }
  // Downloaded at last: the next pull takes it.
  std::filesystem::remove(path("oplog/." + segment + ".icloud"));
  writeFile(segmentPath, complete);
  EXPECT_TRUE(b->pull());
  EXPECT_EQ(readText(*b, x), "x");
}

TEST_F(VaultTest, CompactionFoldsTheLogIntoASnapshot) {
  std::string id;
  auto other = std::unique_ptr<Vault>();
  {
    auto v = create(kPassword, 1);
    other = unlock(kPassword, 2);
    id = importText(*v, "doc.txt", "content");
    for (std::size_t i = 0; i <= Vault::kCompactSegmentCount; ++i) v->setCaption(id, "caption " + std::to_string(i));
    EXPECT_TRUE(other->pull());
    EXPECT_GT(namesEnding(path("oplog"), ".pvf").size(), Vault::kCompactSegmentCount);
    v->close();
  }
  // Covered segments are gone once both copies of the snapshot are written.
  EXPECT_EQ(namesEnding(path("oplog"), ".snap").size(), 2u);  // two copies
  EXPECT_TRUE(namesEnding(path("oplog"), ".pvf").empty());

  const std::string last = "caption " + std::to_string(Vault::kCompactSegmentCount);
  {
    auto v = unlock(kPassword, 1);
    EXPECT_EQ(find(*v, id)->caption, last);
    EXPECT_EQ(readText(*v, id), "content");
    v->rename(id, "after.txt");  // a segment on top of the snapshot
    v->close();
  }
  // The other device, which had merged the segments itself, carries on.
  EXPECT_TRUE(other->pull());
  EXPECT_EQ(find(*other, id)->name, "after.txt");
  other->close();
  // A device that never saw the segments builds everything from the snapshot.
  auto fresh = unlock(kPassword, 3);
  EXPECT_EQ(find(*fresh, id)->caption, last);
  EXPECT_EQ(find(*fresh, id)->name, "after.txt");
}

}  // namespace
}  // namespace nla::test
