/*
 * Drives a vault through its public handle and checks the result both through that handle and on
 * disk, in the objects, thumbs, previews and oplog folders. Tests start from create(), and those
 * about durability close the handle and unlock the same folder again, since only a second handle
 * shows what was really stored. The order matters: a vault has to be closed before it can be
 * unlocked, reset or created over, because its lock refuses a second handle. Derived data such as
 * thumbnails and named blobs may still be pending after a call returns, so tests that count files
 * first call pull() or close(), or wait for the background flusher. Helpers like importText,
 * readText, find and namesIn keep the tests to the calls they are about.
 */
#include <gmock/gmock.h>
#include <webp/encode.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "vault_fixture.h"

namespace nla::test {
namespace {

using ::testing::HasSubstr;

TEST_F(VaultTest, CreateImportCloseReopenReadsEverythingBack) {
  std::string folder, text, big;
  // 200,000 bytes fill three chunks of 65,536 and leave 3,392 bytes for a fourth, so the read also
  // covers a short last chunk.
  const auto bigBytes = patternBytes(200'000, 7);  // several 64 KiB chunks
  {
    auto v = create();
    folder = v->createFolder("", "Trips");
    // The four numbers come back below as originMs, latE6, lonE6 and originKind, each with a
    // different value so that a mix-up between them would show.
    text = v->importBytes(folder, "note.txt", bytesOf("hello"), 1700000000000, 48'856'600, 2'352'200, 4);
    big = v->importBytes("", "big.bin", bigBytes, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
    v->setCaption(text, "a caption");
    v->putNamedBlob("dedupe_hashes_v1", bytesOf("blob v1"));
    v->close();
    EXPECT_TRUE(v->isClosed());
  }
  // The layout the App and the sync engine expect.
  for (const char* entry : {"vault.pvlt", "objects", "thumbs", "previews", "oplog"})
    EXPECT_TRUE(std::filesystem::exists(path(entry))) << entry;
  EXPECT_FALSE(namesEnding(path("oplog"), ".pvf").empty());

  auto v = unlock();
  EXPECT_EQ(readText(*v, text), "hello");
  EXPECT_EQ(v->readImage(big), bigBytes);
  const auto item = find(*v, text);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "note.txt");
  EXPECT_EQ(item->size, 5u);
  EXPECT_EQ(item->originMs, 1700000000000u);
  EXPECT_EQ(item->latE6, 48'856'600);
  EXPECT_EQ(item->lonE6, 2'352'200);
  EXPECT_EQ(item->originKind, 4);
  EXPECT_EQ(item->caption, "a caption");
  // No caller passes this time in; the vault sets it during the import, so the test can only ask
  // that it is not zero.
  EXPECT_GT(item->addedMs, 0u);
  EXPECT_EQ(v->list(folder).size(), 1u);
  EXPECT_EQ(v->hashEntry(text), sha256Hex(bytesOf("hello")));
  // The path is absolute even if the vault was opened through a relative one.
  EXPECT_EQ(v->objectPath(text), std::filesystem::absolute(vaultDir()).string() + "/objects/" + text + ".pvf");
  EXPECT_TRUE(v->hasObject(text));
  EXPECT_EQ(v->getNamedBlob("dedupe_hashes_v1"), bytesOf("blob v1"));
  // A name that was never stored gives an absent value, not an error and not an empty blob.
  EXPECT_EQ(v->getNamedBlob("never_written"), std::nullopt);
}

// Ranges are half open, with end not included. An end past the file is cut to its size, and a
// range that is empty, inverted or starts at the end gives no bytes instead of throwing.
TEST_F(VaultTest, ReadRangeCutsAtTheEndAndDecryptsAcrossChunks) {
  auto v = create();
  const std::string small = importText(*v, "ten.txt", "0123456789");
  const auto data = patternBytes(3 * 65536 + 100, 3);
  const std::string large = v->importBytes("", "large.bin", data, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
  // The id is kept as a pointer so that the loop can tell by address which of the two files a case
  // reads.
  struct Case {
    const std::string* id;
    std::uint64_t begin, end;
    std::size_t expected;
  };
  // The range 65530..65546 takes 6 bytes from the first chunk and 10 from the second. The last
  // case starts one byte into the third chunk and ends one past the file, so it gets the other
  // 65,535 bytes of that chunk and the 100 of the fourth: 65,635, which is 65536 + 99.
  const Case cases[] = {
      {&small, 0, 4096, 10},
      {&small, 10, 4096, 0},
      {&small, 3, 5, 2},
      {&small, 5, 5, 0},
      {&small, 7, 2, 0},
      {&large, 65530, 65546, 16},
      {&large, 0, 1u << 30, data.size()},
      {&large, 2 * 65536 + 1, 3 * 65536 + 100 + 1, 65536 + 99},
  };
  for (const Case& c : cases) {
    const auto got = v->readRange(*c.id, c.begin, c.end);
    // The length has to be settled first: the comparison below reads as many bytes of the source
    // as were returned, and too long a result would take it past the end.
    ASSERT_EQ(got.size(), c.expected) << c.begin << ".." << c.end;
    if (c.id == &large && c.expected > 0) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(c.begin)));
    }
  }
  EXPECT_EQ(v->readRange(small, 0, 4096), bytesOf("0123456789"));
}

TEST_F(VaultTest, WrongPasswordAndEmptyPasswordFail) {
  // Closed at once, since an open handle would make the unlocks below fail on the lock instead of
  // on the password.
  create()->close();
  EXPECT_THROW(unlock("wrong"), WrongSecretError);
  EXPECT_THROW(unlock(""), WrongSecretError);
  EXPECT_NO_THROW(unlock()->close());
}

TEST_F(VaultTest, StaleTemporariesGoOnceTheVaultIsOpenAndFreshOnesStay) {
  create()->close();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* folder : {".", "objects", "thumbs", "previews", "oplog"}) {
    writeFile(path(folder) + "/stale.pvf.1234abcd.pvtmp", bytesOf("x"));
    // Writing a file sets its time to now, so the old time can only be set afterwards. The fresh
    // file keeps its own and must survive as possibly still in use.
    std::filesystem::last_write_time(path(folder) + "/stale.pvf.1234abcd.pvtmp", old);
    writeFile(path(folder) + "/fresh.pvf.1234abcd.pvtmp", bytesOf("x"));
  }
  // The data folders are cleared in the background; close waits for it.
  unlock()->close();
  for (const char* folder : {".", "objects", "thumbs", "previews", "oplog"}) {
    const auto names = namesIn(path(folder));
    // Counting exact names instead of checking the folder size keeps the vault's own files out of
    // the result.
    EXPECT_EQ(std::count(names.begin(), names.end(), "stale.pvf.1234abcd.pvtmp"), 0) << folder;
    EXPECT_EQ(std::count(names.begin(), names.end(), "fresh.pvf.1234abcd.pvtmp"), 1) << folder;
  }
}

