// Kept originals and sync-support calls through the bridge: requests decoded
// from bytes, replies read back the way App reads them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "nla_bridge_gen.h"
#include "nla_exports.h"
#include "storage/crypto.h"
#include "sync_handlers.h"
#include "vault/vault.h"
#include "vault_handlers.h"

namespace {

using namespace nla::bridge;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

std::mutex gMutex;
std::map<int64_t, std::vector<Bytes>> gReplies;

bool post(int64_t port, void* message) {
  auto* m = static_cast<NlaMessage*>(message);
  std::lock_guard lock(gMutex);
  gReplies[port].emplace_back(m->data, m->data + m->len);
  return true;
}

class SyncBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nla::testing::allowTestKdfTier(true);
    installVaultHandlers(handlers());
    installSyncHandlers(handlers());
    Runtime::setPost(&post);
  }

  SyncBridgeTest() {
    std::string pattern = (fs::temp_directory_path() / "nla-sync-bridge-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    fs::create_directories(root_ + "/state");
    WireWriter w;
    w.string(root_ + "/vault");
    w.string("password");
    w.u64(1);
    w.string(root_ + "/state");
    w.u8(1);
    w.u32(0);  // the tests' cheap key derivation
    const Bytes reply = call(39, w);
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    vault_ = r.u64();
    HandleRegistry::instance().increment(kAppVault, vault_);
    handle_ = AppVaultHandle::adopt(vault_);
  }
  ~SyncBridgeTest() override {
    WireWriter w;
    receiver(w);
    call(8, w);
    handle_ = AppVaultHandle();
    HandleRegistry::instance().decrement(kAppVault, vault_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static Bytes call(int32_t id, const WireWriter& request) {
    static std::atomic<int64_t> nextPort{9000};
    const int64_t port = nextPort++;
    runRequest(id, port, request.data().data(), request.data().size());
    std::lock_guard lock(gMutex);
    EXPECT_EQ(gReplies[port].size(), 1u);
    return gReplies[port].empty() ? Bytes{} : gReplies[port].front();
  }

  // The reply's value after a success byte.
  template<class T>
  static T value(const Bytes& reply) {
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    return Codec<T>::read(r);
  }

  // The receiver, borrowed for one call as App does.
  void receiver(WireWriter& w) const {
    HandleRegistry::instance().increment(kAppVault, vault_);
    w.u64(vault_);
  }

  nla::Vault& vault() { return vaultOf(handle_); }

  std::string root_;
  uint64_t vault_ = 0;
  AppVaultHandle handle_;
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
