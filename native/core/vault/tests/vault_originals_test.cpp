// Kept originals of optimised photos: optimise, list, restore and discard,
// and every refusal that keeps an original the App must not lose.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "storage/errors.h"
#include "vault_fixture.h"

namespace nla::test {
namespace {

using ::testing::HasSubstr;

const std::vector<std::uint8_t> kPhoto = patternBytes(200'000, 7);  // more than one 64 KiB chunk
const std::vector<std::uint8_t> kSmaller = patternBytes(70'000, 8);

class OriginalsTest : public VaultTest {
 protected:
  OriginalsTest() : v_(create()) {
    folder_ = v_->createFolder("", "Trips");
    photo_ = v_->importBytes(folder_, "beach.jpg", kPhoto, 1'600'000'000'000, 48'000'000, 11'000'000, 1);
    v_->setCaption(photo_, "sunset");
    v_->setHidden(std::vector<std::string>{photo_}, true);
  }

  std::string optimise() { return v_->optimizePhotoRecoverable(photo_, sha256Hex(kPhoto), kSmaller); }
  std::string digestOf(const std::string& id) { return sha256Hex(readFile(v_->objectPath(id))); }
  std::size_t objectCount() { return namesIn(path("objects")).size(); }

  std::unique_ptr<Vault> v_;
  std::string folder_;
  std::string photo_;
};

TEST_F(OriginalsTest, OptimiseListRestoreRoundTrip) {
  const std::size_t objectsBefore = objectCount();
  const std::string optimised = optimise();
  EXPECT_NE(optimised, photo_);
  EXPECT_FALSE(find(*v_, photo_));
  EXPECT_EQ(v_->readImage(optimised), kSmaller);
  EXPECT_EQ(v_->hashEntry(optimised), sha256Hex(kSmaller));
  // The photo keeps its place, name, time, location, caption and hidden mark.
  const VaultItem item = find(*v_, optimised).value();
  EXPECT_EQ(item.name, "beach.jpg");
  EXPECT_EQ(item.size, kSmaller.size());
  EXPECT_EQ(item.originMs, 1'600'000'000'000u);
  EXPECT_EQ(item.latE6, 48'000'000);
  EXPECT_EQ(item.caption, "sunset");
  EXPECT_EQ(item.hiddenMark, true);
  EXPECT_EQ(v_->list(folder_).size(), 1u);
  // The old content file went; the optimised file and the kept original came.
  EXPECT_EQ(objectCount(), objectsBefore + 1);

  // The record survives a restart; its recovery id is the photo's new id.
  v_->close();
  v_ = unlock();
  const auto recoveries = v_->photoRecoveries();
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].recoveryId, optimised);
  EXPECT_EQ(recoveries[0].itemId, optimised);
  EXPECT_EQ(recoveries[0].originalSize, kPhoto.size());
  EXPECT_EQ(recoveries[0].optimizedSize, kSmaller.size());
  EXPECT_TRUE(recoveries[0].intact);

  v_->rename(optimised, "renamed.jpg");  // a new name does not change the content
  EXPECT_TRUE(v_->photoRecoveries()[0].intact);
  const std::string restored = v_->restorePhotoOriginal(optimised);
  EXPECT_EQ(v_->readImage(restored), kPhoto);
  EXPECT_EQ(v_->hashEntry(restored), sha256Hex(kPhoto));
  EXPECT_FALSE(find(*v_, optimised));
  EXPECT_EQ(find(*v_, restored)->name, "renamed.jpg");
  EXPECT_EQ(v_->list(folder_).size(), 1u);
  EXPECT_TRUE(v_->photoRecoveries().empty());
  EXPECT_EQ(objectCount(), objectsBefore);  // optimised content and kept original are gone
  EXPECT_THROW(v_->restorePhotoOriginal(optimised), Error);
}

TEST_F(OriginalsTest, OptimiseRefusesWhatItCannotKeepSafely) {
  const std::string folderless = importText(*v_, "note.txt", "text");
  const std::string optimised = optimise();
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a source hash that is not the photo's",
       [&] { v_->optimizePhotoRecoverable(folderless, sha256Hex(kPhoto), kSmaller); }, "the photo has changed"},
      {"a folder", [&] { v_->optimizePhotoRecoverable(folder_, "", kSmaller); }, "folder"},
      {"a photo that already has a kept original",
       [&] { v_->optimizePhotoRecoverable(optimised, sha256Hex(kSmaller), patternBytes(10)); }, "kept original"},
      {"the id it had before", [&] { v_->optimizePhotoRecoverable(photo_, sha256Hex(kPhoto), kSmaller); }, "not found"},
  };
  for (const Case& c : cases) {
    const std::size_t objects = objectCount();
    try {
      c.call();
      ADD_FAILURE() << c.what << " was optimised";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
    EXPECT_EQ(objectCount(), objects) << c.what << " left files behind";
  }
  EXPECT_EQ(v_->photoRecoveries().size(), 1u);
  EXPECT_EQ(readText(*v_, folderless), "text");
}

TEST_F(OriginalsTest, DiscardNeedsTheStoredDigestOfTheUnchangedPhoto) {
  const std::string optimised = optimise();
  const std::string digest = digestOf(optimised);
  const std::size_t objects = objectCount();

  // Wrong digests: another file's, a malformed one.
  EXPECT_THROW(v_->discardPhotoOriginal(optimised, sha256Hex(kSmaller)), Error);
  EXPECT_THROW(v_->discardPhotoOriginal(optimised, "not a digest"), InvalidArgumentError);
  EXPECT_THROW(v_->discardPhotoOriginal(randomIdHex(), digest), Error);
  // The object file changed on disk since the backup was proven.
  const std::string objectFile = v_->objectPath(optimised);
  const std::vector<std::uint8_t> stored = readFile(objectFile);
  flipByte(objectFile, -1);
  EXPECT_THROW(v_->discardPhotoOriginal(optimised, digest), Error);
  // Not all of it here.
  writeFile(objectFile, std::vector<std::uint8_t>(stored.begin(), stored.end() - 1));
  EXPECT_THROW(v_->discardPhotoOriginal(optimised, digest), NotLocalError);
  writeFile(objectFile, stored);
  EXPECT_EQ(objectCount(), objects);
  ASSERT_EQ(v_->photoRecoveries().size(), 1u);

  // Upper-case hex is the same digest.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  v_->discardPhotoOriginal(optimised, upper);
  EXPECT_TRUE(v_->photoRecoveries().empty());
  EXPECT_EQ(objectCount(), objects - 1);  // the kept original's file went
  EXPECT_EQ(v_->readImage(optimised), kSmaller);
}

// Once its optimised photo is edited or deleted, a kept original is no
// longer intact, yet it never becomes stranded: restoring adds it back as an
// item of its own, and discarding releases it without a backup proof.
TEST_F(OriginalsTest, AnEditedOrDeletedPhotosOriginalCanBeRestoredOrReleased) {
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  jpeg.insert(jpeg.end(), kPhoto.begin(), kPhoto.end());
  const std::vector<std::uint8_t> edit = patternBytes(5000, 9);
  struct Case {
    const char* what;
    bool deleted;  // else edited
    bool restore;  // else discard
    const char* restoredName;
  };
  const Case cases[] = {
      {"edited, restored", false, true, "Original photo.jpg"},
      {"edited, discarded", false, false, nullptr},
      {"deleted, restored", true, true, "Original photo 2.jpg"},
      {"deleted, discarded", true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string photo =
        v_->importBytes(folder_, "edited.jpg", jpeg, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 1);
    const std::string optimised = v_->optimizePhotoRecoverable(photo, sha256Hex(jpeg), kSmaller);
    std::string edited;
    if (c.deleted)
      v_->deleteItem(optimised);
    else
      edited = v_->replaceBytes(optimised, edit);
    auto recoveries = v_->photoRecoveries();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_FALSE(recoveries[0].intact);
    const std::size_t objects = objectCount();

    if (c.restore) {
      const std::string restored = v_->restorePhotoOriginal(optimised);
      EXPECT_EQ(v_->readImage(restored), jpeg);
      const VaultItem item = find(*v_, restored).value();
      EXPECT_EQ(item.name, c.restoredName);
      EXPECT_EQ(item.hiddenMark, true);  // the photo it came from may have been hidden
      const auto top = v_->list("");
      EXPECT_TRUE(std::any_of(top.begin(), top.end(), [&](const VaultItem& i) { return i.id == restored; }));
      EXPECT_EQ(objectCount(), objects);  // a new content file for the kept original's
    } else {
      v_->discardPhotoOriginal(optimised, "");
      EXPECT_EQ(objectCount(), objects - 1);
    }
    EXPECT_TRUE(v_->photoRecoveries().empty());
    if (!c.deleted) {
      EXPECT_EQ(v_->readImage(edited), edit);  // the edit stays as it is
    }
    EXPECT_THROW(v_->restorePhotoOriginal(optimised), Error);
    EXPECT_THROW(v_->discardPhotoOriginal(optimised, ""), Error);
  }
}

}  // namespace
}  // namespace nla::test