// A data folder found without temporaries and unchanged since is not listed
// again; one that still held a temporary is, also when only that
// temporary's age changed meanwhile.
TEST_F(VaultTest, StaleTemporariesGoAfterAnOpenThatFoundTheirFolderClean) {
  create()->close();
  const std::string stale = path("objects") + "/stale.pvf.1234abcd.pvtmp";
  const std::string young = path("thumbs") + "/young.pvf.1234abcd.pvtmp";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  writeFile(young, bytesOf("x"));
  // Long enough for the folders' last changes to count as settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This open finds objects without temporaries but sees the young one in thumbs and leaves it, so
  // the two folders enter the next open in different states.
  unlock()->close();
  EXPECT_TRUE(std::filesystem::exists(young));
  // Creating a file changes the objects folder itself, which is what must make the next open list
  // it again.
  writeFile(stale, bytesOf("x"));
  std::filesystem::last_write_time(stale, old);
  // Setting a file's time does not touch the folder that holds it, so thumbs gives no sign of a
  // change. It is cleared only if the earlier open remembered that a temporary was left there.
  std::filesystem::last_write_time(young, old);  // the thumbs folder itself stays as it was
  unlock()->close();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(young));
}

TEST_F(VaultTest, CreationRefusesAnExistingVaultAndASecondHandle) {
  auto v = create();
  const std::string id = importText(*v, "keep.txt", "precious");
  // Same state folder: the lock refuses a second handle while the first is open.
  try {
    unlock();
    FAIL() << "second handle opened";
  } catch (const Error& e) {
    // The message is checked because the type alone would not tell the lock from other refusals:
    // creating over an existing vault throws Error as well.
    EXPECT_THAT(e.what(), HasSubstr("another process"));
  }
  v->close();
  // The lock is free by now, so this refusal comes from the vault found in the folder.
  EXPECT_THROW(create("other password"), Error);
  // Even with vault.pvlt gone (a sync tool replacing it), the log marks the folder as a vault.
  std::filesystem::rename(path("vault.pvlt"), root_ + "/moved.pvlt");
  EXPECT_THROW(create("other password"), Error);
  std::filesystem::rename(root_ + "/moved.pvlt", path("vault.pvlt"));
  auto again = unlock();
  // The refused creations must have left the stored content and the old password working.
  EXPECT_EQ(readText(*again, id), "precious");
}

