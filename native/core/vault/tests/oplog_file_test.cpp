#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "vault/log_read_ahead.h"
#include "vault/oplog_file.h"
#include "vault_fixture.h"

namespace nla {
namespace {

TEST(OplogName, RoundTripsAndRejectsForeignNames) {
  const OplogName seg{OplogFileKind::Segment, 1, 0x7fffffffffffffffull, 42, 0xdeadbeef};
  EXPECT_EQ(seg.toString(), "00000001-7fffffffffffffff-000000000000002a-deadbeef.pvf");
  EXPECT_EQ(OplogName::parse(seg.toString()), seg);
  const OplogName snap{OplogFileKind::Snapshot, 2, 9, 1, 0};
  EXPECT_EQ(OplogName::parse(snap.toString()), snap);

  for (const char* bad :
       {"00000001-7fffffffffffffff-000000000000002a-deadbeef.gc",   // reserved ending
        "00000001-7FFFFFFFFFFFFFFF-000000000000002a-deadbeef.pvf",  // upper case
        "00000001-7fffffffffffffff-000000000000002a-deadbee.pvf",   // short random
        "00000001_7fffffffffffffff-000000000000002a-deadbeef.pvf",  // separator
        "00000001-7fffffffffffffff-000000000000002a-deadbeef.pvf.pvtmp",
        ".00000001-7fffffffffffffff-000000000000002a-deadbeef.pvf.icloud", "00000001-0000000000000001.member", ""}) {
    EXPECT_FALSE(OplogName::parse(bad)) << bad;
  }
}

class OplogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initCrypto();
    key_ = generateVaultKey();
    vaultId_ = randomId16();
  }
  // Opens `bytes` both ways (from a view, and in a buffer of its own) and
  // checks that they agree: the same body, or DamagedError from both.
  static std::vector<std::uint8_t> open(const std::vector<std::uint8_t>& bytes, const OplogName& name,
                                        const Id16& vault, const SecretBytes& key) {
    std::optional<std::vector<std::uint8_t>> inPlace;
    try {
      inPlace = openOplogFile(std::vector<std::uint8_t>(bytes), name, vault, key);
    } catch (const DamagedError&) {}
    try {
      auto viewed = openOplogFile(std::span<const std::uint8_t>(bytes), name, vault, key);
      EXPECT_EQ(inPlace, viewed);
      return viewed;
    } catch (const DamagedError&) {
      EXPECT_FALSE(inPlace);
      throw;
    }
  }

  SecretBytes key_;
  Id16 vaultId_{};
  const OplogName name_{OplogFileKind::Segment, 1, 7, 3, 99};
  const std::vector<std::uint8_t> plain_{1, 2, 3, 4, 5};
};

TEST_F(OplogFileTest, SealsAndOpens) {
  const auto bytes = sealOplogFile(name_, vaultId_, key_, plain_);
  ASSERT_EQ(bytes.size(), kOplogHeaderSize + plain_.size() + kAeadTagBytes);
  const auto header = peekOplogHeader(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, name_);
  EXPECT_EQ(header->vaultId, vaultId_);
  EXPECT_EQ(open(bytes, name_, vaultId_, key_), plain_);
  // An empty body is a valid segment too, and a large one opens whole.
  EXPECT_TRUE(open(sealOplogFile(name_, vaultId_, key_, {}), name_, vaultId_, key_).empty());
  std::vector<std::uint8_t> large(300'000);
  randomBytes(large);
  EXPECT_EQ(open(sealOplogFile(name_, vaultId_, key_, large), name_, vaultId_, key_), large);
}

TEST_F(OplogFileTest, RefusesTamperingRenamingAndForeignFiles) {
  const auto bytes = sealOplogFile(name_, vaultId_, key_, plain_);
  // Every single flipped byte, header or body, fails.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto copy = bytes;
    copy[i] ^= 0x01;
    EXPECT_THROW(open(copy, name_, vaultId_, key_), DamagedError) << "byte " << i;
  }
  // Truncated or extended.
  auto shorter = bytes;
  shorter.pop_back();
  EXPECT_THROW(open(shorter, name_, vaultId_, key_), DamagedError);
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(open(longer, name_, vaultId_, key_), DamagedError);
  // Read under another name, for another vault, or with another key.
  OplogName renamed = name_;
  renamed.sequence = 4;
  EXPECT_THROW(open(bytes, renamed, vaultId_, key_), DamagedError);
  EXPECT_THROW(open(bytes, name_, randomId16(), key_), DamagedError);
  EXPECT_THROW(open(bytes, name_, vaultId_, generateVaultKey()), DamagedError);
  EXPECT_FALSE(peekOplogHeader(std::span(bytes).first(kOplogHeaderSize - 1)));
}

// The piece-by-piece comparison of a file with a body agrees with opening the
// file whole and comparing: true exactly when the file opens and holds that
// body, whatever was done to the file or which body it holds.
class OplogFileHoldsTest : public test::VaultTest {};

