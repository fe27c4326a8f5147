// Damage to single files of the vault folder never hides items silently, and
// the files an interrupted write left behind are collected (only those this
// device recorded, and only while the log is whole).
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "storage/metadata.h"
#include "vault/job_steps.h"
#include "vault/oplog_file.h"
#include "vault_fixture.h"

namespace nla::test {
namespace {

namespace fs = std::filesystem;

struct SilentListener : Vault::JobListener {
  bool progress(std::uint64_t, std::uint64_t) override { return true; }
};

std::set<std::string> listedIds(Vault& v) {
  std::set<std::string> ids;
  for (const VaultItem& item : v.list("")) ids.insert(item.id);
  return ids;
}

// Every regular file of the vault folder, relative to it.
std::vector<std::string> vaultFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

void setAge(const std::string& file, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

enum class Harm { Flip, Truncate, Delete };

class DamageTest : public VaultTest {
 protected:
  // A vault whose log was compacted (so it holds a snapshot), with a
  // segment on top, a thumbnail, a preview, a named blob and both metadata
  // files. Made once for the suite and kept as a pristine copy; every case
  // works on a fresh copy.
  void SetUp() override {
    if (pristine_.empty()) {
      {
        auto v = create();
        for (int i = 0; i < 5; ++i) ids_.push_back(importText(*v, "old" + std::to_string(i) + ".txt", "old"));
        for (std::size_t i = 0; i <= Vault::kCompactSegmentCount; ++i) v->setCaption(ids_[0], std::to_string(i));
        v->close();
      }
      ASSERT_EQ(namesEnding(path("oplog"), ".snap").size(), 2u);
      {
        auto v = unlock();
        ids_.push_back(importText(*v, "new.txt", "new"));
        v->setThumbnail(ids_.back(), bytesOf("thumb"));
        v->setPreview(ids_.back(), bytesOf("preview"));
        v->putNamedBlob("blob", bytesOf("blob"));
        v->generateRecovery();  // so that vault.pvlt.bak exists
        v->close();
      }
      std::string pattern = (fs::temp_directory_path() / "nla-damage-XXXXXX").string();
      ASSERT_TRUE(::mkdtemp(pattern.data()));
      fs::copy(vaultDir(), pattern + "/vault", fs::copy_options::recursive);
      fs::copy(stateDir(1), pattern + "/state", fs::copy_options::recursive);
      pristine_ = pattern;
    }
    restore();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!pristine_.empty()) fs::remove_all(pristine_, ec);
    pristine_.clear();
    ids_.clear();
  }

  // A fresh copy of the pristine vault and device state.
  void restore() {
    fs::remove_all(vaultDir());
    fs::remove_all(stateDir(1));
    fs::copy(pristine_ + "/vault", vaultDir(), fs::copy_options::recursive);
    fs::copy(pristine_ + "/state", stateDir(1), fs::copy_options::recursive);
  }

  // Opens the damaged copy. True when the damage surfaced: open refused,
  // or open or the integrity check reported an issue. Also checks that
  // items are missing from the listing only when it surfaced.
  bool surfaces(const std::string& what, bool allMustList) {
    SCOPED_TRACE(what);
    std::unique_ptr<Vault> v;
    try {
      v = unlock();
    } catch (const Error&) {
      EXPECT_FALSE(allMustList);
      return true;
    }
    const bool reportedAtOpen = !v->logDamage().empty();
    SilentListener listener;
    const bool reportedByCheck = !v->checkIntegrity(listener).issues.empty();
    const bool allListed = listedIds(*v) == std::set<std::string>(ids_.begin(), ids_.end());
    if (allMustList) {
      EXPECT_TRUE(allListed);
    }
    if (!allListed) {
      EXPECT_TRUE(reportedAtOpen && reportedByCheck);
    }
    v->close();
    return reportedAtOpen || reportedByCheck;
  }

  static inline std::string pristine_;
  static inline std::vector<std::string> ids_;
};

TEST_F(DamageTest, NoSingleDamagedFileHidesAnItemSilently) {
  const std::vector<std::string> files = vaultFiles(pristine_ + "/vault");
  ASSERT_GE(files.size(), 12u);
  for (const std::string& file : files) {
    const bool snapshot = file.ends_with(".snap");
    for (const Harm harm : {Harm::Flip, Harm::Truncate, Harm::Delete}) {
      restore();
      const std::string full = path(file);
      const auto size = fs::file_size(full);
      if (harm == Harm::Flip) flipByte(full, static_cast<long>(size / 2));
      if (harm == Harm::Truncate) fs::resize_file(full, size - 1);
      if (harm == Harm::Delete) fs::remove(full);
      const std::string what = file + " harm " + std::to_string(static_cast<int>(harm));
      // A snapshot is kept twice: one damaged copy hides nothing. A damaged
      // vault.pvlt is repaired from its intact backup at open.
      const bool repaired = file == "vault.pvlt" && harm != Harm::Delete;
      const bool surfaced = surfaces(what, snapshot || repaired);
      // Gone without a loss: a copy of a snapshot whose twin is intact, and
      // the backup of vault.pvlt (a new vault has none either).
      if (!repaired && !(harm == Harm::Delete && (snapshot || file == "vault.pvlt.bak"))) {
        EXPECT_TRUE(surfaced) << what;
      }
    }
  }
}

TEST_F(DamageTest, SwappedFilesSurface) {
  const std::vector<std::string> snaps = namesEnding(pristine_ + "/vault/oplog", ".snap");
  const std::vector<std::string> segments = namesEnding(pristine_ + "/vault/oplog", ".pvf");
  std::vector<std::string> objects = namesIn(pristine_ + "/vault/objects");
  ASSERT_EQ(snaps.size(), 2u);
  ASSERT_FALSE(segments.empty());
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"oplog/" + snaps[0], "oplog/" + snaps[1]},
      {"oplog/" + snaps[0], "oplog/" + segments[0]},
      {"objects/" + objects[0], "objects/" + objects[1]},
  };
  for (const auto& [a, b] : pairs) {
    restore();
    fs::rename(path(a), path("swap"));
    fs::rename(path(b), path(a));
    fs::rename(path("swap"), path(b));
    EXPECT_TRUE(surfaces(a + " <-> " + b, false)) << a << " <-> " << b;
  }
}