// Follows one recovery code through its life: made, typed back in a loose form, used twice, then
// replaced. The vault is closed before each reset, because a reset opens the vault itself and
// returns the handle.
TEST_F(VaultTest, RecoveryResetAcceptsTypedFormsAndKeepsTheCode) {
  std::string code, id;
  {
    auto v = create();
    EXPECT_FALSE(v->hasRecovery());
    code = v->generateRecovery();
    // The alphabet has 32 symbols, A to Z and 2 to 7, so each character carries 5 bits and the
    // whole code 160.
    ASSERT_EQ(code.size(), 32u);
    EXPECT_TRUE(
        std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }));
    EXPECT_TRUE(v->hasRecovery());
    id = importText(*v, "a.txt", "alpha");
    v->close();
  }
  // Lower case, grouped by dashes, with spaces and a line break.
  std::string typed;
  // A separator goes before every fourth character except the first, seven in all. The one at
  // index 16 is a dash with spaces and a line break around it, so a code starting ABCDEFGH is
  // typed as abcd-efgh and so on.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) typed += i == 16 ? " -\n " : "-";
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  // The first code has the right length and alphabet and fails only as a secret; the second cannot
  // be read as a code at all. Callers get a different error for each.
  EXPECT_THROW(Vault::resetWithRecovery(vaultDir(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "new", 1, stateDir()),
               WrongSecretError);
  EXPECT_THROW(Vault::resetWithRecovery(vaultDir(), "not a code", "new", 1, stateDir()), InvalidArgumentError);
  {
    auto v = Vault::resetWithRecovery(vaultDir(), typed, "new password", 1, stateDir());
    EXPECT_EQ(readText(*v, id), "alpha");
    EXPECT_NO_THROW(v->verifyPassword("new password"));
    EXPECT_THROW(v->verifyPassword(kPassword), WrongSecretError);
    // The reset replaces the password but leaves the recovery in place, which is why the same code
    // can be used again further down.
    EXPECT_TRUE(v->hasRecovery());
    v->close();
  }
  EXPECT_THROW(unlock(), WrongSecretError);
  unlock("new password")->close();
  // The code keeps working until a new one is made.
  {
    auto v = Vault::resetWithRecovery(vaultDir(), code, "third", 1, stateDir());
    // Making a new code ends the old one, so the reset after this block must fail although the
    // same code worked a moment ago.
    const std::string fresh = v->generateRecovery();
    EXPECT_NE(fresh, code);
    v->close();
  }
  EXPECT_THROW(Vault::resetWithRecovery(vaultDir(), code, "fourth", 1, stateDir()), WrongSecretError);
}

TEST_F(VaultTest, ChangeAndVerifyPassword) {
  auto v = create();
  // A wrong current password must change nothing; the next call relies on that by still giving the
  // old one.
  EXPECT_THROW(v->changePassword("wrong", "new"), WrongSecretError);
  v->changePassword(kPassword, "new");
  EXPECT_NO_THROW(v->verifyPassword("new"));
  EXPECT_THROW(v->verifyPassword(kPassword), WrongSecretError);
  v->close();
  EXPECT_THROW(unlock(), WrongSecretError);
  unlock("new")->close();
}

