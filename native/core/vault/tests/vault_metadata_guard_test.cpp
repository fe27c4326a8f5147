// vault.pvlt against damage and rollback: a damaged vault.pvlt is repaired
// from vault.pvlt.bak, and an older vault.pvlt put back over both files is
// overruled by the newest one this device has authenticated.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "storage/errors.h"
#include "storage/metadata.h"
#include "vault_fixture.h"

namespace nla::test {
namespace {

// The key wraps: password wrap at 92, recovery wrap at 164, 72 bytes each.
constexpr std::size_t kWrapsBegin = 92;

std::uint64_t generationOf(const std::string& file) { return parseMetadata(readFile(file)).generation; }

class MetadataGuardTest : public VaultTest {
 protected:
  // The per-vault folder of device 1's local state.
  std::string vaultStateDir() {
    const auto names = namesIn(stateDir(1));
    EXPECT_EQ(names.size(), 1u);
    return stateDir(1) + "/" + names.at(0);
  }
  void putMetadata(const std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& backup) {
    writeFile(path("vault.pvlt"), main);
    writeFile(path("vault.pvlt.bak"), backup);
  }
};

// The open that repaired vault.pvlt says so among the damage it met.
void expectRepairReported(Vault& v) {
  const auto damage = v.logDamage();
  EXPECT_TRUE(std::any_of(damage.begin(), damage.end(), [](const Vault::IntegrityIssue& i) {
    return i.id == "vault.pvlt" && i.detail == "vault metadata repaired";
  }));
}

TEST_F(MetadataGuardTest, AFlippedBitAnywhereInVaultPvltIsRepairedFromTheBackup) {
  std::string code, id;
  {
    auto v = create();
    id = importText(*v, "a.txt", "alpha");
    code = v->generateRecovery();
    v->close();
  }
  const auto good = readFile(path("vault.pvlt"));
  ASSERT_EQ(good.size(), kMetadataSize);
  ASSERT_EQ(readFile(path("vault.pvlt.bak")), good);

  // Every byte, including the clear header's vault id, key epoch and
  // generation and the KDF parameters (a flipped bit there costs at most a
  // few hundred MiB of one derivation at the tests' tier). The bytes are
  // shared among a few copies of the vault and its device state, swept side
  // by side: each try writes and flushes several files.
  constexpr std::size_t kCopies = 4;
  const auto sweep = [&](std::size_t copy) {
    namespace fs = std::filesystem;
    const std::string dir = root_ + "/copy" + std::to_string(copy);
    const std::string vault = dir + "/vault", state = dir + "/state", pristineState = dir + "/state-as-created";
    fs::create_directories(dir);
    fs::copy(vaultDir(), vault, fs::copy_options::recursive);
    fs::copy(stateDir(1), pristineState, fs::copy_options::recursive);
    fs::copy(pristineState, state, fs::copy_options::recursive);
    const auto open = [&](std::string_view password) { return Vault::open(vault, password, 1, state, std::nullopt); };
    for (std::size_t at = copy; at < kMetadataSize; at += kCopies) {
      SCOPED_TRACE(at);
      auto damaged = good;
      damaged[at] ^= 0x10;
      writeFile(vault + "/vault.pvlt", damaged);
      EXPECT_THROW(open("correct horsf"), Error);
      EXPECT_EQ(readFile(vault + "/vault.pvlt"), damaged);  // a wrong secret repairs nothing
      auto v = open(kPassword);
      EXPECT_EQ(readText(*v, id), "alpha");
      expectRepairReported(*v);
      v->close();
      EXPECT_EQ(readFile(vault + "/vault.pvlt"), good);

      // The recovery code repairs it as well (on the vault as it was).
      writeFile(vault + "/vault.pvlt", damaged);
      v = Vault::resetWithRecovery(vault, code, "after reset", 1, state);
      EXPECT_EQ(readText(*v, id), "alpha");
      expectRepairReported(*v);
      EXPECT_NO_THROW(v->verifyPassword("after reset"));
      v->close();
      writeFile(vault + "/vault.pvlt", good);
      writeFile(vault + "/vault.pvlt.bak", good);
      fs::remove_all(state);
      fs::copy(pristineState, state, fs::copy_options::recursive);
    }
  };
  std::vector<std::thread> sweeps;
  for (std::size_t copy = 0; copy < kCopies; ++copy) sweeps.emplace_back(sweep, copy);
  for (std::thread& t : sweeps) t.join();
}

TEST_F(MetadataGuardTest, TheBackupNeverStandsInForAnotherKeyOrAnOlderGeneration) {
  struct Quiet : Vault::JobListener {
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
  } quiet;
  std::vector<std::uint8_t> firstKey, foreign;
  {
    auto v = create();
    v->generateRecovery();
    firstKey = readFile(path("vault.pvlt"));
    v->rebuild(kPassword, kPassword, quiet);  // a new vault key under the same password
    v->close();
  }
  {
    // Another vault with the same password.
    auto other = Vault::open(root_ + "/other", kPassword, 1, stateDir(2), kTestTier);
    other->close();
    foreign = readFile(root_ + "/other/vault.pvlt");
  }
  const auto current = readFile(path("vault.pvlt"));
  auto damaged = current;
  damaged[kWrapsBegin + 5] ^= 0x10;

  for (const auto& [name, backup] :
       {std::pair<const char*, std::vector<std::uint8_t>>{"older key epoch", firstKey}, {"other vault", foreign}}) {
    SCOPED_TRACE(name);
    putMetadata(damaged, backup);
    EXPECT_THROW(unlock(), WrongSecretError);
    EXPECT_EQ(readFile(path("vault.pvlt")), damaged);
  }

  // A backup below the highest generation seen here: without a kept copy
  // (local state from before copies were kept) the damaged file is refused;
  // with one, the kept copy repairs it above everything seen.
  putMetadata(current, current);
  {
    auto v = unlock();
    v->changePassword(kPassword, kPassword);
    v->close();
  }
  const auto newest = readFile(path("vault.pvlt"));
  damaged = newest;
  damaged[kWrapsBegin + 5] ^= 0x10;
  const std::string kept = vaultStateDir() + "/newest-metadata";
  const auto keptBytes = readFile(kept);
  EXPECT_EQ(keptBytes, newest);
  std::filesystem::remove(kept);
  putMetadata(damaged, current);
  EXPECT_THROW(unlock(), WrongSecretError);
  EXPECT_EQ(readFile(path("vault.pvlt")), damaged);

  writeFile(kept, keptBytes);
  unlock()->close();
  for (const char* file : {"vault.pvlt", "vault.pvlt.bak"})
    EXPECT_GT(generationOf(path(file)), parseMetadata(newest).generation) << file;
}

// A device that last saw the old key meets a vault.pvlt rebuilt elsewhere
// under a new password beside a backup still of the old key: its old
// password opens that backup, but the rebuild is not undone.
TEST_F(MetadataGuardTest, ARebuildMadeElsewhereIsNotTakenForDamage) {
  struct Quiet : Vault::JobListener {
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
  } quiet;
  std::string id;
  {
    auto v = create();
    id = importText(*v, "a.txt", "alpha");
    v->close();
  }
  const auto oldKey = readFile(path("vault.pvlt"));
  {
    auto other = unlock(kPassword, 2);
    other->rebuild(kPassword, "rebuilt", quiet);
    other->close();
  }
  const auto rebuilt = readFile(path("vault.pvlt"));
  writeFile(path("vault.pvlt.bak"), oldKey);
  EXPECT_THROW(unlock(), Error);
  EXPECT_EQ(readFile(path("vault.pvlt")), rebuilt);
  auto v = unlock("rebuilt");
  EXPECT_EQ(readText(*v, id), "alpha");
  v->close();
}

TEST_F(MetadataGuardTest, AnOlderVaultPvltPutBackIsOverruledByTheKeptCopy) {
  std::string revoked, current, id;
  {
    auto v = create();
    id = importText(*v, "a.txt", "alpha");
    revoked = v->generateRecovery();
    v->close();
  }
  const auto old = readFile(path("vault.pvlt"));
  {
    auto v = unlock();
    v->changePassword(kPassword, "new password");
    current = v->generateRecovery();
    v->close();
  }

  struct Attempt {
    const char* name;
    std::function<std::unique_ptr<Vault>()> open;
    bool opens;
  };
  const Attempt attempts[] = {
      {"old password", [&] { return unlock(); }, false},
      {"revoked code", [&] { return Vault::resetWithRecovery(vaultDir(), revoked, "x", 1, stateDir()); }, false},
      {"new password", [&] { return unlock("new password"); }, true},
      {"current code", [&] { return Vault::resetWithRecovery(vaultDir(), current, "new password", 1, stateDir()); },
       true},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    const std::uint64_t highest = generationOf(path("vault.pvlt"));
    writeFile(path("vault.pvlt"), old);
    writeFile(path("vault.pvlt.bak"), old);
    if (a.opens) {
      auto v = a.open();
      EXPECT_EQ(readText(*v, id), "alpha");
      v->close();
    } else {
      EXPECT_THROW(a.open(), WrongSecretError);
    }
    // Both files now carry the current slots above every generation seen.
    for (const char* file : {"vault.pvlt", "vault.pvlt.bak"}) {
      const VaultMetadata meta = parseMetadata(readFile(path(file)));
      EXPECT_GT(meta.generation, highest) << file;
      EXPECT_NE(meta.password, parseMetadata(old).password) << file;
    }
  }
  unlock("new password")->close();

  // Without the local state the folder is all there is: it opens as it is.
  writeFile(path("vault.pvlt"), old);
  writeFile(path("vault.pvlt.bak"), old);
  std::filesystem::remove_all(stateDir(1));
  unlock()->close();
}

}  // namespace
}  // namespace nla::test
