// The bulk jobs: importing files and live photos, copying trees, exporting
// plain files, rebuilding under a new key (also through full disks and
// crashes) and the integrity check.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "storage/errors.h"
#include "vault/job_steps.h"
#include "vault_fixture.h"

namespace nla::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the vault's bulk jobs on real files in a scratch directory and interrupts them at chosen
// points. A test prepares inputs or a populated vault, arms a HookGuard with a step, an index and
// an action, and starts the job; faultHook then throws, ends the process or calls back into the
// test when the job reaches that point. Afterwards the test compares the job's result, the vault's
// contents and the file names in its data folders with what should remain. The hook's settings are
// globals, so one fault can be armed at a time, and gCallback must be set before action 3 can
// fire.
constexpr std::int32_t kNone = catalog::kNoCoordinate;

// Records progress; answers false (the listener has gone) after `listenFor` events.
struct Listener : Vault::JobListener {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  std::size_t listenFor = SIZE_MAX;
  bool progress(std::uint64_t done, std::uint64_t total) override {
    events.emplace_back(done, total);
    // The current event is already counted here: with listenFor 3, the first two calls answer true
    // and the third answers false. The count is not reset, so a listener that has stopped keeps
    // answering false in a later job.
    return events.size() < listenFor;
  }
};

// The fault-injection hook: acts once at (step, index).
std::atomic<testing::JobStep> gStep{testing::JobStep::RebuildFile};
std::atomic<std::uint64_t> gIndex{0};
std::atomic<int> gAction{0};  // 0 none, 1 throw "disk full", 2 crash, 3 call gCallback
// This is a plain function pointer, so a callback cannot capture anything. What it needs has to
// sit in static or global variables, as `paths` and gRebuildTarget do.
void (*gCallback)(std::uint64_t index) = nullptr;

void faultHook(testing::JobStep step, std::uint64_t index) {
  if (step != gStep.load() || index != gIndex.load()) return;
  // Taking the action and clearing it in one atomic step makes it fire once, even if the same step
  // and index come round again. It also keeps a callback that itself runs a vault job from being
  // called recursively, and leaves gAction at 0 as proof that the point was reached.
  switch (gAction.exchange(0)) {
    case 1:
      throw IoError("cannot write file", ENOSPC);
    case 2:
      ::_exit(42);
    case 3:
      gCallback(index);
      break;
    default:
      break;
  }
}

struct HookGuard {
  HookGuard(testing::JobStep step, std::uint64_t index, int action) {
    gStep = step;
    gIndex = index;
    gAction = action;
    // The hook goes in last, so a job cannot call it before the step, index and action are all
    // set.
    testing::setJobStepHook(&faultHook);
  }
  // Only the hook is removed. An action that was never reached stays in gAction until the next
  // guard overwrites it.
  ~HookGuard() { testing::setJobStepHook(nullptr); }
};

class JobsTest : public VaultTest {
 protected:
  std::string inputDir() const {
    const std::string dir = root_ + "/in";
    fs::create_directories(dir);
    return dir;
  }
  std::string input(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string p = inputDir() + "/" + name;
    writeFile(p, bytes);
    return p;
  }
  // Entries of a vault data folder, temporaries included.
  std::set<std::string> files(const std::string& folder) const {
    // A set lets tests compare whole folders with == and look names up, whatever order the files
    // were made in.
    const auto names = namesIn(path(folder));
    return {names.begin(), names.end()};
  }
};

// ---------------------------------------------------------------------------
// Import