TEST_F(VaultTest, FoldersMovesAndDeletes) {
  auto v = create();
  const std::string a = v->createFolder("", "New folder");
  // A second folder of the same name in the same place is not refused but gets a number, starting
  // at 2.
  EXPECT_EQ(find(*v, v->createFolder("", "New folder"))->name, "New folder 2");
  const std::string b = v->createFolder(a, "b");
  const std::string c = v->createFolder(b, "c");
  // The tree is now a, holding b, which holds both c and the file. The moves below depend on this
  // shape.
  const std::string file = importText(*v, "f.txt", "f", b);

  // Into itself or a descendant: refused, nothing changes.
  EXPECT_THROW(v->moveWithOrigin(a, a, std::nullopt), Error);
  EXPECT_THROW(v->moveWithOrigin(a, c, std::nullopt), Error);
  EXPECT_THROW(v->moveWithOrigin(file, file, std::nullopt), Error);  // not a folder
  EXPECT_THROW(v->moveWithOrigin(file, "00000000000000000000000000000000", std::nullopt), Error);
  // After the refused moves, a still holds just b.
  EXPECT_EQ(v->list(a).size(), 1u);

  // Already there: absent, nothing changes. A move returns the folder left.
  EXPECT_EQ(v->moveWithOrigin(file, b, std::nullopt), std::nullopt);
  EXPECT_EQ(v->moveWithOrigin(file, "", std::nullopt), b);
  // Replays check the expected origin.
  EXPECT_THROW(v->moveWithOrigin(file, c, std::string(b)), Error);
  EXPECT_EQ(v->moveWithOrigin(file, c, std::string("")), "");
  EXPECT_EQ(v->list(c).size(), 1u);

  // This call only ever removes an empty folder. A folder with content, a file and an id that is
  // already gone all give false and no exception.
  EXPECT_FALSE(v->removeEmptyFolder(b));  // holds c
  EXPECT_FALSE(v->removeEmptyFolder(file));
  const std::string empty = v->createFolder(a, "empty");
  EXPECT_TRUE(v->removeEmptyFolder(empty));
  EXPECT_FALSE(v->removeEmptyFolder(empty));

  // Deleting a folder takes everything below it and its content files.
  const std::string objectFile = path("objects/" + file + ".pvf");
  // Checked before the deletion, as otherwise a wrong path would make the later check for its
  // absence pass for nothing.
  ASSERT_TRUE(std::filesystem::exists(objectFile));
  v->deleteItem(a);
  // The file was moved into c, two folders below a, so the deletion has to reach the whole subtree
  // and not just the direct children.
  EXPECT_TRUE(v->getMany(std::vector<std::string>{a, b, c, file}).empty());
  EXPECT_FALSE(std::filesystem::exists(objectFile));
  EXPECT_NO_THROW(v->deleteItem(a));  // unknown: success
  // The empty id stands for the top level, which cannot be deleted, unlike an unknown id, which
  // counts as already done.
  EXPECT_THROW(v->deleteItem(""), InvalidArgumentError);
  EXPECT_THROW(v->readImage(file), Error);
  v->close();
  auto reopened = unlock();
  EXPECT_EQ(reopened->list("").size(), 1u);  // "New folder 2"
}

