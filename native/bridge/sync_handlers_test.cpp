// Kept originals and sync-support calls through the bridge: requests decoded
// from bytes, replies read back the way App reads them.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/crypto.h"
#include "sync_handlers.h"
#include "vault_bridge_fixture.h"

namespace {

using namespace nla::bridge;
using namespace nla::bridge::testing;
namespace fs = std::filesystem;

class SyncBridgeTest : public VaultBridgeTest {
 protected:
  static void SetUpTestSuite() {
    VaultBridgeTest::SetUpTestSuite();
    installSyncHandlers(handlers());
  }
};

TEST_F(SyncBridgeTest, KeptOriginalsAndSyncCallsAsAppReadsThem) {
  const Bytes photo(70'000, 7);
  const Bytes smaller(20'000, 8);
  const std::string id = vault().importBytes("", "p.jpg", photo, 0, INT32_MIN, INT32_MIN, 1);

  WireWriter optimise;
  receiver(optimise);
  optimise.string(id);
  optimise.string(nla::sha256Hex(photo));
  optimise.bytes(smaller.data(), smaller.size());
  const auto optimised = value<std::string>(call(41, optimise));
  EXPECT_NE(optimised, id);

  WireWriter list;
  receiver(list);
  const auto recoveries = value<std::vector<PhotoRecoveryInfo>>(call(42, list));
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0], (PhotoRecoveryInfo{optimised, optimised, photo.size(), smaller.size(), true}));

  WireWriter limits;
  receiver(limits);
  limits.count(2);
  limits.string("objects/" + optimised + ".pvf");
  limits.string("objects/" + id + ".pvf");
  EXPECT_EQ(value<std::vector<uint64_t>>(call(70, limits)), (std::vector<uint64_t>{20'000 + 72 + 16, 0}));

  // A download is judged as the file at its path: intact, damaged, or not
  // one the catalog uses; an unreadable one fails the call.
  const std::string stored = root_ + "/vault/objects/" + optimised + ".pvf";
  const std::string copy = root_ + "/download.pvtmp";
  fs::copy_file(stored, copy);
  const auto verdict = [&](const std::string& path, const std::string& file) {
    WireWriter w;
    receiver(w);
    w.string(path);
    w.string(file);
    return call(132, w);
  };
  EXPECT_EQ(value<std::uint8_t>(verdict("objects/" + optimised + ".pvf", copy)), 0);
  EXPECT_EQ(value<std::uint8_t>(verdict("objects/" + id + ".pvf", copy)), 2);
  fs::resize_file(copy, fs::file_size(stored) - 1);
  EXPECT_EQ(value<std::uint8_t>(verdict("objects/" + optimised + ".pvf", copy)), 1);
  EXPECT_NE(errorOf(verdict("objects/" + optimised + ".pvf", root_ + "/absent.pvtmp")), "");

  // The photo's old content file is planned for deletion once its segment is there.
  WireWriter gc;
  receiver(gc);
  const auto plans = value<std::vector<SyncGcPlan>>(call(71, gc));
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].anchorPath.rfind("oplog/", 0), 0u);
  EXPECT_EQ(plans[0].obsoletePaths, std::vector<std::string>{"objects/" + id + ".pvf"});

  WireWriter discard;
  receiver(discard);
  discard.string(optimised);
  discard.string(nla::sha256Hex(smaller));  // the plain content's hash, not the stored file's
  const Bytes refused = call(15, discard);
  ASSERT_EQ(refused.at(0), 1);
  WireReader message(refused.data() + 1, refused.size() - 1);
  EXPECT_NE(message.string().find("original is kept"), std::string::npos);

  WireWriter legacy;
  receiver(legacy);
  EXPECT_FALSE(value<bool>(call(30, legacy)));
}

TEST_F(SyncBridgeTest, LogDamageListsALogFileThatFailsToAuthenticate) {
  WireWriter ask;
  receiver(ask);
  EXPECT_TRUE(value<std::vector<IntegrityIssueInfo>>(call(130, ask)).empty());

  vault().importBytes("", "a.txt", Bytes(10, 1), 0, INT32_MIN, INT32_MIN, 6);
  // Our segment's bytes under another device's name: it cannot authenticate there.
  std::string name;
  for (const auto& e : fs::directory_iterator(root_ + "/vault/oplog")) name = e.path().filename().string();
  ASSERT_EQ(name.substr(9, 16), "0000000000000001");
  const std::string foreign = name.substr(0, 9) + "0000000000000002" + name.substr(25);
  fs::copy_file(root_ + "/vault/oplog/" + name, root_ + "/vault/oplog/" + foreign);
  vault().pull();

  WireWriter again;
  receiver(again);
  EXPECT_EQ(value<std::vector<IntegrityIssueInfo>>(call(130, again)),
            (std::vector<IntegrityIssueInfo>{{"oplog/" + foreign, "catalog file", false, false}}));
}

}  // namespace
