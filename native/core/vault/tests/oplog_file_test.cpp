#include <gtest/gtest.h>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "vault/oplog_file.h"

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
  EXPECT_EQ(openOplogFile(bytes, name_, vaultId_, key_), plain_);
  // An empty body is a valid segment too.
  EXPECT_TRUE(openOplogFile(sealOplogFile(name_, vaultId_, key_, {}), name_, vaultId_, key_).empty());
}

TEST_F(OplogFileTest, RefusesTamperingRenamingAndForeignFiles) {
  const auto bytes = sealOplogFile(name_, vaultId_, key_, plain_);
  // Every single flipped byte, header or body, fails.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto copy = bytes;
    copy[i] ^= 0x01;
    EXPECT_THROW(openOplogFile(copy, name_, vaultId_, key_), DamagedError) << "byte " << i;
  }
  // Truncated or extended.
  auto shorter = bytes;
  shorter.pop_back();
  EXPECT_THROW(openOplogFile(shorter, name_, vaultId_, key_), DamagedError);
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(openOplogFile(longer, name_, vaultId_, key_), DamagedError);
  // Read under another name, for another vault, or with another key.
  OplogName renamed = name_;
  renamed.sequence = 4;
  EXPECT_THROW(openOplogFile(bytes, renamed, vaultId_, key_), DamagedError);
  EXPECT_THROW(openOplogFile(bytes, name_, randomId16(), key_), DamagedError);
  EXPECT_THROW(openOplogFile(bytes, name_, vaultId_, generateVaultKey()), DamagedError);
  EXPECT_FALSE(peekOplogHeader(std::span(bytes).first(kOplogHeaderSize - 1)));
}

}  // namespace
}  // namespace nla