// New content gets a new id, so anyone holding the old one must switch to the returned id. Name,
// caption, folder, times, place, kind and hidden mark carry over, while size and hash follow the
// new bytes.
TEST_F(VaultTest, ReplaceBytesIssuesANewIdAndDropsTheOld) {
  auto v = create();
  const std::string folder = v->createFolder("", ".passwords");
  const std::string id = importText(*v, "Bank.pvsecret", "v1", folder);
  v->setCaption(id, "kept");
  const std::string next = v->replaceBytes(id, bytesOf("version two"));
  EXPECT_NE(next, id);
  EXPECT_THROW(v->readImage(id), Error);
  EXPECT_FALSE(std::filesystem::exists(path("objects/" + id + ".pvf")));
  EXPECT_EQ(readText(*v, next), "version two");
  const auto item = find(*v, next);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "Bank.pvsecret");
  EXPECT_EQ(item->caption, "kept");
  EXPECT_EQ(item->size, 11u);
  EXPECT_EQ(v->hashEntry(next), sha256Hex(bytesOf("version two")));
  // The new item takes the place of the old one in the folder, so the count stays at one.
  EXPECT_EQ(v->list(folder).size(), 1u);
  EXPECT_THROW(v->replaceBytes(folder, bytesOf("x")), Error);
  // The times, place, kind and marks stay with the item.
  const std::string photo = v->importBytes("", "p.jpg", bytesOf("a"), 1234567, 100, 200, 3);
  v->setHidden(std::vector<std::string>{photo}, true);
  const auto original = find(*v, photo);
  const auto edited = find(*v, v->replaceBytes(photo, bytesOf("bb")));
  ASSERT_TRUE(original && edited);
  EXPECT_EQ(edited->originMs, 1234567u);
  // Compared with the value read before the edit, since the vault chose it at import. An edit must
  // not make an item look newly added.
  EXPECT_EQ(edited->addedMs, original->addedMs);
  EXPECT_EQ(edited->originKind, 3);
  EXPECT_EQ(std::pair(edited->latE6, edited->lonE6), std::pair(100, 200));
  EXPECT_EQ(edited->hiddenMark, std::optional<bool>(true));
  EXPECT_EQ(edited->size, 2u);
}

TEST_F(VaultTest, ContentStreamKeepsReadingTheFileItOpened) {
  auto v = create();
  const auto content = patternBytes(3 * kPvfChunkSize + 100, 7);
  const std::string id = v->importBytes("", "clip.mov", content, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 1);
  Vault::ContentStream stream = v->openContentStream(id);
  EXPECT_EQ(stream.name, "clip.mov");
  EXPECT_EQ(stream.reader.plainSize(), content.size());
  // Replacing the item removes its file; the open reader still serves it.
  v->replaceBytes(id, bytesOf("new"));
  // The 20 bytes straddle a boundary, 10 from the end of the first chunk and 10 from the start of
  // the second, so the reader has to fetch and decrypt content after the item was replaced.
  const auto piece = stream.reader.readRange(kPvfChunkSize - 10, kPvfChunkSize + 10);
  EXPECT_EQ(piece,
            std::vector<std::uint8_t>(content.begin() + kPvfChunkSize - 10, content.begin() + kPvfChunkSize + 10));
  EXPECT_THROW(v->openContentStream(id), Error);  // the old id is gone
  EXPECT_THROW(v->openContentStream(v->createFolder("", "F")), Error);
  v->close();
  // The id is already unknown and would throw Error on an open vault too; only the message shows
  // that the closed state was noticed first.
  try {
    v->openContentStream(id);
    ADD_FAILURE() << "opened a stream on a closed vault";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "vault is closed");
  }
}

TEST_F(VaultTest, HiddenMarksRenameCaptionAndLocation) {
  auto v = create();
  const std::string folder = v->createFolder("", "private");
  const std::string inside = importText(*v, "in.jpg", "x", folder);
  const std::string outside = importText(*v, "out.jpg", "y");
  const std::uint64_t before = v->visibilityRevision();
  // The second id does not exist. It is passed over, and the folder in the same batch still gets
  // its mark.
  v->setHidden(std::vector<std::string>{folder, "0123456789abcdef0123456789abcdef"}, true);
  EXPECT_NE(v->visibilityRevision(), before);
  // Only the folder carries the mark, yet the item inside is hidden at level 0: visibility depends
  // on the folders above an item as well. Level 2 shows it again.
  EXPECT_TRUE(v->getManyVisible(std::vector<std::string>{inside}, 0).empty());
  EXPECT_EQ(v->getManyVisible(std::vector<std::string>{inside}, 2).size(), 1u);
  // The top level holds the marked folder and out.jpg, so one entry is left.
  EXPECT_EQ(v->listVisible("", 0).size(), 1u);
  EXPECT_THROW(v->listVisible("", 3), InvalidArgumentError);

  v->rename(outside, ".dotted.jpg");
  v->setGeo(outside, 1, 2);
  v->close();
  auto r = unlock();
  const auto item = find(*r, outside);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, ".dotted.jpg");
  EXPECT_EQ(item->latE6, 1);
  EXPECT_EQ(item->lonE6, 2);
  EXPECT_EQ(find(*r, folder)->hiddenMark, true);
  EXPECT_THROW(r->rename(outside, ""), InvalidArgumentError);
  // A caption names a single item, so here an unknown id is an error, unlike in the batch calls
  // for marks and locations.
  EXPECT_THROW(r->setCaption("0123456789abcdef0123456789abcdef", "x"), Error);
}

