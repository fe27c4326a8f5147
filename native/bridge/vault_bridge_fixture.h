// A vault opened through the bridge for the tests of the AppVault calls:
// requests are written as bytes, run through the dispatcher's decoding and
// answered on ports whose messages the tests read back the way App does.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nla_bridge_gen.h"
#include "nla_exports.h"
#include "storage/kdf_tiers.h"
#include "vault/vault.h"
#include "vault_handlers.h"

namespace nla::bridge::testing {

using Bytes = std::vector<uint8_t>;

// What the library posts, per port.
class PostBox {
 public:
  static bool post(int64_t port, void* message) {
    auto* m = static_cast<NlaMessage*>(message);
    std::lock_guard lock(mutex());
    box()[port].emplace_back(m->data, m->data + m->len);
    return true;
  }
  static int64_t newPort() {
    static std::atomic<int64_t> next{9000};
    return next++;
  }
  static std::vector<Bytes> taken(int64_t port) {
    std::lock_guard lock(mutex());
    return box()[port];
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<int64_t, std::vector<Bytes>>& box() {
    static std::map<int64_t, std::vector<Bytes>> b;
    return b;
  }
};

// The vault of device 1, created in a fresh folder; open(n) opens the same
// folder as device n (a folder shared by a sync tool). Subclasses install
// the handlers they test besides the vault's in SetUpTestSuite.
class VaultBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nla::testing::allowTestKdfTier(true);
    installVaultHandlers(handlers());
    Runtime::setPost(&PostBox::post);
  }

  VaultBridgeTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nla-vault-bridge-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    vault_ = open(1, true);
    handle_ = AppVaultHandle::adopt(vault_);
    HandleRegistry::instance().increment(kAppVault, vault_);
  }
  ~VaultBridgeTest() override {
    for (const uint64_t v : opened_) {
      WireWriter w;
      receiver(w, v);
      call(8, w);
      HandleRegistry::instance().decrement(kAppVault, v);
    }
    handle_ = AppVaultHandle();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Opens (or creates) the vault as `device` with its own state folder; the
  // handle is closed and released by the fixture.
  uint64_t open(uint64_t device, bool create = false) {
    const std::string state = root_ + "/state" + std::to_string(device);
    std::filesystem::create_directories(state);
    WireWriter w;
    w.string(root_ + "/vault");
    w.string("password");
    w.u64(device);
    w.string(state);
    w.u8(create ? 1 : 0);
    if (create) w.u32(0);  // the tests' cheap key derivation
    const Bytes reply = call(39, w);
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    opened_.push_back(r.u64());
    return opened_.back();
  }

  static Bytes call(int32_t id, const WireWriter& request) {
    const int64_t port = PostBox::newPort();
    runRequest(id, port, request.data().data(), request.data().size());
    const auto replies = PostBox::taken(port);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Bytes{} : replies.front();
  }

  // Runs a streaming call whose arguments `w` holds; returns what its sink
  // received.
  static std::vector<Bytes> stream(int32_t id, WireWriter& w) {
    const int64_t sink = PostBox::newPort();
    w.string(std::to_string(sink));
    EXPECT_EQ(call(id, w), Bytes{0});  // the call itself only says it started
    return PostBox::taken(sink);
  }

  // The reply's value after a success byte.
  template<class T>
  static T value(const Bytes& reply) {
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    return Codec<T>::read(r);
  }

  // The message of an error reply (or of a stream's error), "" for any other reply.
  static std::string errorOf(const Bytes& reply) {
    if (reply.empty() || reply[0] != 1) return "";
    WireReader r(reply.data() + 1, reply.size() - 1);
    return r.string();
  }

  // The receiver (device 1's vault unless told), borrowed for one call as App does.
  void receiver(WireWriter& w, uint64_t vault = 0) const {
    if (!vault) vault = vault_;
    HandleRegistry::instance().increment(kAppVault, vault);
    w.u64(vault);
  }

  nla::Vault& vault() { return vaultOf(handle_); }

  std::string root_;
  uint64_t vault_ = 0;
  AppVaultHandle handle_;
  std::vector<uint64_t> opened_;
};

}  // namespace nla::bridge::testing
