#pragma once

// Test vaults for the vault-access tests: the forwarding vault
// (forwarding_vault.h), an in-memory catalog whose replies can be held back,
// and helpers to bring up a real vault in a temporary folder.

#include "engine/async/event_stream.h"
#include "engine/async/future.h"
#include "engine/testkit/testing.h"
#include "settings/testkit/memory_store.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/testkit/forwarding_vault.h"
#include "settings/key_value_store.h"
#include "support/wait_until.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <ostream>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace orlimar::testing {

// A catalog held in memory: one ordered list of items, snapshots per query,
// month sections chosen by the test. Replies of page reads may be held back
// and released later; the core may forget queries.
class MemoryCatalogVault : public ForwardingVault {
 public:
  std::vector<VaultItem> items;
  std::vector<CatalogQuerySection> monthSections;
  std::vector<CatalogQuerySection> yearSections;
  bool holdPages = false;
  int opens = 0;
  int pageReads = 0;
  int indexReads = 0;
  int idReads = 0;
  std::vector<uint64_t> closed;
  std::vector<engine::Promise<std::vector<VaultItem>>> held;

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter&, bool, uint32_t, bool) override {
    ++opens;
    const uint64_t id = nextId_++;
    queries_[id] = items;
    return engine::makeReadyFuture(CatalogQueryOpen{id, uint64_t(items.size()), monthSections, yearSections});
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t queryId, uint64_t offset, uint32_t count) override {
    ++pageReads;
    const auto it = queries_.find(queryId);
    if (it == queries_.end())
      return engine::makeFailedFuture<std::vector<VaultItem>>(
          std::make_exception_ptr(std::runtime_error("unknown catalog query")));
    std::vector<VaultItem> page;
    for (uint64_t i = offset; i < std::min<uint64_t>(offset + count, it->second.size()); ++i)
      page.push_back(it->second[i]);
    if (!holdPages) return engine::makeReadyFuture(std::move(page));
    engine::Promise<std::vector<VaultItem>> promise;
    promise.setValue(std::move(page));
    engine::Promise<std::vector<VaultItem>> delivery;
    held.push_back(delivery);
    heldValues_.push_back(promise.future());
    return delivery.future();
  }
  // The ids of what catalogQueryPage answers (through it, so a subclass that
  // fails or holds page reads does the same to id reads).
  engine::Future<std::vector<QString>> catalogQueryPageIds(uint64_t queryId, uint64_t offset, uint32_t count) override {
    ++idReads;
    return engine::toFuture(idsOf(catalogQueryPage(queryId, offset, count)));
  }
  engine::Future<std::optional<uint64_t>> catalogQueryIndex(uint64_t queryId, const QString& id) override {
    ++indexReads;
    const auto it = queries_.find(queryId);
    if (it == queries_.end())
      return engine::makeFailedFuture<std::optional<uint64_t>>(
          std::make_exception_ptr(std::runtime_error("unknown catalog query")));
    for (std::size_t i = 0; i < it->second.size(); ++i)
      if (it->second[i].id == id) return engine::makeReadyFuture(std::optional<uint64_t>(i));
    return engine::makeReadyFuture(std::optional<uint64_t>());
  }
  engine::Future<void> closeCatalogQuery(uint64_t queryId) override {
    closed.push_back(queryId);
    queries_.erase(queryId);
    return engine::makeReadyFuture();
  }

  // The core forgets every open query.
  void forgetQueries() { queries_.clear(); }
  std::size_t openQueries() const { return queries_.size(); }
  // Delivers the held page reads (their contents as read when asked).
  void releaseHeld() {
    auto promises = std::move(held);
    auto values = std::move(heldValues_);
    held.clear();
    heldValues_.clear();
    for (std::size_t i = 0; i < promises.size(); ++i) promises[i].setValue(values[i].result());
  }

 private:
  static QCoro::Task<std::vector<QString>> idsOf(engine::Future<std::vector<VaultItem>> page) {
    const std::vector<VaultItem> items = co_await page;
    std::vector<QString> ids;
    ids.reserve(items.size());
    for (const VaultItem& item : items) ids.push_back(item.id);
    co_return ids;
  }

  uint64_t nextId_ = 1;
  std::map<uint64_t, std::vector<VaultItem>> queries_;
  std::vector<engine::Future<std::vector<VaultItem>>> heldValues_;
};

// The preference store in memory (settings/testkit/memory_store.h).
using MemoryPreferences = MemoryStore;

// Items with ids "item0000"… and times 1000, 2000, … in that order.
inline std::vector<VaultItem> numberedItems(int count) {
  std::vector<VaultItem> out;
  for (int i = 0; i < count; ++i) {
    VaultItem item;
    item.id = QStringLiteral("item%1").arg(i, 4, 10, QLatin1Char('0'));
    item.name = item.id + QStringLiteral(".jpg");
    item.addedMs = uint64_t(1000) * uint64_t(i + 1);
    out.push_back(item);
  }
  return out;
}

// Pumps the event loop until the future is finished (at most a minute of
// real time: native calls run on the core's own threads), then answers its
// value or rethrows.
template<typename T>
decltype(auto) await(const engine::Future<T>& future) {
  if (!testsupport::waitUntil([&] { return future.isFinished(); }, std::chrono::minutes(1)))
    throw std::runtime_error("future did not finish");
  return future.result();
}

// The real native library, brought up once per test program.
inline void bringUpNativeLibrary() {
  if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
}

// A new vault in a temporary folder, through the real library.
struct RealVault {
  QTemporaryDir root;
  QString vaultDir;
  std::shared_ptr<AppVault> vault;

  RealVault() {
    bringUpNativeLibrary();
    QDir(root.path()).mkpath(QStringLiteral("state"));
    vaultDir = root.filePath(QStringLiteral("orlimar_vault"));
    vault = await(AppVault::open(vaultDir, QStringLiteral("pw"), 7, root.filePath(QStringLiteral("state")), 1u));
  }
  ~RealVault() {
    if (vault) {
      await(vault->close());
      vault->dispose();
    }
  }
};

// The names of the files in a vault's objects folder.
inline QStringList vaultObjectFiles(const QString& vaultDir) {
  return QDir(vaultDir + QStringLiteral("/objects")).entryList(QDir::Files);
}

// Damages in place the one object file that appeared in the vault since
// `before` (vaultObjectFiles taken before an import): one byte in its middle
// flipped, as a disk or a sync tool might. False unless exactly one appeared.
inline bool damageNewObject(const QString& vaultDir, const QStringList& before) {
  QStringList added;
  for (const QString& name : vaultObjectFiles(vaultDir))
    if (!before.contains(name)) added << name;
  if (added.size() != 1) return false;
  QFile file(vaultDir + QStringLiteral("/objects/") + added.first());
  if (!file.open(QIODevice::ReadWrite)) return false;
  QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return false;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  return file.seek(0) && file.write(bytes) == bytes.size();
}

}  // namespace orlimar::testing