TEST_F(VaultTest, SetGeoManyCountsStoredItemsAndReportsOk) {
  std::string a, b;
  {
    auto v = create();
    a = importText(*v, "a.jpg", "a");
    b = importText(*v, "b.jpg", "b");
    // The unknown id sits in the middle to show that the batch goes on past it: updated counts 2
    // of the 3 entries, and ok stays true.
    const std::vector<GeoSet> batch{{a, 10, 20}, {"ffffffffffffffffffffffffffffffff", 1, 1}, {b, -30, -40}};
    const GeoSetResult r = v->setGeoMany(batch);
    EXPECT_EQ(r.updated, 2u);
    EXPECT_TRUE(r.ok);
    // The new value is readable at once on this handle, before anything is flushed.
    EXPECT_EQ(find(*v, a)->latE6, 10);
    v->close();  // derived data is flushed on close
  }
  auto v = unlock();
  EXPECT_EQ(find(*v, a)->latE6, 10);
  EXPECT_EQ(find(*v, b)->lonE6, -40);
  v->close();
  EXPECT_THROW(v->setGeoMany(std::vector<GeoSet>{{a, 1, 1}}), Error);
}

// Builds a WebP image from a callback that gets the pixel index, row by row, and its three RGB
// bytes. The encoding is lossless because the colour checks need exact values. If encoding fails,
// n is 0 and the result is empty.
std::vector<std::uint8_t> webpOf(int w, int h, const std::function<void(int, std::uint8_t*)>& pixel) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
  for (int i = 0; i < w * h; ++i) pixel(i, &rgb[static_cast<std::size_t>(i * 3)]);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
  std::vector<std::uint8_t> bytes(out, out + n);
  // The library allocated this buffer, so it has to be released with the library's own function,
  // after the bytes were copied out.
  WebPFree(out);
  return bytes;
}

