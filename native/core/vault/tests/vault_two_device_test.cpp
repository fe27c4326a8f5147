// Two devices writing to one vault at the same time, either on one shared
// folder or on two folders joined through a remote store by the mirror, with
// compaction on either side: the copies converge, nothing a device
// acknowledged is lost, and the sync calls answer what the mirror needs.
#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>

#include "storage/errors.h"
#include "vault/job_steps.h"
#include "vault/oplog_file.h"
#include "sync_harness.h"

namespace nla::test {
namespace {

using ::testing::ElementsAre;

struct Scenario {
  const char* name;
  TwoDevices::Mode mode;
  std::uint32_t seed;
  double lateness;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class TwoDeviceScenario : public SyncTest, public ::testing::WithParamInterface<Scenario> {};

// A whole number from the environment, or `otherwise`.
int fromEnvironment(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : otherwise;
}

// One seeded run: writes on both devices with compactions between, then the
// devices settle and every copy must hold what the merge order says.
void runAndCompare(const std::string& root, const Scenario& s, std::uint32_t seed, int operations) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORLIMAR_VAULT_SYNC_SEED repeats it)");
  TwoDevices d(root, s.mode, seed, s.lateness);
  Workload work(d, seed);
  const int stretch = std::max(1, (operations - 10) / 4);
  for (int n : {0, 1, 0, 1}) {
    work.run(stretch);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    work.compact(n);
  }
  work.run(10);
  d.settle();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  Vault& a = d.a().vault();
  Vault& b = d.b().vault();
  EXPECT_EQ(catalogView(a), catalogView(b));
  work.ledger.expectAllOn(a, "device a");
  work.ledger.expectAllOn(b, "device b");
  work.model.expectOn(a, "device a");
  work.model.expectOn(b, "device b");
  EXPECT_EQ(a.getNamedBlob("index"), b.getNamedBlob("index"));
  EXPECT_GT(work.ledger.live().size(), 5u);
  EXPECT_GT(work.model.deletedCount(), 0u);
  // Only kept-original calls may be refused, each for the reason its
  // device's state gave beforehand (Workload::step fails on any other).
  EXPECT_LE(work.refused(), work.refusable());