TEST_F(OplogFileHoldsTest, AgreesWithOpeningWholeAndComparing) {
  constexpr std::size_t kPiece = 4096;
  initCrypto();
  const SecretBytes key = generateVaultKey();
  const Id16 vaultId = randomId16();
  const OplogName name{OplogFileKind::Snapshot, 1, 7, 4, 99};
  std::vector<std::uint8_t> plain(3 * kPiece + 100);
  randomBytes(plain);
  const std::vector<std::uint8_t> sealed = sealOplogFile(name, vaultId, key, plain);
  const auto flipped = [&](std::size_t at) {
    auto b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  const auto otherBody = [&](std::size_t at) {
    auto p = plain;
    p[at] ^= 0x01;
    return sealOplogFile(name, vaultId, key, p);
  };
  const std::size_t body = kOplogHeaderSize;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases{
      {"intact", sealed},
      {"bit flipped in a piece's middle", flipped(body + kPiece + kPiece / 2)},
      {"bit flipped at a piece's last byte", flipped(body + kPiece - 1)},
      {"bit flipped at a piece's first byte", flipped(body + 2 * kPiece)},
      {"bit flipped in the last, short piece", flipped(body + 3 * kPiece + 50)},
      {"bit flipped in the tag", flipped(sealed.size() - 1)},
      {"bit flipped in the header's name", flipped(40)},
      {"cut short", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)},
      {"longer",
       [&] {
         auto b = sealed;
         b.push_back(0);
         return b;
       }()},
      {"valid, another body, first piece", otherBody(10)},
      {"valid, another body, last byte", otherBody(plain.size() - 1)},
      {"valid, same body, other nonce", sealOplogFile(name, vaultId, key, plain)},
      {"under another key", sealOplogFile(name, vaultId, generateVaultKey(), plain)},
  };
  std::filesystem::create_directories(path("oplog"));
  const UniqueFd oplog = openDir(path("oplog"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path("oplog/" + name.toString()), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    bool whole = false;
    try {
      whole = openOplogFile(std::span<const std::uint8_t>(c.bytes), name, vaultId, key) == plain;
    } catch (const DamagedError&) {}
    EXPECT_EQ(oplogFileHolds(oplog.get(), name.toString(), name, vaultId, key, plain, kPiece), whole);
    EXPECT_EQ(oplogFileHolds(oplog.get(), name.toString(), name, vaultId, key, plain), whole) << "one piece";
    EXPECT_EQ(std::string_view(c.what) == "intact" || std::string_view(c.what).starts_with("valid, same"), whole);
  }
  OplogName renamed = name;
  ++renamed.sequence;
  EXPECT_FALSE(oplogFileHolds(oplog.get(), name.toString(), renamed, vaultId, key, plain, kPiece)) << "other name";
  EXPECT_FALSE(oplogFileHolds(oplog.get(), renamed.toString(), renamed, vaultId, key, plain, kPiece)) << "no file";
}

// Bytes read ahead are handed out once, only for snapshots, and never once
// the file in the folder is no longer the one that was read.
class LogReadAheadTest : public test::VaultTest {};

TEST_F(LogReadAheadTest, HandsOutOnlyTheFileStillInTheFolder) {
  std::filesystem::create_directories(path("oplog"));
  const UniqueFd dir = openDir(vaultDir());
  const auto write = [&](const std::string& name, std::size_t size, char fill) {
    std::ofstream(path("oplog/" + name), std::ios::binary) << std::string(size, fill);
  };
  const std::string kept = OplogName{OplogFileKind::Snapshot, 1, 7, 4, 1}.toString();
  const std::string removed = OplogName{OplogFileKind::Snapshot, 1, 7, 6, 1}.toString();
  const std::string replaced = OplogName{OplogFileKind::Snapshot, 1, 7, 8, 1}.toString();
  const std::string segment = OplogName{OplogFileKind::Segment, 1, 7, 9, 1}.toString();
  // The largest are read first, so the others have usually been read by the
  // time the smallest has been handed out, before they change.
  write(removed, 3000, 'r');
  write(replaced, 2000, 'o');
  write(kept, 1000, 'k');
  write(segment, 1000, 's');

  LogReadAhead ahead = LogReadAhead::start(dir.get());
  const UniqueFd oplog = openDirAt(dir.get(), "oplog");
  EXPECT_EQ(ahead.take(oplog.get(), kept), std::vector<std::uint8_t>(1000, 'k'));
  EXPECT_FALSE(ahead.take(oplog.get(), kept)) << "handed out twice";

  std::filesystem::remove(path("oplog/" + removed));
  write("next.pvtmp", 2000, 'n');
  std::filesystem::rename(path("oplog/next.pvtmp"), path("oplog/" + replaced));
  EXPECT_FALSE(ahead.take(oplog.get(), removed));
  const auto again = ahead.take(oplog.get(), replaced);
  if (again) EXPECT_EQ(*again, std::vector<std::uint8_t>(2000, 'n')) << "the replaced file's old bytes";
  EXPECT_FALSE(ahead.take(oplog.get(), segment));

  // Of a snapshot's two copies only the first is read ahead; the merge
  // compares the second with it straight from the file.
  const std::string first = OplogName{OplogFileKind::Snapshot, 1, 7, 10, 1}.toString();
  const std::string second = OplogName{OplogFileKind::Snapshot, 1, 7, 11, 1}.toString();
  write(first, 1500, 'f');
  write(second, 1500, 'f');
  LogReadAhead twins = LogReadAhead::start(dir.get());
  EXPECT_FALSE(twins.take(oplog.get(), second));
  EXPECT_EQ(twins.take(oplog.get(), first), std::vector<std::uint8_t>(1500, 'f'));

  const UniqueFd empty = openDir(stateDir());  // no oplog folder: nothing read, nothing handed out
  LogReadAhead none = LogReadAhead::start(empty.get());
  EXPECT_FALSE(none.take(oplog.get(), kept));
}

}  // namespace
}  // namespace nla