TEST_F(VaultTest, ThumbnailsPreviewsAndColours) {
  auto v = create();
  const std::string red = importText(*v, "red.jpg", "r");
  const std::string black = importText(*v, "black.jpg", "k");
  const std::string dark = importText(*v, "dark.jpg", "d");
  const std::string none = importText(*v, "none.jpg", "n");
  const auto redWebp = webpOf(8, 8, [](int, std::uint8_t* p) { p[0] = 200, p[1] = 10, p[2] = 20; });
  v->setThumbnail(red, redWebp);
  // The pixels cycle through levels 0, 1 and 2, averaging 63/64, and the expected colour is still
  // 0: such faint noise counts as black.
  v->setThumbnail(black, webpOf(8, 8, [](int i, std::uint8_t* p) { p[0] = p[1] = p[2] = i % 3; }));
  // One faint pixel among 64 black ones: averages to black, yet is not black.
  v->setThumbnail(dark, webpOf(8, 8, [](int i, std::uint8_t* p) { p[0] = p[1] = p[2] = i == 0 ? 9 : 0; }));
  v->setPreview(red, bytesOf("preview bytes"));

  const std::vector<std::string> ids{red, black, dark, none, "ffffffffffffffffffffffffffffffff"};
  const auto colours = v->thumbColors(ids);
  // The answer has one slot per requested id, in the same order. An item without a thumbnail and
  // an unknown id both give an absent value, so positions stay aligned.
  ASSERT_EQ(colours.size(), 5u);
  // 200, 10 and 20 are C8, 0A and 14 in hexadecimal, packed with red highest.
  EXPECT_EQ(colours[0], 0xC80A14u);
  EXPECT_EQ(colours[1], 0u);
  EXPECT_EQ(colours[2], 0x010101u);
  EXPECT_EQ(colours[3], std::nullopt);
  EXPECT_EQ(colours[4], std::nullopt);

  const auto thumbs = v->readThumbnails(ids);
  ASSERT_EQ(thumbs.size(), 5u);
  EXPECT_EQ(thumbs[0], redWebp);
  EXPECT_TRUE(thumbs[1] && thumbs[2]);
  EXPECT_FALSE(thumbs[3] || thumbs[4]);
  EXPECT_EQ(v->readPreview(red), bytesOf("preview bytes"));
  EXPECT_EQ(v->readPreview(black), std::nullopt);

  // Replacing a thumbnail obsoletes the old file once its segment is sealed.
  const std::size_t before = namesIn(path("thumbs")).size();
  v->setThumbnail(red, webpOf(4, 4, [](int, std::uint8_t* p) { p[0] = 0, p[1] = 0, p[2] = 255; }));
  // The colour follows the new thumbnail at once, before the write is sealed, so no stale value is
  // served.
  EXPECT_EQ(v->thumbColors(std::vector<std::string>{red})[0], 0x0000FFu);
  v->pull();  // flushes the group commit
  EXPECT_EQ(namesIn(path("thumbs")).size(), before);
  v->close();
  auto r = unlock();
  EXPECT_EQ(r->thumbColors(std::vector<std::string>{red})[0], 0x0000FFu);
  EXPECT_EQ(r->readPreview(red), bytesOf("preview bytes"));
}

TEST_F(VaultTest, NamedBlobsReplaceAndDelete) {
  auto v = create();
  v->putNamedBlob("thumb_colors_v1", bytesOf("one"));
  v->putNamedBlob("thumb_colors_v1", bytesOf("two"));
  EXPECT_EQ(v->getNamedBlob("thumb_colors_v1"), bytesOf("two"));
  v->pull();  // seal: the first payload file is now obsolete and removed
  EXPECT_EQ(namesIn(path("objects")).size(), 1u);
  v->deleteNamedBlob("thumb_colors_v1");
  v->deleteNamedBlob("absent");
  EXPECT_EQ(v->getNamedBlob("thumb_colors_v1"), std::nullopt);
  v->close();
  // Closing seals the deletion too, and only then may the payload file go. No content was imported
  // here, so the folder ends up empty.
  EXPECT_TRUE(namesIn(path("objects")).empty());
  EXPECT_EQ(unlock()->getNamedBlob("thumb_colors_v1"), std::nullopt);
}