  if (d.mirrored()) {
    // Every copy holds the same files, and no data file that the catalog
    // no longer uses was left on the remote store.
    const std::set<std::string> remote = syncPaths(d.remote());
    EXPECT_EQ(syncPaths(d.a().folder()), remote);
    EXPECT_EQ(syncPaths(d.b().folder()), remote);
    const std::set<std::string> data = dataFiles(d.remote());
    const std::vector<std::string> paths(data.begin(), data.end());
    const std::vector<std::uint64_t> limits = a.syncExpectedDataLimits(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_GT(limits[i], 0u) << paths[i] << " is an orphan";
  }

  // A third device that starts from the folder (or the remote store) sees the same catalog.
  const std::string folder = d.mirrored() ? root + "/c" : d.a().folder();
  if (d.mirrored()) TwoDevices::copyTree(d.remote(), folder);
  Device c(folder, root + "/state-c", 3);
  c.unlock();
  EXPECT_EQ(catalogView(c.vault()), catalogView(a));
  work.ledger.expectAllOn(c.vault(), "device c");
  work.model.expectOn(c.vault(), "device c");
}

// ORLIMAR_VAULT_SYNC_SEEDS runs that many seeds of each scenario and
// ORLIMAR_VAULT_SYNC_OPERATIONS sets the writes of each run;
// ORLIMAR_VAULT_SYNC_SEED repeats one seed.
TEST_P(TwoDeviceScenario, CopiesConvergeAndKeepEveryAcknowledgedWrite) {
  const Scenario& s = GetParam();
  // Which items a device can pick depends on what reached it, so the number
  // left alive varies between runs; 300 writes keep it well above the floor
  // checked at the end even on a loaded machine.
  const int operations = fromEnvironment("ORLIMAR_VAULT_SYNC_OPERATIONS", 300);
  const int seeds = fromEnvironment("ORLIMAR_VAULT_SYNC_SEEDS", 1);
  const int fixed = fromEnvironment("ORLIMAR_VAULT_SYNC_SEED", 0);
  for (int k = 0; k < seeds; ++k) {
    const std::uint32_t seed =
        fixed ? static_cast<std::uint32_t>(fixed) : s.seed + 1000u * static_cast<std::uint32_t>(k);
    const std::string root = root_ + "/run" + std::to_string(k);
    runAndCompare(root, s, seed, operations);
    std::filesystem::remove_all(root);
    if (HasFailure() || fixed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, TwoDeviceScenario,
                         ::testing::Values(Scenario{"SharedFolder", TwoDevices::Mode::SharedFolder, 11, 0},
                                           Scenario{"MirrorPrompt", TwoDevices::Mode::Mirror, 21, 0},
                                           Scenario{"MirrorLate", TwoDevices::Mode::Mirror, 22, 0.5},
                                           Scenario{"MirrorVeryLate", TwoDevices::Mode::Mirror, 23, 0.85}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Log files in `dir` that are not in `before`.
std::vector<std::string> newNames(const std::string& dir, const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& n : namesIn(dir))
    if (std::find(before.begin(), before.end(), n) == before.end()) out.push_back(n);
  return out;
}

TEST_F(SyncTest, LimitsAndControlVerdictsAnswerEveryPathInOrder) {
  TwoDevices d(root_, TwoDevices::Mode::Mirror, 5, 0);
  Vault& a = d.a().vault();
  Vault& b = d.b().vault();
  const std::string doc = importText(a, "doc.txt", "some text");
  a.setThumbnail(doc, bytesOf("thumbnail bytes"));
  const std::string gone = importText(a, "gone.txt", "to be deleted");
  a.deleteItem(gone);
  const std::vector<std::string> objectsBefore = namesIn(d.a().folder() + "/objects");
  const std::string photo = a.optimizePhotoRecoverable(importText(a, "p.jpg", "original photo"),
                                                       sha256Hex(bytesOf("original photo")), bytesOf("small"));
  std::string keptFile;
  for (const std::string& n : newNames(d.a().folder() + "/objects", objectsBefore))
    if (n != photo + ".pvf") keptFile = n;
  std::string thumb;
  for (const std::string& n : namesIn(d.a().folder() + "/thumbs")) thumb = n;
  ASSERT_FALSE(keptFile.empty());
  ASSERT_FALSE(thumb.empty());

  const std::vector<std::string> paths = {"objects/" + doc + ".pvf",
                                          "thumbs/" + thumb,
                                          "objects/" + keptFile,
                                          "objects/" + photo + ".pvf",
                                          "objects/" + gone + ".pvf",
                                          "objects/" + randomIdHex() + ".pvf",
                                          "previews/" + thumb,
                                          "oplog/" + namesIn(d.a().folder() + "/oplog").front(),
                                          "vault.pvlt",
                                          "objects/../vault.pvlt",
                                          "objects/" + doc};
  EXPECT_THAT(a.syncExpectedDataLimits(paths),
              ElementsAre(pvfCiphertextLength(9), pvfCiphertextLength(15), pvfCiphertextLength(14),
                          pvfCiphertextLength(5), 0u, 0u, 0u, 0u, 0u, 0u, 0u));
  // Device b has not seen those writes yet.
  EXPECT_THAT(b.syncExpectedDataLimits(std::vector<std::string>{paths[0]}), ElementsAre(0u));

  // Log files as the mirror might bring them to device b.
  const std::string bLog = d.b().folder() + "/oplog/";
  const std::vector<std::string> before = namesIn(d.a().folder() + "/oplog");
  const std::string one = importText(a, "one.txt", "1");
  importText(a, "two.txt", "2");
  const std::vector<std::string> fresh = newNames(d.a().folder() + "/oplog", before);
  ASSERT_EQ(fresh.size(), 2u);
  sync_fs::copy_file(d.a().folder() + "/oplog/" + fresh[0], bLog + fresh[0]);
  std::vector<std::uint8_t> tampered = readFile(d.a().folder() + "/oplog/" + fresh[1]);
  tampered.back() ^= 1;
  writeFile(bLog + fresh[1], tampered);
  // The same vault under a newer key (a rebuild elsewhere): kept, not applied.
  auto newer = OplogName::parse(fresh[0]).value();
  ++newer.epoch;
  std::vector<std::uint8_t> newerBytes = readFile(d.a().folder() + "/oplog/" + fresh[0]);
  ++newerBytes[8];  // the epoch field of the clear header
  writeFile(bLog + newer.toString(), newerBytes);
  // A log file of another vault.
  Device other(root_ + "/other", root_ + "/state-other", 9);
  other.create();
  importText(other.vault(), "x.txt", "x");
  const std::string foreign = namesIn(other.folder() + "/oplog").back();
  sync_fs::copy_file(other.folder() + "/oplog/" + foreign, bLog + foreign);
  writeFile(bLog + "00000001-not-a-log-file.pvf", bytesOf("junk"));
  const std::string bOwn = namesIn(bLog).front();

  const std::vector<std::string> control = {"oplog/" + fresh[0],
                                            "oplog/" + fresh[1],
                                            "oplog/" + newer.toString(),
                                            "oplog/" + foreign,
                                            "oplog/00000001-not-a-log-file.pvf",
                                            "oplog/" + bOwn,
                                            "oplog/" + OplogName{}.toString(),
                                            "objects/" + doc + ".pvf"};
  EXPECT_THAT(b.syncAcceptedControlPaths(control), ElementsAre(true, false, true, false, false, true, true, false));

  // Through the mirror: the rejected copies go and are not fetched again.
  sync_fs::remove(bLog + fresh[1]);
  sync_fs::remove(bLog + foreign);
  sync_fs::create_directories(d.remote() + "/oplog");
  sync_fs::copy_file(other.folder() + "/oplog/" + foreign, d.remote() + "/oplog/" + foreign);
  d.exchange(1);
  EXPECT_TRUE(d.mirror(1).rejected().count("oplog/" + foreign));
  EXPECT_FALSE(sync_fs::exists(bLog + foreign));
  EXPECT_TRUE(knows(b, one));  // the authentic file was merged
  d.exchange(1);
  EXPECT_FALSE(sync_fs::exists(bLog + foreign));
}

// A download is judged by what the catalog records for its path: whole,
// exactly as long, every byte authentic as that very file.
TEST_F(SyncTest, DataFileVerdictsJudgeADownloadAgainstTheCatalog) {
  using Verdict = Vault::SyncFileVerdict;
  TwoDevices d(root_, TwoDevices::Mode::Mirror, 8, 0);
  Vault& a = d.a().vault();
  // More than one chunk, so that damage past the first one counts too.
  std::string large(3 * kPvfChunkSize + 17, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 23);
  const std::string doc = importText(a, "large.txt", large);
  const std::string other = importText(a, "other.txt", "another text");
  a.setThumbnail(doc, bytesOf("thumbnail bytes"));
  const std::vector<std::string> objectsBefore = namesIn(d.a().folder() + "/objects");
  const std::string photo = a.optimizePhotoRecoverable(importText(a, "p.jpg", "original photo"),
                                                       sha256Hex(bytesOf("original photo")), bytesOf("small"));
  std::string kept;
  for (const std::string& n : newNames(d.a().folder() + "/objects", objectsBefore))
    if (n != photo + ".pvf") kept = n;
  const std::string thumb = namesIn(d.a().folder() + "/thumbs").front();
  ASSERT_FALSE(kept.empty());

  const std::string docPath = "objects/" + doc + ".pvf";
  const std::vector<std::uint8_t> good = readFile(d.a().folder() + "/" + docPath);
  const std::string download = root_ + "/download.pvtmp";
  const auto judge = [&](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(download, bytes);
    return a.syncVerifyDataFile(path, download);
  };
  const auto changed = [&](const std::function<void(std::vector<std::uint8_t>&)>& change) {
    std::vector<std::uint8_t> bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::uint8_t> bytes;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"intact", docPath, good, Verdict::Intact},
      {"a byte of the header", docPath, changed([](auto& b) { b[20] ^= 1; }), Verdict::Damaged},
      {"a byte of the header MAC", docPath, changed([](auto& b) { b[kPvfHeaderSize - 1] ^= 0x40; }), Verdict::Damaged},
      {"a byte of a middle chunk", docPath, changed([](auto& b) { b[b.size() / 2] ^= 1; }), Verdict::Damaged},
      {"the last byte", docPath, changed([](auto& b) { b.back() ^= 0x80; }), Verdict::Damaged},
      {"cut short", docPath, changed([](auto& b) { b.resize(b.size() - 1); }), Verdict::Damaged},
      {"one chunk missing", docPath, changed([](auto& b) { b.resize(b.size() - 17 - 16); }), Verdict::Damaged},
      {"a byte appended", docPath, changed([](auto& b) { b.push_back(0); }), Verdict::Damaged},
      {"another version of the format", docPath, changed([](auto& b) { b[4] = 2; }), Verdict::OtherFormat},
      {"another format", docPath, changed([](auto& b) { b[0] ^= 1; }), Verdict::OtherFormat},
      {"shorter than a header", docPath, std::vector<std::uint8_t>(good.begin(), good.begin() + 40), Verdict::Damaged},
      {"empty", docPath, {}, Verdict::Damaged},
      {"another file's bytes", "objects/" + other + ".pvf", good, Verdict::Damaged},
      {"a content file as a thumbnail", "thumbs/" + thumb, good, Verdict::Damaged},
      {"the thumbnail", "thumbs/" + thumb, readFile(d.a().folder() + "/thumbs/" + thumb), Verdict::Intact},
      {"the optimised photo", "objects/" + photo + ".pvf", readFile(d.a().folder() + "/objects/" + photo + ".pvf"),
       Verdict::Intact},
      {"the kept original", "objects/" + kept, readFile(d.a().folder() + "/objects/" + kept), Verdict::Intact},
      {"a file the catalog does not use", "objects/" + randomIdHex() + ".pvf", good, Verdict::Unknown},
      {"a preview the item does not have", "previews/" + thumb, good, Verdict::Unknown},
      {"a control file", "oplog/" + namesIn(d.a().folder() + "/oplog").front(), good, Verdict::Unknown},
      {"outside the layout", "objects/../vault.pvlt", good, Verdict::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.path, c.bytes), c.verdict) << c.what;

  // Device b judges by its own catalog: before the log arrived it knows
  // nothing of the file, afterwards it accepts the intact copy.
  Vault& b = d.b().vault();
  EXPECT_EQ(judge(docPath, good), Verdict::Intact);
  writeFile(download, good);
  EXPECT_EQ(b.syncVerifyDataFile(docPath, download), Verdict::Unknown);
  d.exchange(0);
  d.exchange(1);
  writeFile(download, good);
  EXPECT_EQ(b.syncVerifyDataFile(docPath, download), Verdict::Intact);
  EXPECT_THROW(b.syncVerifyDataFile(docPath, root_ + "/absent.pvtmp"), IoError);
}

TEST_F(SyncTest, NamespaceIsSharedByDevicesAndDiffersPerChannel) {
  TwoDevices d(root_, TwoDevices::Mode::Mirror, 6, 0);
  const std::string webdav = d.a()->syncNamespace("webdav");
  EXPECT_THAT(webdav, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(d.b()->syncNamespace("webdav"), webdav);
  std::set<std::string> all{webdav};
  for (const char* channel : {"s3", "gdrive", "dropbox"}) all.insert(d.a()->syncNamespace(channel));
  EXPECT_EQ(all.size(), 4u);
  d.a()->changePassword(kPassword, "another password");
  EXPECT_EQ(d.a()->syncNamespace("webdav"), webdav);
  Device other(root_ + "/other", root_ + "/state-other", 9);
  other.create();
  EXPECT_NE(other->syncNamespace("webdav"), webdav);
}

TEST_F(SyncTest, MetadataSettlesByGenerationThroughTheMirror) {
  TwoDevices d(root_, TwoDevices::Mode::Mirror, 7, 0);
  Vault& a = d.a().vault();
  Vault& b = d.b().vault();
  const std::uint64_t start = a.metadataGeneration();
  EXPECT_EQ(b.metadataGeneration(), start);
  const std::vector<std::uint8_t> older = readFile(d.a().folder() + "/vault.pvlt");

  a.changePassword(kPassword, "new password");
  EXPECT_GT(a.metadataGeneration(), start);
  d.exchange(0);  // the newer file goes up
  EXPECT_EQ(readFile(d.remote() + "/vault.pvlt"), readFile(d.a().folder() + "/vault.pvlt"));
  d.exchange(1);  // and b takes it over byte for byte
  EXPECT_EQ(readFile(d.b().folder() + "/vault.pvlt"), readFile(d.a().folder() + "/vault.pvlt"));
  EXPECT_EQ(b.metadataGeneration(), a.metadataGeneration());
  EXPECT_NO_THROW(b.verifyPassword("new password"));
  EXPECT_FALSE(b.adoptMetadata(readFile(d.a().folder() + "/vault.pvlt")));  // not newer any more

  // An older copy is not adopted; nor is anything that does not authenticate.
  EXPECT_EQ(a.authenticatedMetadataGeneration(older), start);
  EXPECT_FALSE(a.adoptMetadata(older));
  Device other(root_ + "/other", root_ + "/state-other", 9);
  other.create();
  std::vector<std::uint8_t> damaged = readFile(d.a().folder() + "/vault.pvlt");
  damaged[40] ^= 1;
  std::vector<std::uint8_t> legacy = bytesOf("PVLT");
  legacy.push_back(2);
  legacy.resize(268);
  for (const auto& bytes : {readFile(other.folder() + "/vault.pvlt"), damaged, legacy}) {
    EXPECT_THROW(a.authenticatedMetadataGeneration(bytes), DamagedError);
    EXPECT_THROW(a.adoptMetadata(bytes), DamagedError);
  }
  EXPECT_FALSE(a.legacyMetadataMigrationReady());

  // A damaged local file counts as generation 0, so the good remote copy replaces it.
  writeFile(d.b().folder() + "/vault.pvlt", damaged);
  EXPECT_EQ(b.metadataGeneration(), 0u);
  d.exchange(1);
  EXPECT_EQ(readFile(d.b().folder() + "/vault.pvlt"), readFile(d.remote() + "/vault.pvlt"));
  d.b().reopen("new password");
}

// One device rebuilds the vault under a new key while the other keeps
// writing. The other device learns of it from the old log, stops writing,
// takes the new vault.pvlt and asks to be unlocked again; with the new
// password it converges, and every write either device acknowledged before
// the rebuild reached it (also during the rebuild) is there. No file of the
// old key stays on the remote store.
class RebuildOnOneDevice : public SyncTest, public ::testing::WithParamInterface<Scenario> {};

struct Tracked {
  Workload* work;
  Device* device;
  int next = 0;
};
Tracked* gWriter = nullptr;

// During the rebuild's copying: device b imports one more file.
void writeOnB(std::uint64_t) {
  const auto bytes = patternBytes(900, 5000 + gWriter->next);
  const std::string id =
      gWriter->device->vault().importBytes("", "during " + std::to_string(gWriter->next++) + ".jpg", bytes, 0,
                                           catalog::kNoCoordinate, catalog::kNoCoordinate, 1);
  gWriter->work->ledger.wrote(id, bytes);
}

void rebuildHook(testing::JobStep step, std::uint64_t index) {
  if (step == testing::JobStep::RebuildFile && index == 2 && gWriter && gWriter->next == 0) writeOnB(index);
}

constexpr std::string_view kRebuiltPassword = "a brand new password";

TEST_P(RebuildOnOneDevice, TheOtherDeviceConvergesAndKeepsItsWrites) {
  const Scenario& s = GetParam();
  TwoDevices d(root_, s.mode, s.seed, s.lateness);
  Workload work(d, s.seed);
  work.run(40);
  ASSERT_FALSE(HasFatalFailure());
  d.settle();
  ASSERT_FALSE(HasFatalFailure());
  // Device b writes; with the mirror its files reach a before the rebuild,
  // in a shared folder a merges them while it rebuilds.
  for (int i = 0; i < 3; ++i) work.step(1);
  if (d.mirrored()) {
    d.exchange(1);
    d.exchange(0);
  }

  Tracked tracked{&work, &d.b()};
  gWriter = d.mirrored() ? nullptr : &tracked;  // a write during the copying only reaches a in a shared folder
  testing::setJobStepHook(&rebuildHook);
  struct Quiet : Vault::JobListener {
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
  } quiet;
  const auto r = d.a()->rebuild(kPassword, kRebuiltPassword, quiet);
  testing::setJobStepHook(nullptr);
  gWriter = nullptr;
  EXPECT_GT(r.reencrypted, 0u);
  if (!d.mirrored()) {
    EXPECT_EQ(tracked.next, 1);
  }

  // Device b learns of the rebuild and refuses to write from then on.
  if (d.mirrored()) {
    d.exchange(0);
    for (int round = 0; round < 5 && !d.mirror(1).rebuiltElsewhere(); ++round) d.exchange(1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(d.mirror(1).rebuiltElsewhere());
    // The new vault.pvlt arrived byte for byte, and the stale log and data are planned away.
    EXPECT_EQ(readFile(d.b().folder() + "/vault.pvlt"), readFile(d.a().folder() + "/vault.pvlt"));
    const auto plans = d.b()->syncGcPlans();
    ASSERT_EQ(plans.size(), 1u);
    for (const std::string& path : dataFiles(d.b().folder()))
      EXPECT_THAT(plans[0].obsoletePaths, ::testing::Contains(path));
  } else {
    EXPECT_THROW(d.b()->pull(), RebuiltElsewhereError);
  }
  EXPECT_THROW(d.b()->pull(), RebuiltElsewhereError);
  EXPECT_THROW(importText(d.b().vault(), "late.txt", "refused"), RebuiltElsewhereError);
  EXPECT_THROW(d.b()->changePassword(kPassword, "x"), RebuiltElsewhereError);

  // Unlocked again with the new password, b converges with a.
  d.b().close();
  EXPECT_THROW(d.b().unlock(kPassword), WrongSecretError);
  d.b().unlock(kRebuiltPassword);
  work.run(20);
  ASSERT_FALSE(HasFatalFailure());
  d.settle();
  ASSERT_FALSE(HasFatalFailure());
  Vault& a = d.a().vault();
  Vault& b = d.b().vault();
  EXPECT_EQ(catalogView(a), catalogView(b));
  work.ledger.expectAllOn(a, "device a");
  work.ledger.expectAllOn(b, "device b");

  if (d.mirrored()) {
    // The remote store holds exactly a's files: the new key's, and the
    // one old log file that announces the rebuild to devices still on the old key.
    const std::set<std::string> remote = syncPaths(d.remote());
    EXPECT_EQ(syncPaths(d.a().folder()), remote);
    const std::uint32_t epoch = 2;
    int old = 0;
    for (const std::string& path : remote) {
      if (!path.starts_with("oplog/")) continue;
      const auto name = OplogName::parse(path.substr(6));
      ASSERT_TRUE(name) << path;
      if (name->epoch < epoch) ++old;
    }
    EXPECT_EQ(old, 1);
    const std::set<std::string> data = dataFiles(d.remote());
    const std::vector<std::string> paths(data.begin(), data.end());
    const std::vector<std::uint64_t> limits = a.syncExpectedDataLimits(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_GT(limits[i], 0u) << paths[i] << " is an orphan";
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, RebuildOnOneDevice,
                         ::testing::Values(Scenario{"SharedFolder", TwoDevices::Mode::SharedFolder, 31, 0},
                                           Scenario{"Mirror", TwoDevices::Mode::Mirror, 32, 0},
                                           Scenario{"MirrorLate", TwoDevices::Mode::Mirror, 33, 0.5}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_F(SyncTest, DeletionPlansOutliveACompactionAndARestart) {
  TwoDevices d(root_, TwoDevices::Mode::Mirror, 8, 0);
  const std::string keep = importText(d.a().vault(), "keep.txt", "kept");
  const std::string doomed = importText(d.a().vault(), "doomed.txt", "deleted while offline");
  d.settle();
  const std::string doomedPath = "objects/" + doomed + ".pvf";
  ASSERT_TRUE(sync_fs::exists(d.remote() + "/" + doomedPath));

  // Deleted, then the log is compacted at close and the device restarts,
  // all before its mirror runs again.
  d.a()->deleteItem(doomed);
  makeCompactionDue(d.a().vault(), keep);
  d.a().reopen();
  EXPECT_EQ(namesEnding(d.a().folder() + "/oplog", ".snap").size(), 2u);  // two copies
  d.exchange(0);  // device a's own mirror removes the file (b has not heard of the deletion)
  EXPECT_FALSE(sync_fs::exists(d.remote() + "/" + doomedPath));

  d.settle();
  EXPECT_FALSE(sync_fs::exists(d.b().folder() + "/" + doomedPath));
  // The covered log files left every copy; the snapshot reached them all.
  EXPECT_EQ(syncPaths(d.remote()), syncPaths(d.a().folder()));
  EXPECT_EQ(syncPaths(d.remote()), syncPaths(d.b().folder()));
  EXPECT_LT(namesIn(d.remote() + "/oplog").size(), 8u);
  EXPECT_EQ(readText(d.b().vault(), keep), "kept");
}

// On one shared folder, device b has not pulled since device a rebuilt the
// vault: b's writes fail with the rebuild message instead of being
// acknowledged under the old key, whether b notices the new vault.pvlt or
// only the rebuild's announcement in the log (as when a mirror has brought
// the log but not yet vault.pvlt).
TEST_F(SyncTest, WritesAfterARebuildElsewhereAreRefusedBeforeAnyIsAcknowledged) {
  struct Quiet : Vault::JobListener {
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
  } quiet;
  for (const bool announcementOnly : {false, true}) {
    SCOPED_TRACE(announcementOnly ? "announcement in the log" : "new vault.pvlt");
    TwoDevices d(root_ + (announcementOnly ? "/log" : "/pvlt"), TwoDevices::Mode::SharedFolder, 41, 0);
    const std::string before = importText(d.b().vault(), "before.txt", "written before the rebuild");
    const std::string metadataPath = d.a().folder() + "/vault.pvlt";
    const auto oldMetadata = readFile(metadataPath);
    d.a()->rebuild(kPassword, kRebuiltPassword, quiet);
    const auto newMetadata = readFile(metadataPath);
    if (announcementOnly) writeFile(metadataPath, oldMetadata);

    const std::function<void(Vault&)> writes[] = {
        [](Vault& v) { importText(v, "late.txt", "never acknowledged"); },
        [](Vault& v) { v.createFolder("", "late folder"); },
        [&](Vault& v) { v.setThumbnail(before, bytesOf("late thumbnail")); },
        [](Vault& v) { v.putNamedBlob("late", bytesOf("blob")); },
        [](Vault& v) { v.generateRecovery(); },
    };
    for (const auto& write : writes) EXPECT_THROW(write(d.b().vault()), RebuiltElsewhereError);

    writeFile(metadataPath, newMetadata);
    d.b().close();
    d.b().unlock(kRebuiltPassword);
    EXPECT_EQ(readText(d.b().vault(), before), "written before the rebuild");
    EXPECT_EQ(d.b()->list("").size(), 1u);
    EXPECT_EQ(d.b()->getNamedBlob("late"), std::nullopt);
  }
}

}  // namespace
}  // namespace nla::test