TEST_F(DamageTest, ADamagedSnapshotCopyIsReplacedAtTheNextCompaction) {
  const std::vector<std::string> snaps = namesEnding(path("oplog"), ".snap");
  flipByte(path("oplog/" + snaps[0]), 100);
  {
    auto v = unlock();
    ASSERT_EQ(v->logDamage().size(), 1u);
    EXPECT_EQ(v->logDamage()[0].id, "oplog/" + snaps[0]);
    EXPECT_FALSE(v->logDamage()[0].missing);
    // The vault stays whole and writable; its own damaged file is never
    // answered as foreign, so no sync engine drops it.
    EXPECT_EQ(v->syncAcceptedControlPaths(std::vector<std::string>{"oplog/" + snaps[0]}), std::vector<bool>{true});
    for (std::size_t i = 0; i <= Vault::kCompactSegmentCount; ++i) v->setCaption(ids_[1], std::to_string(i));
    v->close();
  }
  // A new pair of copies took over and the damaged copy went with the rest.
  EXPECT_EQ(namesEnding(path("oplog"), ".snap").size(), 2u);
  EXPECT_FALSE(fs::exists(path("oplog/" + snaps[0])));
  auto v = unlock();
  EXPECT_TRUE(v->logDamage().empty());
  EXPECT_EQ(listedIds(*v).size(), ids_.size());
}