TEST_F(VaultTest, DerivedWritesAreGroupCommittedInTheBackground) {
  auto v = create();
  const std::string id = importText(*v, "x.jpg", "x");
  // Taken after the import has sealed its own segment, so that the counts below measure only the
  // later writes.
  const std::size_t segments = namesEnding(path("oplog"), ".pvf").size();
  for (int i = 0; i < 5; ++i) v->putNamedBlob("blob" + std::to_string(i), bytesOf("payload"));
  // Sealed by the background flusher without any further call.
  for (int i = 0; i < 1000 && namesEnding(path("oplog"), ".pvf").size() == segments; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Five blobs add one segment, not five, which shows that they were committed as a group.
  EXPECT_EQ(namesEnding(path("oplog"), ".pvf").size(), segments + 1);
  // A user write seals its own segment before it returns, taking pending derived data along.
  v->setThumbnail(id, bytesOf("not a webp"));
  v->setCaption(id, "c");
  EXPECT_EQ(namesEnding(path("oplog"), ".pvf").size(), segments + 2);
  EXPECT_EQ(v->thumbColors(std::vector<std::string>{id})[0], std::nullopt);  // undecodable: colour unknown
}

TEST_F(VaultTest, CatalogQueriesAndSearchDelegate) {
  auto v = create();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(v->importBytes("", "photo" + std::to_string(i) + ".jpg", bytesOf("p"), 1000 + i,
                                 catalog::kNoCoordinate, catalog::kNoCoordinate, 1));
  importText(*v, "doc.txt", "d");
  const auto open = v->openCatalogQuery({true, false, 0}, true, -300, true);
  // Six files are stored, but doc.txt does not match the query.
  EXPECT_EQ(open.total, 5u);
  const auto page = v->catalogQueryPage(open.queryId, 1, 2);
  ASSERT_EQ(page.size(), 2u);
  // The photos were imported with times 1000 to 1004 and come back in that order, so offset 1
  // gives the second one.
  EXPECT_EQ(page[0].id, ids[1]);
  EXPECT_EQ(v->catalogQueryIndex(open.queryId, ids[4]), 4u);
  EXPECT_EQ(v->catalogQueryIndex(open.queryId, "ffffffffffffffffffffffffffffffff"), std::nullopt);
  EXPECT_TRUE(v->catalogQueryPage(open.queryId, 5, 10).empty());
  EXPECT_EQ(v->catalogQueryPageIds(open.queryId, 1, 2), (std::vector<std::string>{ids[1], ids[2]}));
  // Asking for ten from offset 3 gives the two that are left, and an offset equal to the total
  // gives an empty page, not an error.
  EXPECT_EQ(v->catalogQueryPageIds(open.queryId, 3, 10), (std::vector<std::string>{ids[3], ids[4]}));
  EXPECT_TRUE(v->catalogQueryPageIds(open.queryId, 5, 10).empty());
  v->closeCatalogQuery(open.queryId);
  // Closing a query twice is harmless, but reading from it afterwards throws.
  v->closeCatalogQuery(open.queryId);
  EXPECT_THROW(v->catalogQueryPage(open.queryId, 0, 1), std::exception);
  EXPECT_THROW(v->catalogQueryPageIds(open.queryId, 0, 1), std::exception);
  const auto found = v->searchNames("", "photo3", true, 0);
  ASSERT_FALSE(found.matches.empty());
  EXPECT_EQ(found.matches.front().item.id, ids[3]);
  // A limit caps the answer.
  EXPECT_EQ(v->searchNames("", "photo", true, 0).matches.size(), 5u);
  EXPECT_EQ(v->searchNames("", "photo", true, 0, 2).matches.size(), 2u);
}

TEST_F(VaultTest, CallsAfterCloseFailCleanly) {
  auto v = create();
  const std::string id = importText(*v, "a.txt", "a");
  v->close();
  v->close();
  // Records a failure without leaving the test, so one call that wrongly succeeds does not hide
  // the results of the others.
  const auto expectClosed = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "call succeeded after close";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "vault is closed");
    }
  };
  expectClosed([&] { v->readImage(id); });
  expectClosed([&] { v->list(""); });
  expectClosed([&] { importText(*v, "b.txt", "b"); });
  expectClosed([&] { v->rename(id, "c"); });
  expectClosed([&] { v->pull(); });
  expectClosed([&] { v->verifyPassword(kPassword); });
  expectClosed([&] { v->setThumbnail(id, bytesOf("t")); });
  // Closing a query is exempt from the rule above, so cleanup code may run after the vault has
  // closed.
  EXPECT_NO_THROW(v->closeCatalogQuery(1));
  // The lock is released: the vault opens again at once.
  EXPECT_EQ(readText(*unlock(), id), "a");
}

TEST_F(VaultTest, ConcurrentReadsAndWritesOnOneHandle) {
  auto v = create();
  const std::string seed = importText(*v, "seed.txt", "seed");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. All else is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          const std::string id = importText(*v, "t" + std::to_string(t) + "-" + std::to_string(i), "x");
          v->setThumbnail(id, bytesOf("thumb"));
          if (readText(*v, seed) != "seed" || v->list("").empty()) ++failures;
          v->readThumbnails(std::vector<std::string>{id, seed});
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with ten imports each, plus the seed, make 41. A lost write would lower the
  // count, here or after reopening.
  EXPECT_EQ(v->list("").size(), 41u);
  v->close();
  EXPECT_EQ(unlock()->list("").size(), 41u);
}

}  // namespace
}  // namespace nla::test
