/*
 * Checks the vault's metadata file, its backup, and the password and recovery slots that each wrap
 * the same vault key. The tests change a VaultMetadata in memory, write it under a higher
 * generation, then unlock from the folder again. Unlocking tries the main file and falls back to
 * the backup, so after a slot change both files must carry the new slots, whereas a write with
 * unchanged slots keeps the previous file as backup. Damage, a fork that dies midway and existing
 * files probe those rules.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/errors.h"
#include "storage/metadata.h"
#include "test_util.h"

namespace nla {
namespace {

using test::TempDir;

// Gives each test its own folder and the cheap KDF tier. The helpers share vk, the key of the
// vault made last, so a test that creates a second vault must not expect vk to open the first.
class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::allowTestKdfTier(true); }
  void TearDown() override { testing::allowTestKdfTier(false); }

  KdfParams tier() { return kdfParamsForTier(0); }

  // Creates a vault with `password`; returns its metadata and key.
  VaultMetadata create(const std::string& password = "correct horse") {
    vk = generateVaultKey();
    // With no earlier generation this yields 0x14567: counter 1 above the low 16 bits of kDevice.
    // The next write makes it 0x24567.
    VaultMetadata meta = newVaultMetadata(vk, randomId16(), 1, nextGeneration(0, 0, 0, kDevice), password, tier());
    createVaultMetadata(dir.fd(), meta, vk);
    return meta;
  }
  // Writes the next generation of `meta`.
  void write(VaultMetadata& meta) {
    // Updates the caller's object as well, so later comparisons with the file use the generation
    // really written.
    meta.generation = nextGeneration(meta.generation, 0, 0, kDevice);
    writeMetadata(dir.fd(), meta, vk, vk);
  }
  // Three bytes cannot be a metadata file, so the next unlock has to turn to the backup.
  void damageMain() { test::writeBytes(dir / "vault.pvlt", {1, 2, 3}); }
  // Demands the exact message and checks that it doesn't contain the given piece of the secret.
  void expectWrong(const std::function<void()>& unlock, const std::string& text, const std::string& secret) {
    try {
      unlock();
      FAIL() << "unlocked";
    } catch (const WrongSecretError& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }

  // Wider than 16 bits on purpose, as a generation keeps only the low part, 0x4567.
  static constexpr std::uint64_t kDevice = 0x1234567;
  TempDir dir;
  SecretBytes vk;
};

TEST_F(MetadataTest, CreateThenUnlockWithPassword) {
  const VaultMetadata meta = create();
  const auto bytes = test::readBytes(dir / "vault.pvlt");
  ASSERT_EQ(bytes.size(), kMetadataSize);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PVLT");
  EXPECT_EQ(bytes[4], 3);  // never the App's legacy 1 or 2

  const UnlockedMetadata u = unlockMetadata(dir.fd(), "correct horse");
  EXPECT_EQ(u.meta, meta);
  EXPECT_TRUE(u.vaultKey.equals(vk.span()));
  EXPECT_EQ(u.bytes, bytes);
  EXPECT_FALSE(u.fromBackup);
  EXPECT_EQ(u.meta.password.kdf, tier());  // the actual params are stored, not a tier number

  expectWrong([&] { unlockMetadata(dir.fd(), "wrong horse"); }, "wrong password", "wrong horse");
  // Passes "horse" as the secret because an empty string is found in any text and would make the
  // check fail.
  expectWrong([&] { unlockMetadata(dir.fd(), ""); }, "wrong password", "horse");
}

TEST_F(MetadataTest, EmptyPasswordAndUnicodeFormsWork) {
  TempDir other;
  create("caf\xC3\xA9");
  EXPECT_NO_THROW(unlockMetadata(dir.fd(), "cafe\xCC\x81"));
  // The first vault is done with, so vk can be replaced for the second one, which lives in its own
  // folder.
  vk = generateVaultKey();
  createVaultMetadata(other.fd(), newVaultMetadata(vk, randomId16(), 1, 1, "", tier()), vk);
  EXPECT_NO_THROW(unlockMetadata(other.fd(), ""));
}

TEST_F(MetadataTest, RecoveryCodeUnlocksInEveryTypedForm) {
  VaultMetadata meta = create();
  std::string code = setNewRecoverySlot(meta, vk, tier());
  write(meta);

  std::string dashed, lower;
  // Puts a dash before each group of four but the first: 32 characters become eight groups.
  for (std::size_t i = 0; i < code.size(); i += 4) dashed += (i ? "-" : "") + code.substr(i, 4);
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& typed : {code, dashed, lower, " " + dashed + "\n"}) {
    const UnlockedMetadata u = unlockMetadataWithRecovery(dir.fd(), typed);
    EXPECT_TRUE(u.vaultKey.equals(vk.span())) << typed;
  }
  std::string wrong = code;
  // Swaps the first letter for another valid one. The code keeps its proper form, so it gets as
  // far as the unwrap and fails as a wrong secret, unlike the malformed text below.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  expectWrong([&] { unlockMetadataWithRecovery(dir.fd(), wrong); }, "wrong recovery code", wrong.substr(4));
  EXPECT_THROW(unlockMetadataWithRecovery(dir.fd(), "not a code"), InvalidArgumentError);
  // The password still works next to the recovery slot.
  EXPECT_NO_THROW(unlockMetadata(dir.fd(), "correct horse"));

  // A new code replaces the old one; dropping it leaves none.
  const std::string second = setNewRecoverySlot(meta, vk, tier());
  write(meta);
  expectWrong([&] { unlockMetadataWithRecovery(dir.fd(), code); }, "wrong recovery code", code.substr(4));
  EXPECT_NO_THROW(unlockMetadataWithRecovery(dir.fd(), second));
  dropRecoverySlot(meta);
  write(meta);
  // A vault without a recovery slot answers just as it does for a wrong code.
  expectWrong([&] { unlockMetadataWithRecovery(dir.fd(), second); }, "wrong recovery code", second.substr(4));
}

// A new password or recovery code must not leave the old one usable through
// the backup: whoever knows the old secret could damage vault.pvlt so that open
// falls back to vault.pvlt.bak.
TEST_F(MetadataTest, ChangePasswordKeepsKeyAndLeavesNoOldWrapInTheBackup) {
  VaultMetadata meta = create("old");
  const auto oldSalt = meta.password.salt;
  // Rewraps the same vault key under a new salt; nothing on disk changes until the write below.
  setPasswordSlot(meta, vk, "new", tier());
  EXPECT_NE(meta.password.salt, oldSalt);
  write(meta);

  const auto mainBytes = test::readBytes(dir / "vault.pvlt");
  // Because a slot changed, the backup equals the new main file instead of holding the previous
  // one.
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt.bak"), mainBytes);
  const UnlockedMetadata u = unlockMetadata(dir.fd(), "new");
  EXPECT_TRUE(u.vaultKey.equals(vk.span()));
  EXPECT_EQ(u.meta.generation, meta.generation);
  expectWrong([&] { unlockMetadata(dir.fd(), "old"); }, "wrong password", "old");

  damageMain();
  // The old password opens neither file. With the main file unreadable the error reports the
  // damage, not a wrong password.
  EXPECT_THROW(unlockMetadata(dir.fd(), "old"), DamagedError);
  const UnlockedMetadata fallback = unlockMetadata(dir.fd(), "new");
  EXPECT_TRUE(fallback.fromBackup);
  EXPECT_TRUE(fallback.vaultKey.equals(vk.span()));
  EXPECT_FALSE(test::anyTemporary(dir.path()));
}

TEST_F(MetadataTest, NewOrDroppedRecoveryCodeLeavesNoOldWrapInTheBackup) {
  VaultMetadata meta = create();
  std::string first = setNewRecoverySlot(meta, vk, tier());
  write(meta);
  std::string second = setNewRecoverySlot(meta, vk, tier());
  write(meta);
  damageMain();
  EXPECT_THROW(unlockMetadataWithRecovery(dir.fd(), first), DamagedError);
  EXPECT_TRUE(unlockMetadataWithRecovery(dir.fd(), second).fromBackup);

  // Writing over the damaged file with the same slots keeps that backup.
  write(meta);
  // The damaged main file must not be copied over the backup, which still has to parse and hold
  // the second code's slot.
  const auto backup = test::readBytes(dir / "vault.pvlt.bak");
  EXPECT_EQ(parseMetadata(backup).recovery, meta.recovery);

  // Dropping a slot counts as a slot change too, so this write must replace the backup that still
  // holds the second code.
  dropRecoverySlot(meta);
  write(meta);
  damageMain();
  EXPECT_THROW(unlockMetadataWithRecovery(dir.fd(), second), DamagedError);
  EXPECT_TRUE(unlockMetadata(dir.fd(), "correct horse").fromBackup);
}

// The main file is replaced first: a crash before the backup follows leaves the
// new metadata in force.
TEST_F(MetadataTest, CrashBetweenMainFileAndBackupKeepsTheNewMainFile) {
  VaultMetadata meta = create("old");
  // Leaves a backup with the old password's slot, to be compared after the crash.
  write(meta);
  const auto oldBackup = test::readBytes(dir / "vault.pvlt.bak");
  setPasswordSlot(meta, vk, "new", tier());
  // Raised before the fork so that parent and child agree on the generation the child writes.
  meta.generation = nextGeneration(meta.generation, 0, 0, kDevice);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Four steps publish the main file; the fifth starts on the backup.
    testing::setWriteStepHook([](testing::WriteStep) {
      // The child has its own copy of the counter, so the hook doesn't affect the parent. Exit
      // code 42 proves that the write was cut at the fifth step: 0 would mean it finished, 1 that
      // it threw.
      static int steps = 0;
      if (++steps == 5) ::_exit(42);
    });
    try {
      writeMetadata(dir.fd(), meta, vk, vk);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  // The new password opens the main file although the backup still holds the old slot.
  const UnlockedMetadata u = unlockMetadata(dir.fd(), "new");
  EXPECT_FALSE(u.fromBackup);
  EXPECT_EQ(u.meta.generation, meta.generation);
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt.bak"), oldBackup);
  // The next write with these slots brings the backup up to date.
  write(meta);
  EXPECT_EQ(parseMetadata(test::readBytes(dir / "vault.pvlt.bak")).password, meta.password);
}

TEST_F(MetadataTest, DamagedMainFileFallsBackToBackup) {
  VaultMetadata meta = create();
  // Makes sure that a backup stands beside the main file before the damage starts.
  write(meta);
  const auto good = test::readBytes(dir / "vault.pvlt");
  const auto backup = test::readBytes(dir / "vault.pvlt.bak");

  struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  // The cases cover length, format, MAC, wrap and KDF fields. A damaged wrap looks just like a
  // wrong password, so unlocking must try the backup before it blames the user. A huge memory size
  // has to be refused before the KDF tries to allocate it.
  const Damage damages[] = {
      {"truncated", [](auto& b) { b.resize(100); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"zero-filled", [](auto& b) { std::fill(b.begin(), b.end(), 0); }},
      {"format byte", [](auto& b) { b[4] = 2; }},
      {"generation (MAC fails)", [](auto& b) { b[30] ^= 1; }},
      {"MAC", [](auto& b) { b[250] ^= 1; }},
      {"password wrap (reads as a wrong password)", [](auto& b) { b[120] ^= 1; }},
      {"absurd KDF memory", [](auto& b) { b[47] = 0xFF; }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // Starts from the good bytes each time, so the damages don't add up.
    auto bytes = good;
    d.change(bytes);
    test::writeBytes(dir / "vault.pvlt", bytes);
    const UnlockedMetadata u = unlockMetadata(dir.fd(), "correct horse");
    EXPECT_TRUE(u.fromBackup);
    EXPECT_EQ(u.bytes, backup);
    EXPECT_TRUE(u.vaultKey.equals(vk.span()));
  }

  // Writing over a damaged main file keeps the good backup.
  test::writeBytes(dir / "vault.pvlt", std::vector<std::uint8_t>(kMetadataSize, 0));
  write(meta);
  // Had the zero-filled file been kept as the previous version, the only good copy would be lost.
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt.bak"), backup);
  EXPECT_FALSE(unlockMetadata(dir.fd(), "correct horse").fromBackup);

  // Both damaged: a clear error.
  test::writeBytes(dir / "vault.pvlt", {1, 2, 3});
  test::writeBytes(dir / "vault.pvlt.bak", {1, 2, 3});
  try {
    unlockMetadata(dir.fd(), "correct horse");
    FAIL();
  } catch (const DamagedError& e) {
    EXPECT_EQ(std::string(e.what()), "vault metadata is damaged");
  }
}

TEST_F(MetadataTest, MissingMainFileIsNotDownloaded) {
  create();
  ::rename((dir / "vault.pvlt").c_str(), (dir / ".vault.pvlt.icloud").c_str());
  // The rename leaves only the placeholder that iCloud uses for a file not yet on this device.
  // That must be reported as not local, since calling it damaged or missing would mislead the
  // user.
  try {
    unlockMetadata(dir.fd(), "correct horse");
    FAIL();
  } catch (const NotLocalError& e) {
    EXPECT_NE(std::string(e.what()).find("cloud file is not downloaded"), std::string::npos);
  }
}

TEST_F(MetadataTest, TamperedSlotParametersDoNotUnwrap) {
  VaultMetadata meta = create();
  // Cheaper KDF params with a valid MAC (an attacker cannot forge the MAC, but the
  // wrap must refuse them on its own).
  meta.password.kdf.memBytes += 1024;
  writeMetadata(dir.fd(), meta, vk, vk);
  // This also needs the backup to have followed the slot change: a copy with the original
  // parameters would still open with this password.
  expectWrong([&] { unlockMetadata(dir.fd(), "correct horse"); }, "wrong password", "horse");
}

TEST_F(MetadataTest, CreationNeverOverwritesAVault) {
  const auto tryCreate = [&](TempDir& d) {
    SecretBytes key = generateVaultKey();
    createVaultMetadata(d.fd(), newVaultMetadata(key, randomId16(), 1, 1, "pw", tier()), key);
  };
  // Each entry leaves one trace of a vault: main file, backup, cloud placeholder, a member file in
  // the oplog folder, or a plain file where that folder belongs.
  const std::function<void(TempDir&)> markers[] = {
      [](TempDir& d) { test::writeBytes(d / "vault.pvlt", {1}); },
      [](TempDir& d) { test::writeBytes(d / "vault.pvlt.bak", {1}); },
      [](TempDir& d) { test::writeBytes(d / ".vault.pvlt.icloud", {1}); },
      [](TempDir& d) {
        ::mkdir((d / "oplog").c_str(), 0700);
        test::writeBytes(d / "oplog/00000001-0000000000000001.member", {1});
      },
      [](TempDir& d) { test::writeBytes(d / "oplog", {1}); },
  };
  for (std::size_t i = 0; i < std::size(markers); ++i) {
    SCOPED_TRACE(i);
    TempDir d;
    markers[i](d);
    // Listed before and after, to show that a refused creation adds and removes nothing.
    const auto before = test::listNames(d.path());
    try {
      tryCreate(d);
      FAIL() << "created over an existing vault";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "a vault already exists in this folder");
    }
    EXPECT_EQ(test::listNames(d.path()), before);
  }
  // Empty data folders are no vault.
  TempDir fresh;
  // The same folder names as in a real vault, but empty; it is the content of oplog that counts,
  // as the fourth marker shows.
  for (const char* f : {"objects", "thumbs", "previews", "oplog"}) ::mkdir((fresh / f).c_str(), 0700);
  EXPECT_NO_THROW(tryCreate(fresh));
}

TEST_F(MetadataTest, AuthenticationOfDownloadedFiles) {
  VaultMetadata meta = create();
  const auto bytes = test::readBytes(dir / "vault.pvlt");
  // The valid call comes first; the three after it each change one argument, the vault id, the
  // number or the key, and must be refused.
  EXPECT_EQ(authenticateMetadata(bytes, meta.vaultId, 1, vk).generation, meta.generation);
  EXPECT_THROW(authenticateMetadata(bytes, randomId16(), 1, vk), DamagedError);
  EXPECT_THROW(authenticateMetadata(bytes, meta.vaultId, 2, vk), DamagedError);
  EXPECT_THROW(authenticateMetadata(bytes, meta.vaultId, 1, generateVaultKey()), DamagedError);
  std::vector<std::uint8_t> legacy = {'P', 'V', 'L', 'T', 1, 0, 0, 0, 0};
  EXPECT_THROW(authenticateMetadata(legacy, meta.vaultId, 1, vk), DamagedError);

  // Adoption writes the bytes verbatim and keeps the previous file as backup.
  VaultMetadata newer = meta;
  // Device 99 is 0x63, so generation 0x14567 is followed by 0x20063.
  newer.generation = nextGeneration(meta.generation, 0, 0, 99);
  const auto newerBytes = serializeMetadata(newer, vk);
  writeMetadataBytes(dir.fd(), newerBytes, vk);
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt"), newerBytes);
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt.bak"), bytes);
  // Passing true reads the backup, which holds the first file's bytes.
  EXPECT_EQ(*readMetadataFile(dir.fd(), true), bytes);
}

TEST(MetadataGeneration, MonotoneAndDistinctPerDevice) {
  struct Case {
    std::uint64_t local, onDisk, remembered, device, expected;
  };
  // The result takes the highest of the three known generations, adds one to the part above bit 16
  // and puts the device's low 16 bits below. In the third row 0x50001 wins, so 5 becomes 6 and
  // device 7 gives 0x60007.
  const Case cases[] = {
      {0, 0, 0, 7, 0x10007},
      {0x10007, 0, 0, 7, 0x20007},
      {0x10007, 0x50001, 0x30002, 7, 0x60007},
      {0x1FFFF, 0, 0, 0x12345, 0x22345},  // only the low 16 bits of the device id
  };
  for (const auto& c : cases) EXPECT_EQ(nextGeneration(c.local, c.onDisk, c.remembered, c.device), c.expected);
  std::uint64_t g = 0;
  for (int i = 0; i < 100; ++i) {
    // The device changes on every round, yet the value must rise: the upper part grows by one each
    // time and outweighs any device number.
    const std::uint64_t next = nextGeneration(g, g / 2, 0, static_cast<std::uint64_t>(i));
    EXPECT_GT(next, g);
    g = next;
  }
  // Two devices that start from 0x30001 get 0x40001 and 0x40002, so changes made apart never share
  // a generation here.
  EXPECT_NE(nextGeneration(0x30001, 0, 0, 1), nextGeneration(0x30001, 0, 0, 2));
}

}  // namespace
}  // namespace nla
