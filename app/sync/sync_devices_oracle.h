#pragma once

// What two installations writing to one vault must agree on once their
// copies have settled, from the writes each of them acknowledged, for the
// tests that drive random writes on both sides of a sync.
//
// The vault merges each register of an item (name, folder, own hidden mark)
// last-writer-wins by a clock that only moves forward on each device and
// past everything the device has seen; a deletion wins over every register
// for good. So, without seeing the clock:
// - an item deleted by a device that held it never comes back;
// - of one device's acknowledged writes of a register only its last can
//   win, and any of them beats the value the item was made with (a write
//   needs the item, so it comes after its creation);
// - a write refused with "item not found" (or "folder not found") is right
//   only for an item (folder) the other device made, which may not have
//   arrived yet, or one that somebody deleted; any other failure is a fault.
//
// A call on an item the device did not hold a moment before may or may not
// have reached it (a pull can land in between), so such a hide or delete
// counts as a possible write: its value is allowed, never required.

#include "vault/bridge/native_errors.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QString>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orlimar::testing {

// Calls `visit` with every item of the vault's tree and the folder that
// lists it ("" for the root), folders before what they hold.
inline void walkVault(AppVault& vault, const std::function<void(const QString&, const VaultItem&)>& visit) {
  std::vector<QString> folders{QString()};
  while (!folders.empty()) {
    const QString parent = folders.back();
    folders.pop_back();
    const std::vector<VaultItem> children = await(vault.list(parent));
    for (const VaultItem& item : children) {
      if (item.isFolder) folders.push_back(item.id);
      visit(parent, item);
    }
  }
}

class SyncDevicesOracle {
 public:
  enum Register { Name, Folder, Hidden, kRegisters };

  explicit SyncDevicesOracle(std::string seedText) : seed_(std::move(seedText)) {}

  // Whether `device`'s vault holds the item right now.
  static bool holds(AppVault& vault, const QString& id) {
    const std::vector<VaultItem> items = await(vault.getMany({id}));
    return !items.empty();
  }

  void created(int device, const QString& id, const QString& name, const QString& folder) {
    Item& item = items_[id];
    item.maker = device;
    item.initial = {name, folder, QString()};
  }
  void folderCreated(int device, const QString& id) { folderMakers_[id] = device; }

  // An acknowledged write of register r; `held`: the device held the item
  // just before the call.
  void wrote(int device, const QString& id, Register r, const QString& value, bool held) {
    auto& writes = items_[id].writes[device][r];
    if (held) writes.clear();  // the earlier ones lose to this one
    writes.push_back({value, held});
  }
  static QString hiddenValue(bool hidden) { return hidden ? QStringLiteral("hidden") : QString(); }

  // An acknowledged delete; `held` as above.
  void deleted(const QString& id, bool held) {
    Item& item = items_[id];
    item.deleteCalled = true;
    item.deleted = item.deleted || held;
  }
  bool isDeleted(const QString& id) const {
    const auto it = items_.find(id);
    return it != items_.end() && it->second.deleted;
  }

  // A write on `device` of item `id` (into `folder`, "" for none) failed
  // with `error`: fails the test unless the refusal is one of those above.
  void refused(int device, const QString& id, const QString& folder, const std::exception& error) {
    const auto* native = dynamic_cast<const NativeCallException*>(&error);
    const QString message = native ? native->message() : QString::fromUtf8(error.what());
    ++refused_;
    if (native && message == QLatin1String("item not found") && mayBeMissing(device, id)) return;
    if (native && message == QLatin1String("folder not found") && !folder.isEmpty()) {
      const auto maker = folderMakers_.find(folder);
      if (maker != folderMakers_.end() && maker->second != device) return;
    }
    ADD_FAILURE() << seed_ << ": a write on device " << device << " of " << id.toStdString()
                  << " failed: " << message.toStdString();
  }
  // Counts a write that may be refused (its item or folder came from the
  // other device, or somebody deleted the item).
  void attempt(int device, const QString& id, const QString& folder) {
    const auto maker = folderMakers_.find(folder);
    if (mayBeMissing(device, id) || (maker != folderMakers_.end() && maker->second != device)) ++refusable_;
  }
  int refusedCount() const { return refused_; }
  int refusableCount() const { return refusable_; }

  // Once settled: every deleted item is gone from `vault` and every other
  // item holds, in each register, a value the rules allow.
  void expectSettled(AppVault& vault, const std::string& device) const {
    std::map<QString, std::array<QString, kRegisters>> found;
    walkVault(vault, [&](const QString& parent, const VaultItem& item) {
      found[item.id] = {item.name, parent, hiddenValue(item.hiddenMark.value_or(false))};
    });
    static constexpr const char* kNames[] = {"name", "folder", "hidden mark"};
    for (const auto& [id, item] : items_) {
      const auto it = found.find(id);
      if (item.deleted) {
        EXPECT_TRUE(it == found.end()) << seed_ << ": deleted item " << id.toStdString() << " came back on " << device;
        continue;
      }
      if (item.deleteCalled) continue;  // a delete that may have reached it
      if (it == found.end()) {
        ADD_FAILURE() << seed_ << ": " << device << " lost item " << id.toStdString();
        continue;
      }
      for (int r = 0; r < kRegisters; ++r) {
        const std::set<QString> allowed = candidates(item, r);
        EXPECT_TRUE(allowed.count(it->second[r]))
            << seed_ << ": the " << kNames[r] << " of " << id.toStdString() << " on " << device << " is '"
            << it->second[r].toStdString() << "', which no device wrote last";
      }
    }
  }

 private:
  struct Write {
    QString value;
    bool held = false;
  };
  struct Item {
    int maker = -1;
    std::array<QString, kRegisters> initial;
    // Per device and register: its last write that surely reached the
    // item, and the possible ones after it.
    std::array<std::array<std::vector<Write>, kRegisters>, 2> writes;
    bool deleteCalled = false;
    bool deleted = false;
  };

  bool mayBeMissing(int device, const QString& id) const {
    if (id.isEmpty()) return false;
    const auto it = items_.find(id);
    return it == items_.end() || it->second.maker != device || it->second.deleteCalled;
  }

  static std::set<QString> candidates(const Item& item, int r) {
    std::set<QString> out;
    bool sure = false;
    for (const auto& perDevice : item.writes)
      for (const Write& w : perDevice[r]) {
        out.insert(w.value);
        sure = sure || w.held;
      }
    if (!sure) out.insert(item.initial[r]);
    return out;
  }

  std::string seed_;
  std::map<QString, Item> items_;
  std::map<QString, int> folderMakers_;
  int refused_ = 0;
  int refusable_ = 0;
};

}  // namespace orlimar::testing