// The second copy of the snapshot is compared with the first as the open
// takes it in: whatever was done to it is reported as damage of that copy
// alone, and a copy that differs but is authentic is taken in as a snapshot
// of its own.
TEST_F(DamageTest, TheSecondSnapshotCopyIsCheckedAtOpen) {
  const std::vector<std::string> snaps = namesEnding(path("oplog"), ".snap");
  ASSERT_EQ(snaps.size(), 2u);
  const std::string second = "oplog/" + snaps[1];
  const auto size = static_cast<long>(fs::file_size(path(second)));
  // An authentic copy of a catalog in which one item has another name.
  const auto resealWithAnotherName = [&] {
    const UniqueFd dir = openDir(vaultDir());
    const UnlockedMetadata unlocked = unlockMetadata(dir.get(), kPassword);
    const SecretBytes oplogKey = deriveSubKey(unlocked.vaultKey, SubKey::Oplog);
    const auto first = OplogName::parse(snaps[0]);
    const auto twin = OplogName::parse(snaps[1]);
    ASSERT_TRUE(first && twin);
    std::ifstream in(path("oplog/" + snaps[0]), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    catalog::Catalog c;
    c.applySnapshot(openOplogFile(std::span<const std::uint8_t>(bytes), *first, unlocked.meta.vaultId, oplogKey),
                    snaps[0]);
    const catalog::Op rename{{c.maxHlc() + 1000, 1}, catalog::SetNameOp{ids_[1], "renamed.txt"}};
    c.apply(std::span(&rename, 1), "rename");
    const auto sealed = sealOplogFile(*twin, unlocked.meta.vaultId, oplogKey, c.snapshot());
    std::ofstream(path(second), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
  };
  struct Case {
    const char* what;
    std::function<void()> harm;
    bool damaged;
    const char* nameOfSecondItem;
  };
  const std::vector<Case> cases{
      {"intact", [] {}, false, "old1.txt"},
      {"cut short", [&] { fs::resize_file(path(second), static_cast<std::uintmax_t>(size - 1)); }, true, "old1.txt"},
      {"bit flipped in the body", [&] { flipByte(path(second), size / 2); }, true, "old1.txt"},
      {"bit flipped in the first body byte", [&] { flipByte(path(second), kOplogHeaderSize); }, true, "old1.txt"},
      {"bit flipped in the tag", [&] { flipByte(path(second), size - 1); }, true, "old1.txt"},
      {"authentic, another catalog", resealWithAnotherName, false, "renamed.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    c.harm();
    auto v = unlock();
    const auto damage = v->logDamage();
    if (c.damaged) {
      ASSERT_EQ(damage.size(), 1u);
      EXPECT_EQ(damage[0].id, second);
      EXPECT_FALSE(damage[0].missing);
    } else {
      EXPECT_TRUE(damage.empty());
    }
    EXPECT_EQ(listedIds(*v).size(), ids_.size());
    const std::vector<VaultItem> items = v->getMany(std::span(&ids_[1], 1));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, c.nameOfSecondItem);
    v->close();
  }
}

// The collection of leftovers: a single write killed after its file was
// written and before its log entry was.
class LeftoverTest : public VaultTest {
 protected:
  static void killAtCommit(nla::testing::JobStep step, std::uint64_t) {
    if (step == nla::testing::JobStep::WriteCommit) ::_exit(42);
  }

  // The file the killed write left in objects/.
  std::string killedImport() {
    const std::vector<std::string> before = namesIn(path("objects"));
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto v = unlock();
      nla::testing::setJobStepHook(&killAtCommit);
      importText(*v, "killed.txt", "never committed");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    for (const std::string& n : namesIn(path("objects")))
      if (std::find(before.begin(), before.end(), n) == before.end()) return "objects/" + n;
    ADD_FAILURE() << "the killed write left nothing";
    return {};
  }
};

TEST_F(LeftoverTest, AKilledWritesFileIsCollectedOnceOlderThanTheWriteWindow) {
  std::string kept;
  {
    auto v = create();
    kept = importText(*v, "kept.txt", "kept");
    v->close();
  }
  const std::string leftover = killedImport();
  // A file of another device (or of anyone) that this device never wrote.
  const std::string stray = "objects/" + std::string(32, 'a') + ".pvf";
  writeFile(path(stray), bytesOf("not ours"));
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(VaultLog::kWriteWindow) + std::chrono::minutes(5);
  setAge(path(stray), old);

  unlock()->close();  // within the window: an import may still be about to commit it
  EXPECT_TRUE(fs::exists(path(leftover)));

  setAge(path(leftover), old);
  auto v = unlock();
  EXPECT_FALSE(fs::exists(path(leftover)));
  EXPECT_TRUE(fs::exists(path(stray)));
  EXPECT_EQ(readText(*v, kept), "kept");
  SilentListener listener;
  EXPECT_TRUE(v->checkIntegrity(listener).issues.empty());
}

TEST_F(LeftoverTest, NothingIsCollectedWhileALogFileIsDamagedOrMissing) {
  std::string segment;
  {
    auto v = create();
    importText(*v, "kept.txt", "kept");
    v->close();
    segment = "oplog/" + namesEnding(path("oplog"), ".pvf").at(0);
  }
  const std::string leftover = killedImport();
  setAge(path(leftover),
         std::chrono::duration_cast<std::chrono::seconds>(VaultLog::kWriteWindow) + std::chrono::minutes(5));
  const std::vector<std::uint8_t> intact = readFile(path(segment));

  flipByte(path(segment), 90);
  {
    auto v = unlock();
    EXPECT_EQ(v->logDamage().size(), 1u);
    v->close();
  }
  EXPECT_TRUE(fs::exists(path(leftover)));

  fs::remove(path(segment));
  {
    auto v = unlock();
    ASSERT_EQ(v->logDamage().size(), 1u);
    EXPECT_TRUE(v->logDamage()[0].missing);
    v->close();
  }
  EXPECT_TRUE(fs::exists(path(leftover)));

  writeFile(path(segment), intact);
  auto v = unlock();
  EXPECT_TRUE(v->logDamage().empty());
  EXPECT_FALSE(fs::exists(path(leftover)));
  EXPECT_EQ(v->list("").size(), 1u);
}

}  // namespace
}  // namespace nla::test