// One input vanishes or changes while the job runs; only its entry fails.
TEST_F(JobsTest, ImportFailsOnlyTheInputThatVanishesOrChanges) {
  struct Case {
    const char* what;
    testing::JobStep step;
    void (*act)(std::uint64_t);
  };
  // Static, because the callbacks below are captureless lambdas and find the file to spoil through
  // this list and the index they receive.
  static std::vector<std::string> paths;
  const Case cases[] = {
      {"removed before it is read", testing::JobStep::ImportOpen, [](std::uint64_t i) { fs::remove(paths[i]); }},
      {"cut short while it is read", testing::JobStep::ImportRead,
       [](std::uint64_t i) { fs::resize_file(paths[i], 1'500'000); }},
  };
  auto v = create();
  const auto big = patternBytes(3'000'000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are written anew in each round, which restores big.bin after the previous case
    // removed it. Inputs 0 and 2 are good, 1 is spoilt by the hook, 3 never existed and 4 is a
    // directory.
    paths = {input("a.txt", bytesOf("alpha")), input("big.bin", big), input("c.jpg", patternBytes(70'000, 3)),
             inputDir() + "/never-there.txt", inputDir()};
    // Counted per round because the vault is shared by both cases. The second round imports the
    // same two good contents again and still has to add two files, so equal content is not merged.
    const auto before = files("objects");
    std::vector<Vault::ImportPath> items;
    for (const auto& p : paths) items.push_back({p, 1234, 50'000'000, 8'000'000, 2});
    Listener listener;
    gCallback = c.act;
    Vault::ImportResult r;
    {
      // Index 1 is big.bin, and action 3 passes that index to the callback of this case. The inner
      // scope removes the hook before the results are checked.
      HookGuard hook(c.step, 1, 3);
      r = v->importMany("", items, listener);
    }
    // The result has one entry per input in input order, with an empty entry for a failure, so
    // positions can be matched with `paths`.
    ASSERT_EQ(r.ids.size(), 5u);
    EXPECT_TRUE(r.ids[0] && r.ids[2]);
    EXPECT_FALSE(r.ids[1] || r.ids[3] || r.ids[4]);
    EXPECT_EQ(readText(*v, *r.ids[0]), "alpha");
    EXPECT_EQ(v->readImage(*r.ids[2]), patternBytes(70'000, 3));
    const auto item = find(*v, *r.ids[2]);
    EXPECT_EQ(item->name, "c.jpg");
    EXPECT_EQ(item->originMs, 1234u);
    EXPECT_EQ(item->latE6, 50'000'000);
    EXPECT_EQ(item->originKind, 2);
    // Progress still has to come out even when inputs fail or shrink: done ends equal to total,
    // and the last total reported to the listener is the one in the result.
    EXPECT_EQ(r.done, r.total);
    ASSERT_FALSE(listener.events.empty());
    EXPECT_EQ(listener.events.back().second, r.total);
    // Exactly the two new contents were added: nothing of the failed input stays.
    const auto after = files("objects");
    EXPECT_EQ(after.size(), before.size() + 2);
    for (const auto& n : after) EXPECT_FALSE(n.ends_with(".pvtmp")) << n;
  }
  // The imports were committed: they survive a reopen.
  v->close();
  // Two cases with two good inputs each make four items.
  EXPECT_EQ(unlock()->list("").size(), 4u);
}

// Many small inputs fill group after group while earlier groups are being
// committed: every one is stored once, under its name, and nothing is left
// under a temporary name.
TEST_F(JobsTest, ImportOfManySmallFilesStoresEveryOneThroughItsGroups) {
  auto v = create();
  constexpr int kInputs = 300;
  std::vector<Vault::ImportPath> items;
  // Size and seed both depend on i, from 100 bytes for the first input to 11163 for the last, so
  // content stored under another input's id would be noticed below.
  for (int i = 0; i < kInputs; ++i)
    items.push_back({input("s" + std::to_string(i), patternBytes(100 + i * 37, i)), 0, kNone, kNone, 1});
  Listener listener;
  const auto r = v->importMany("", items, listener);
  ASSERT_EQ(r.ids.size(), items.size());
  // This has to be an ASSERT, since the loop after the reopen dereferences every id.
  for (const auto& id : r.ids) ASSERT_TRUE(id);
  v->close();
  auto again = unlock();
  for (int i = 0; i < kInputs; ++i) {
    EXPECT_EQ(again->readImage(*r.ids[i]), patternBytes(100 + i * 37, i));
    EXPECT_EQ(find(*again, *r.ids[i])->name, "s" + std::to_string(i));
  }
  EXPECT_EQ(files("objects").size(), items.size());
  for (const auto& n : files("objects")) EXPECT_FALSE(n.ends_with(".pvtmp")) << n;
}

TEST_F(JobsTest, ImportStopsWhenNobodyListensAndKeepsWhatItStored) {
  auto v = create();
  std::vector<Vault::ImportPath> items;
  // More inputs than the import reads at once.
  for (int i = 0; i < 12; ++i)
    items.push_back({input("f" + std::to_string(i), patternBytes(400'000, i)), 0, kNone, kNone, 1});
  Listener listener;
  // The third progress report is answered with false, which has to stop the job before it has
  // taken all twelve inputs.
  listener.listenFor = 3;
  const auto r = v->importMany("", items, listener);
  // A stopped import returns a shorter list, not one padded with empty entries. The loop below
  // shows that it is a prefix: entry i is filled and holds the content made with seed i.
  EXPECT_LT(r.ids.size(), items.size());
  for (std::size_t i = 0; i < r.ids.size(); ++i) {
    ASSERT_TRUE(r.ids[i]);
    EXPECT_EQ(v->readImage(*r.ids[i]), patternBytes(400'000, static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(v->list("").size(), r.ids.size());
  // One object file per returned id means that inputs under way at the stop left neither an
  // unlisted object nor a temporary file.
  EXPECT_EQ(files("objects").size(), r.ids.size());
  // The listener is already used up and would answer false, yet an unknown parent folder must be
  // reported as an error and not pass for a quiet stop.
  EXPECT_THROW(v->importMany("0123456789abcdef0123456789abcdef", items, listener), Error);  // no such folder
}

TEST_F(JobsTest, LivePhotosAreStoredAsLinkedPairs) {
  auto v = create();
  const std::string folder = v->createFolder("", "Trip");
  const auto still = patternBytes(90'000, 1), motion = patternBytes(200'000, 2);
  // The second pair has an empty name for its still part. It is refused as a whole, so its motion
  // part must not be stored either, which the count of two object files confirms further down.
  std::vector<Vault::LiveImport> items = {
      {"IMG_1.HEIC", still, "IMG_1.MOV", motion, 777, 1, 2, 3},
      {"", still, "IMG_2.MOV", motion, 0, kNone, kNone, 3},  // fails alone
  };
  Listener listener;
  const auto r = v->importLiveMany(folder, items, listener);
  ASSERT_THAT(r.ids, ElementsAre(::testing::Ne(std::nullopt), std::nullopt));
  const auto listed = v->list(folder);
  ASSERT_EQ(listed.size(), 1u);  // the motion part is not listed
  EXPECT_EQ(listed[0].id, *r.ids[0]);
  // The motion part can be reached only through the still's partner id, so this must be set before
  // it is dereferenced.
  ASSERT_TRUE(listed[0].livePartnerId);
  const std::string motionId = *listed[0].livePartnerId;
  EXPECT_EQ(v->readImage(motionId), motion);
  EXPECT_EQ(v->readImage(*r.ids[0]), still);
  EXPECT_EQ(find(*v, motionId)->name, "IMG_1.MOV");
  EXPECT_EQ(find(*v, motionId)->originMs, 777u);
  EXPECT_EQ(files("objects").size(), 2u);
  // The pair goes as one.
  v->deleteItem(*r.ids[0]);
  // Only the still was deleted, and its partner has to go with it; otherwise an item would remain
  // that no listing shows.
  EXPECT_FALSE(find(*v, motionId));
}

// ---------------------------------------------------------------------------
// Copy

TEST_F(JobsTest, CopyDuplicatesTreesUnderFreeNames) {
  auto v = create();
  // The tree to copy is A with x.txt, the live photo l.jpg and the hidden folder B, which holds
  // y.bin. A second x.txt at the top level lets the test see names collide in the copy's target.
  const std::string a = v->createFolder("", "A");
  const std::string b = v->createFolder(a, "B");
  const std::string x = importText(*v, "x.txt", "ex", a);
  const std::string y = v->importBytes(b, "y.bin", patternBytes(150'000, 4), 5, 1, 2, 3);
  v->setThumbnail(y, bytesOf("thumb of y"));
  v->setCaption(y, "caption");
  v->setHidden(std::vector<std::string>{b}, true);
  Listener live;
  const std::string still =
      *v->importLiveMany(
            a,
            std::vector<Vault::LiveImport>{{"l.jpg", bytesOf("still"), "l.mov", bytesOf("motion"), 0, kNone, kNone, 1}},
            live)
           .ids[0];
  const std::string top = importText(*v, "x.txt", "top level");

  Listener listener;
  // Repeated ids ask for separate copies, and the unknown id must fail without stopping the ones
  // after it. Five requests therefore give four created ids and one failure.
  const std::vector<std::string> request = {a, top, top, "0123456789abcdef0123456789abcdef", a};
  const auto r = v->copyMany(request, "", "copy", listener);
  EXPECT_EQ(r.failed, 1u);
  ASSERT_EQ(r.createdIds.size(), 4u);
  EXPECT_EQ(std::set<std::string>(r.createdIds.begin(), r.createdIds.end()).size(), 4u);
  std::vector<std::string> names;
  for (const auto& id : r.createdIds) names.push_back(find(*v, id)->name);
  // The suffix goes before the extension, and a number follows when that name is taken: x.txt
  // becomes "x copy.txt", then "x copy 2.txt". The order is that of the requests with the failed
  // one left out.
  EXPECT_THAT(names, ElementsAre("A copy", "x copy.txt", "x copy 2.txt", "A copy 2"));
  EXPECT_EQ(readText(*v, r.createdIds[1]), "top level");

  // The copied tree holds new items with the same content and registers.
  const std::string copyA = r.createdIds[0];
  std::map<std::string, VaultItem> byName;
  for (const auto& item : v->list(copyA)) byName[item.name] = item;
  // The three entries are x.txt, B and l.jpg. The copied motion part is not listed, just as in the
  // original.
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_NE(byName["x.txt"].id, x);
  EXPECT_EQ(readText(*v, byName["x.txt"].id), "ex");
  const auto copyB = byName["B"];
  EXPECT_EQ(copyB.hiddenMark, true);
  const auto inB = v->list(copyB.id);
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_NE(inB[0].id, y);
  EXPECT_EQ(v->readImage(inB[0].id), patternBytes(150'000, 4));
  EXPECT_EQ(inB[0].caption, "caption");
  EXPECT_EQ(v->readThumbnail(inB[0].id), bytesOf("thumb of y"));
  EXPECT_EQ(v->hashEntry(inB[0].id), v->hashEntry(y));
  const auto stillCopy = byName["l.jpg"];
  ASSERT_TRUE(stillCopy.livePartnerId);
  // The copied still must point to a copied motion part. If it kept the old partner id, deleting
  // one pair would break the other.
  EXPECT_NE(*stillCopy.livePartnerId, *find(*v, still)->livePartnerId);
  EXPECT_EQ(readText(*v, *stillCopy.livePartnerId), "motion");

  // A folder copied into itself holds what it held before.
  Listener again;
  const auto inside = v->copyMany(std::vector<std::string>{b}, b, "copy", again);
  ASSERT_EQ(inside.createdIds.size(), 1u);
  // The copy holds y.bin alone and not itself, so the set of items to copy must not grow as new
  // ones appear in the same folder. B then lists two entries, y.bin and the copy.
  EXPECT_EQ(v->list(inside.createdIds[0]).size(), 1u);
  EXPECT_EQ(v->list(b).size(), 2u);
}

// ---------------------------------------------------------------------------
// Export

TEST_F(JobsTest, ExportWritesPrivateFilesAndNeverAPartialOne) {
  std::string small, big;
  const auto bigBytes = patternBytes(5 * 65536 + 7, 6);
  {
    auto v = create();
    small = importText(*v, "s.txt", "small");
    big = v->importBytes("", "b.bin", bigBytes, 0, kNone, kNone, 6);
    v->close();
  }
  const std::string out = root_ + "/out";
  fs::create_directories(out);
  // These two files and the link are obstacles at the target paths. The test later checks that
  // their content is untouched, so a failed export must not truncate or remove what it did not
  // create.
  writeFile(out + "/taken", bytesOf("keep me"));
  writeFile(root_ + "/secret", bytesOf("not yours"));
  fs::create_symlink(root_ + "/secret", out + "/link");

  auto v = unlock();
  const std::vector<Vault::ExportSpec> specs = {
      {small, out + "/s.txt"},
      {big, out + "/b.bin"},
      {small, out + "/taken"},  // an existing file is not replaced
      {small, out + "/link"},   // nor written through a link
      {"0123456789abcdef0123456789abcdef", out + "/missing"},
      {small, out + "/no-folder/s.txt"},
  };
  Listener listener;
  const auto r = v->exportMany(specs, listener);
  // The four failures are the existing file, the link, the unknown id and the folder that does not
  // exist. The two sound exports around them still have to succeed.
  EXPECT_EQ(r.failed, 4u);
  // The sum is 5 bytes for "small" plus 5 * 65536 + 7 = 327687, which is 327692. The final total
  // equals it, so failed specs do not count towards either number.
  EXPECT_EQ(r.bytesWritten, 5 + bigBytes.size());
  EXPECT_EQ(r.total, r.bytesWritten);
  EXPECT_EQ(readFile(out + "/s.txt"), bytesOf("small"));
  EXPECT_EQ(readFile(out + "/b.bin"), bigBytes);
  // The mask keeps all permission bits, so any group or other access to the decrypted file would
  // fail the comparison.
  EXPECT_EQ((fs::status(out + "/b.bin").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(out + "/taken"), bytesOf("keep me"));
  EXPECT_EQ(readFile(root_ + "/secret"), bytesOf("not yours"));
  EXPECT_TRUE(fs::is_symlink(out + "/link"));
  EXPECT_FALSE(fs::exists(out + "/missing"));
  v->close();

  // Damage in a middle chunk shows only while the content is written: the
  // file begun for it is removed again.
  flipByte(path("objects/" + fs::path(unlock()->objectPath(big)).filename().string()), 72 + 2 * (65536 + 16) + 10);
  // The flipped byte lies in the third of six chunks, so the export can write two sound chunks
  // before it meets the damage.
  v = unlock();
  Listener second;
  const auto damaged = v->exportMany(std::vector<Vault::ExportSpec>{{big, out + "/again.bin"}}, second);
  EXPECT_EQ(damaged.failed, 1u);
  // Bytes count only for a finished file: the sound chunks written before the damage are not
  // reported.
  EXPECT_EQ(damaged.bytesWritten, 0u);
  EXPECT_FALSE(fs::exists(out + "/again.bin"));
}

// ---------------------------------------------------------------------------
// Rebuild

// What a test vault holds, to compare after a rebuild.
struct Contents {
  std::map<std::string, std::vector<std::uint8_t>> items;  // id → content
  std::string a;                                           // has a thumbnail and a preview
  std::string folder;
  std::vector<std::uint8_t> blob;
};

Contents populate(Vault& v) {
  Contents c;
  c.folder = v.createFolder("", "Folder");
  const auto add = [&](std::string_view parent, std::string_view name, std::vector<std::uint8_t> bytes) {
    // The import comes first and the bytes are moved into the map afterwards, because the import
    // still reads them.
    const std::string id = v.importBytes(parent, name, bytes, 0, kNone, kNone, 6);
    c.items[id] = std::move(bytes);
    return id;
  };
  c.a = add("", "a.txt", bytesOf("alpha"));
  // The contents cover a short text, a file of three full chunks plus 100 bytes, and an empty one.
  // With the blob they make four object files, and the thumbnail and preview bring the data files
  // to six.
  add(c.folder, "b.bin", patternBytes(3 * 65536 + 100, 7));
  add(c.folder, "empty", {});
  v.setThumbnail(c.a, bytesOf("thumb a"));
  v.setPreview(c.a, bytesOf("preview a"));
  c.blob = patternBytes(10'000, 8);
  v.putNamedBlob("index", c.blob);
  v.pull();  // writes the grouped thumbnail, preview and blob
  return c;
}

void expectContents(Vault& v, const Contents& c) {
  for (const auto& [id, bytes] : c.items) EXPECT_EQ(v.readImage(id), bytes) << id;
  EXPECT_EQ(v.readThumbnail(c.a), bytesOf("thumb a"));
  EXPECT_EQ(v.readPreview(c.a), bytesOf("preview a"));
  EXPECT_EQ(v.getNamedBlob("index"), c.blob);
  // The folder holds b.bin and the empty file. Items at the top level are not counted, so tests
  // can add some and still use this check.
  EXPECT_EQ(v.list(c.folder).size(), 2u);
}

constexpr std::string_view kNewPassword = "battery staple";

TEST_F(JobsTest, RebuildMovesEverythingToANewKey) {
  Contents c;
  std::string code;
  std::set<std::string> oldObjects;
  {
    auto v = create();
    c = populate(*v);
    code = v->generateRecovery();
    oldObjects = files("objects");
    // A wrong current password must be refused before anything changes: the rebuild that follows
    // uses the right one on the same open vault and has to find everything there.
    EXPECT_THROW(
        {
          Listener l;
          v->rebuild("not the password", kNewPassword, l);
        },
        WrongSecretError);
    Listener listener;
    const auto r = v->rebuild(kPassword, kNewPassword, listener);
    EXPECT_EQ(r.reencrypted, 6u);  // three contents (one empty), thumbnail, preview, blob
    EXPECT_EQ(r.done, r.total);
    // The recovery made above belongs to the old key, so the rebuild drops it, and the old code
    // must fail further down.
    EXPECT_FALSE(v->hasRecovery());
    // The open vault goes on under the new key.
    expectContents(*v, c);
    const std::string d = importText(*v, "d.txt", "delta");
    // Recording the new item here makes the final check, after unlocking with the new password,
    // cover a write made after the rebuild too.
    c.items[d] = bytesOf("delta");
    v->close();
  }
  // No file of the old key is left; every data file is new.
  const auto now = files("objects");
  for (const auto& n : oldObjects) EXPECT_FALSE(now.count(n)) << n;
  EXPECT_EQ(now.size(), 5u);  // four contents and the blob

  EXPECT_THROW(unlock(), WrongSecretError);
  EXPECT_THROW(Vault::resetWithRecovery(vaultDir(), code, "x", 1, stateDir()), WrongSecretError);
  auto v = unlock(kNewPassword);
  expectContents(*v, c);
}

// A job stopped before the commit point, by a full disk or by the listener,
// leaves the vault as it was: same files, old password.
TEST_F(JobsTest, RebuildThatFailsBeforeItsCommitChangesNothing) {
  struct Case {
    const char* what;
    testing::JobStep step;
    std::uint64_t index;
    std::size_t listenFor;
  };
  // Index 99 is never reached by a vault with six data files, so in the last case the hook stays
  // idle and the listener's third answer is what stops the job. The other cases keep listening and
  // fail through the injected error.
  const Case cases[] = {
      {"disk full at the first file", testing::JobStep::RebuildFile, 0, SIZE_MAX},
      {"disk full in the middle", testing::JobStep::RebuildFile, 4, SIZE_MAX},
      {"disk full at the snapshot", testing::JobStep::RebuildSnapshot, 0, SIZE_MAX},
      {"disk full at vault.pvlt", testing::JobStep::RebuildCommit, 0, SIZE_MAX},
      {"listener gone", testing::JobStep::RebuildFile, 99, 3},
  };
  Contents c;
  {
    auto v = create();
    c = populate(*v);
    v->close();
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Names of all data files and the bytes of vault.pvlt are recorded while the vault is closed.
    // The same vault serves all cases, so the contents check also shows damage that an earlier
    // failure left behind.
    const auto before = std::make_tuple(files("objects"), files("thumbs"), files("previews"), files("oplog"),
                                        readFile(path("vault.pvlt")));
    auto v = unlock();
    {
      HookGuard hook(k.step, k.index, 1);
      Listener listener;
      listener.listenFor = k.listenFor;
      // Both ways of stopping must surface as an Error; a quiet return would let a caller believe
      // that the key had changed.
      EXPECT_THROW(v->rebuild(kPassword, kNewPassword, listener), Error);
    }
    expectContents(*v, c);  // still usable in this process
    v->close();
    EXPECT_EQ(std::make_tuple(files("objects"), files("thumbs"), files("previews"), files("oplog"),
                              readFile(path("vault.pvlt"))),
              before);
    EXPECT_THROW(unlock(kNewPassword), WrongSecretError);
    expectContents(*unlock(), c);
  }
}

// A crash at any point: the next open finds either the old vault or the new
// one, whole, and clears what the interrupted job left.
TEST_F(JobsTest, RebuildSurvivesACrashAtEveryStage) {
  struct Case {
    testing::JobStep step;
    std::uint64_t index;
    bool committed;
  };
  // RebuildCommit is the last point where the old password must still work, and RebuildCommitted
  // the first where only the new one does.
  const Case cases[] = {
      {testing::JobStep::RebuildFile, 0, false},     {testing::JobStep::RebuildFile, 5, false},
      {testing::JobStep::RebuildSnapshot, 0, false}, {testing::JobStep::RebuildCommit, 0, false},
      {testing::JobStep::RebuildCommitted, 0, true}, {testing::JobStep::RebuildCleanup, 0, true},
  };
  for (const Case& k : cases) {
    // Step and index are packed into one number for the failure message: step 2 at index 5 would
    // show as 205.
    SCOPED_TRACE(static_cast<int>(k.step) * 100 + static_cast<int>(k.index));
    fs::remove_all(root_);
    fs::create_directories(root_);
    Contents c;
    {
      auto v = create();
      c = populate(*v);
      v->close();
    }
    const auto objectsBefore = files("objects");
    // The parent closed its vault before the fork, so the child is the only one using the files.
    // It opens the vault itself and dies without running destructors or close().
    const pid_t pid = ::fork();
    if (pid == 0) {
      HookGuard hook(k.step, k.index, 2);
      // An exception must not escape, or the child would go on running the parent's tests. It ends
      // with exit code 0 instead, which the parent's check for 42 reports as a crash point not
      // reached.
      try {
        Listener listener;
        unlock()->rebuild(kPassword, kNewPassword, listener);
      } catch (...) {}
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the crash point was not reached";

    const std::string_view good = k.committed ? kNewPassword : kPassword;
    const std::string_view bad = k.committed ? kPassword : kNewPassword;
    EXPECT_THROW(unlock(bad), WrongSecretError);
    auto v = unlock(good);
    expectContents(*v, c);
    // The leftovers are gone: only the files of the key in use remain.
    const auto objects = files("objects");
    EXPECT_EQ(objects.size(), objectsBefore.size());
    // The count is the same either way, but the names tell the keys apart: before the commit the
    // old files must be back to exactly the same set, after it the set must differ.
    EXPECT_EQ(objects == objectsBefore, !k.committed);
    for (const char* folder : {"thumbs", "previews"}) EXPECT_EQ(files(folder).size(), 1u) << folder;
    v->close();
  }
}

// A single-item write whose files were made under the old key while a
// rebuild committed the new one: the write lands under the new key, readable
// now and after unlocking with the new password, and no old-key file is left.
Vault* gRebuildTarget = nullptr;
// Runs inside the write that reached the hook, on the same open vault. The target has to be a
// global because the hook passes nothing but an index, and the pointer does not own the vault.
void rebuildNow(std::uint64_t) {
  Listener listener;
  gRebuildTarget->rebuild(kPassword, kNewPassword, listener);
}

TEST_F(JobsTest, AWriteThatRacesARebuildLandsUnderTheNewKey) {
  using Check = std::function<void(Vault&)>;
  // A case's `write` runs with the hook armed and hands back a check to be run later. The check
  // takes the vault as an argument because it is used twice, on the open vault and on the one
  // reopened with the new password.
  struct Case {
    const char* what;
    std::function<void(Vault&, const Contents&)> before;  // outside the race
    std::function<Check(Vault&, const Contents&)> write;  // returns the check of its result
  };
  const std::vector<std::uint8_t> fresh = patternBytes(70'000, 21);
  const auto content = [&](std::string id) -> Check {
    // The id and the expected bytes are captured by value, so the check does not depend on locals
    // of the write that produced it.
    return [id, fresh](Vault& v) { EXPECT_EQ(v.readImage(id), fresh); };
  };
  const Case cases[] = {
      {"import", nullptr,
       [&](Vault& v, const Contents&) { return content(v.importBytes("", "new.bin", fresh, 0, kNone, kNone, 6)); }},
      {"replace", nullptr, [&](Vault& v, const Contents& c) { return content(v.replaceBytes(c.a, fresh)); }},
      {"thumbnail", nullptr,
       [&](Vault& v, const Contents& c) -> Check {
         v.setThumbnail(c.a, fresh);
         return [a = c.a, fresh](Vault& w) { EXPECT_EQ(w.readThumbnail(a), fresh); };
       }},
      {"preview", nullptr,
       [&](Vault& v, const Contents& c) -> Check {
         v.setPreview(c.a, fresh);
         return [a = c.a, fresh](Vault& w) { EXPECT_EQ(w.readPreview(a), fresh); };
       }},
      {"named blob", nullptr,
       [&](Vault& v, const Contents&) -> Check {
         v.putNamedBlob("index", fresh);
         return [fresh](Vault& w) { EXPECT_EQ(w.getNamedBlob("index"), fresh); };
       }},
      {"optimise", nullptr,
       [&](Vault& v, const Contents& c) -> Check {
         // The hash passed in is that of the item's present content, "alpha", as populate() stored
         // it. The call returns the id to read afterwards, so the check uses that one and not c.a.
         const std::string id = v.optimizePhotoRecoverable(c.a, sha256Hex(bytesOf("alpha")), fresh);
         return [id, fresh](Vault& w) {
           EXPECT_EQ(w.readImage(id), fresh);
           ASSERT_EQ(w.photoRecoveries().size(), 1u);
           EXPECT_TRUE(w.photoRecoveries()[0].intact);  // the kept original: by the integrity check below
         };
       }},
      {"restore",
       [&](Vault& v, const Contents& c) { v.optimizePhotoRecoverable(c.a, sha256Hex(bytesOf("alpha")), fresh); },
       [&](Vault& v, const Contents&) -> Check {
         const std::string id = v.restorePhotoOriginal(v.photoRecoveries().at(0).recoveryId);
         return [id](Vault& w) {
           EXPECT_EQ(w.readImage(id), bytesOf("alpha"));
           EXPECT_TRUE(w.photoRecoveries().empty());
         };
       }},
  };
  // The try wraps the body of each round, so an unexpected exception is recorded against its case
  // and the remaining cases still run.
  for (const Case& k : cases) try {
      SCOPED_TRACE(k.what);
      fs::remove_all(root_);
      fs::create_directories(root_);
      auto v = create();
      const Contents c = populate(*v);
      // The preparation comes before the hook is armed. Its own write would otherwise reach the
      // commit step first and use up the single rebuild.
      if (k.before) k.before(*v, c);
      Check check;
      {
        gRebuildTarget = v.get();
        gCallback = &rebuildNow;
        HookGuard hook(testing::JobStep::WriteCommit, 0, 3);
        check = k.write(*v, c);
        // The hook clears the action when it fires. Without this check, a write that never passed
        // the commit step would succeed with no race having taken place.
        EXPECT_EQ(gAction.load(), 0) << "the rebuild did not run during the write";
      }
      v->pull();  // writes grouped changes
      check(*v);
      const std::size_t objects = files("objects").size();
      v->close();
      // That the old password fails proves that the rebuild was committed and not merely started.
      EXPECT_THROW(unlock(), WrongSecretError);
      v = unlock(kNewPassword);
      check(*v);
      // Every object file belongs to the new key: the integrity check finds nothing amiss.
      Listener listener;
      EXPECT_TRUE(v->checkIntegrity(listener).issues.empty());
      // Reopening may clear leftovers but must not add object files, so the count can fall below
      // the one taken before closing but not rise.
      EXPECT_LE(files("objects").size(), objects);
    } catch (const std::exception& e) {
      ADD_FAILURE() << k.what << ": " << e.what();
    }
}

// ---------------------------------------------------------------------------
// Integrity

TEST_F(JobsTest, IntegrityCheckReadsEveryChunkAndTellsMissingFromDamaged) {
  std::string a, big, still, motion, gone;
  {
    auto v = create();
    a = importText(*v, "a.txt", "alpha");
    big = v->importBytes("", "big.bin", patternBytes(4 * 65536, 2), 0, kNone, kNone, 6);
    gone = importText(*v, "gone.txt", "gone");
    Listener live;
    still = *v->importLiveMany("",
                               std::vector<Vault::LiveImport>{
                                   {"l.jpg", bytesOf("still"), "l.mov", patternBytes(100'000, 5), 0, kNone, kNone, 1}},
                               live)
                 .ids[0];
    motion = *find(*v, still)->livePartnerId;
    v->setThumbnail(a, bytesOf("thumb"));
    Listener listener;
    // A pass over the intact vault comes first, so the issues found later can be put down to the
    // damage done below.
    const auto clean = v->checkIntegrity(listener);
    EXPECT_TRUE(clean.issues.empty());
    EXPECT_EQ(clean.total, 6u);  // five contents and a thumbnail
    EXPECT_EQ(clean.checked, clean.total);
    v->close();
  }
  const auto file = [&](const std::string& id) {
    // The vault is opened for just this lookup and closed again when the temporary is destroyed.
    // The lookup has to work for files already damaged and needs no open vault beside it.
    return path("objects/" + fs::path(unlock()->objectPath(id)).filename().string());
  };
  flipByte(file(big), 72 + 65536 + 16 + 500);  // inside the second of four chunks: the header still authenticates
  flipByte(file(motion), -20);
  fs::remove(file(gone));

  auto v = unlock();
  Listener listener;
  const auto r = v->checkIntegrity(listener);
  // A missing file still counts as checked, so the number stays at six and the check does not stop
  // at the first problem.
  EXPECT_EQ(r.checked, 6u);
  std::map<std::string, bool> issues;
  for (const auto& i : r.issues) issues[i.id] = i.missing;
  // The comparison is exact: the text, the still and the thumbnail must not appear. Damaged items
  // map to false and the removed one to true, and the motion part is reported under its own id,
  // not that of its still.
  EXPECT_EQ(issues, (std::map<std::string, bool>{{big, false}, {motion, false}, {gone, true}}));
}

}  // namespace
}  // namespace nla::test
