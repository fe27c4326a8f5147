// Several devices on one vault: each device is a vault folder with its own
// state folder, device id and open handle. Devices either share one folder
// (as a folder-sync tool makes them) or each have their own, joined through a
// remote store by FakeMirror, which moves files the way the App's remote
// mirror does: it lists both sides, downloads new log files and lets the
// vault pull them, drops the log files the vault rejects, uploads what the
// remote lacks unless a deletion plan names it, deletes remote files once a
// plan's anchor is there, downloads data files up to the vault's limits,
// never overwrites a local file, and settles vault.pvlt by generation.
// Transfers happen in a shuffled order, and each may be put off to a later
// round. A Ledger remembers every write the vault acknowledged, so a test can
// check that nothing acknowledged was lost once the copies have converged.
//
// TwoDevices sets up two devices in either arrangement and settles them;
// Workload drives random writes, kept-original calls and compactions on
// them while keeping the Ledger. A new case (another kind of job on one
// device, say) runs the workload, does its own thing on one side, settles,
// and compares catalogView() and the Ledger on both devices.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault_fixture.h"

namespace nla::test {

namespace sync_fs = std::filesystem;

// The sync engine's rule for relative paths that take part in sync.
inline bool isSyncRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.find('\0') != std::string_view::npos) return false;
  if (path == "vault.pvlt" || path == "vault.pvlt.bak") return true;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  const std::size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
    return false;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  if (name.starts_with(".pvtmp-") || name.ends_with(".pvtmp")) return false;
  if (folder == "oplog") {
    for (std::string_view end : {".pvf", ".snap", ".gc", ".member"})
      if (name.ends_with(end) && name.size() > end.size()) return true;
    return false;
  }
  if (folder == "objects" || folder == "thumbs" || folder == "previews")
    return name.ends_with(".pvf") && name.size() > 4;
  return false;
}

// Relative paths of the files below `root` that take part in sync.
inline std::set<std::string> syncPaths(const std::string& root) {
  std::set<std::string> out;
  if (!sync_fs::exists(root)) return out;
  for (const auto& e : sync_fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const std::string rel = sync_fs::relative(e.path(), root).generic_string();
    if (!rel.ends_with(".pvtmp") && isSyncRelativePath(rel)) out.insert(rel);
  }
  return out;
}

// One installation: its vault folder, state folder and device id.
class Device {
 public:
  Device(std::string folder, std::string stateDir, std::uint64_t id)
      : folder_(std::move(folder)), stateDir_(std::move(stateDir)), id_(id) {
    sync_fs::create_directories(stateDir_);
  }
  ~Device() { close(); }

  void create() { vault_ = Vault::open(folder_, kPassword, id_, stateDir_, kTestTier); }
  void unlock(std::string_view password = kPassword) {
    vault_ = Vault::open(folder_, password, id_, stateDir_, std::nullopt);
  }
  // Close (which compacts the log when it is due) and open again (same).
  void reopen(std::string_view password = kPassword) {
    close();
    unlock(password);
  }
  void close() {
    if (vault_) vault_->close();
    vault_.reset();
  }
  bool isOpen() const { return vault_ != nullptr; }
  Vault& vault() { return *vault_; }
  Vault* operator->() { return vault_.get(); }
  const std::string& folder() const { return folder_; }
  std::uint64_t id() const { return id_; }

 private:
  std::string folder_;
  std::string stateDir_;
  std::uint64_t id_;
  std::unique_ptr<Vault> vault_;
};

// The remote mirror of one device's folder, against a remote store that is a
// plain folder shared by every device's mirror.
class FakeMirror {
 public:
  // Each transfer of a round is put off with probability `lateness`.
  FakeMirror(Device& device, std::string remote, std::uint32_t seed, double lateness = 0.0)
      : device_(device), remote_(std::move(remote)), rng_(seed), lateness_(lateness) {
    sync_fs::create_directories(remote_);
  }

  void setLateness(double lateness) { lateness_ = lateness; }
  // The files the last round moved or deleted (0 when the copies agree).
  std::size_t lastRoundChanges() const { return changes_; }
  const std::set<std::string>& rejected() const { return rejected_; }
  // The vault reported that another device rebuilt it: the App locks and
  // asks for the new password; the mirror stops until then.
  bool rebuiltElsewhere() const { return rebuiltElsewhere_; }

  void round() {
    changes_ = 0;
    rebuiltElsewhere_ = false;
    Vault& v = device_.vault();
    std::set<std::string> local = syncPaths(device_.folder());
    std::set<std::string> remote = syncPaths(remote_);

    // Log files first, then the vault merges them.
    std::set<std::string> planned = loadPlans(v).second;
    for (auto it = rejected_.begin(); it != rejected_.end();)
      it = remote.count(*it) ? std::next(it) : rejected_.erase(it);
    bool downloadedControl = false;
    for (const std::string& path : shuffled(remote)) {
      if (!path.starts_with("oplog/") || rejected_.count(path) || planned.count(path) || local.count(path)) continue;
      if (late()) continue;
      downloadedControl |= download(path);
    }
    if (downloadedControl || controlPending_) {
      controlPending_ = true;
      if (!pullAfterTransfer(v, "log files")) return;
      pruneRejected(v);
      controlPending_ = false;
      local = syncPaths(device_.folder());
    }

    const auto [plans, plannedNow] = loadPlans(v);
    // Uploads of what the remote lacks.
    for (const std::string& path : shuffled(local)) {
      if (plannedNow.count(path) || remote.count(path) || late()) continue;
      copyFile(device_.folder() + "/" + path, remote_ + "/" + path);
      remote.insert(path);
      ++changes_;
    }
    // Deletions the plans allow.
    for (const Vault::SyncGcPlan& plan : plans) {
      if (!remote.count(plan.anchorPath)) continue;
      for (const std::string& path : plan.obsoletePaths) {
        if (!remote.count(path)) continue;
        sync_fs::remove(remote_ + "/" + path);
        remote.erase(path);
        ++changes_;
      }
    }
    // Data files, within the vault's limits.
    bool downloadedData = false;
    std::vector<std::string> batch;
    for (const std::string& path : shuffled(remote)) {
      if (plannedNow.count(path) || local.count(path) || path.starts_with("oplog/")) continue;
      if (path == "vault.pvlt" || path == "vault.pvlt.bak") {
        downloadedData |= download(path);
        continue;
      }
      batch.push_back(path);
    }
    if (!batch.empty()) {
      const std::vector<std::uint64_t> limits = v.syncExpectedDataLimits(batch);
      EXPECT_EQ(limits.size(), batch.size());
      for (std::size_t i = 0; i < batch.size() && i < limits.size(); ++i) {
        if (limits[i] == 0 || late()) continue;
        const std::uint64_t size = sync_fs::file_size(remote_ + "/" + batch[i]);
        // The App fails every round on a file above its limit.
        EXPECT_LE(size, limits[i]) << batch[i] << " is larger than the vault expects";
        if (size <= limits[i]) downloadedData |= download(batch[i]);
      }
    }
    // vault.pvlt and its backup, by generation.
    for (const std::string name : {"vault.pvlt", "vault.pvlt.bak"}) {
      if (!local.count(name) || !remote.count(name)) continue;
      const std::uint64_t mine = v.metadataGeneration();
      const std::vector<std::uint8_t> fetched = readFile(remote_ + "/" + name);
      std::uint64_t theirs = 0;
      try {
        theirs = v.authenticatedMetadataGeneration(fetched);
      } catch (const std::exception&) {
        continue;
      }
      if (mine > theirs) {
        writeFile(remote_ + "/" + name, readFile(device_.folder() + "/" + name));
        ++changes_;
      } else if (theirs > mine && v.adoptMetadata(fetched)) {
        downloadedData = true;
        ++changes_;
      }
    }
    if (downloadedData || dataPending_) {
      dataPending_ = true;
      if (!pullAfterTransfer(v, "data")) return;
      dataPending_ = false;
    }
  }

 private:
  // The pull that follows downloads. False ends the round: a rebuild
  // elsewhere (noted), or a failure (a fatal test failure).
  bool pullAfterTransfer(Vault& v, const char* what) {
    try {
      v.pull();
      return true;
    } catch (const RebuiltElsewhereError&) {
      rebuiltElsewhere_ = true;
    } catch (const std::exception& e) {
      [&] { FAIL() << "the pull after downloading " << what << " failed: " << e.what(); }();
    }
    return false;
  }

  // The plans, checked the way the App checks them, and the paths they name.
  std::pair<std::vector<Vault::SyncGcPlan>, std::set<std::string>> loadPlans(Vault& v) {
    std::vector<Vault::SyncGcPlan> plans = v.syncGcPlans();
    std::set<std::string> planned;
    for (const auto& plan : plans) {
      EXPECT_TRUE(isSyncRelativePath(plan.anchorPath)) << plan.anchorPath;
      for (const auto& path : plan.obsoletePaths) {
        EXPECT_TRUE(isSyncRelativePath(path)) << path;
        EXPECT_NE(path, plan.anchorPath);
        planned.insert(path);
      }
    }
    return {std::move(plans), std::move(planned)};
  }

  void pruneRejected(Vault& v) {
    std::vector<std::string> control;
    for (const std::string& path : syncPaths(device_.folder()))
      if (path.starts_with("oplog/")) control.push_back(path);
    for (std::size_t at = 0; at < control.size(); at += 512) {
      const std::vector<std::string> chunk(
          control.begin() + static_cast<std::ptrdiff_t>(at),
          control.begin() + static_cast<std::ptrdiff_t>(std::min(at + 512, control.size())));
      const std::vector<bool> verdicts = v.syncAcceptedControlPaths(chunk);
      ASSERT_EQ(verdicts.size(), chunk.size());
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (verdicts[i]) continue;
        sync_fs::remove(device_.folder() + "/" + chunk[i]);
        rejected_.insert(chunk[i]);
        ++changes_;
      }
    }
  }

  // Copies a remote file into the folder unless a local file appeared: a
  // local file is never overwritten.
  bool download(const std::string& path) {
    const std::string target = device_.folder() + "/" + path;
    if (sync_fs::exists(target)) return false;
    sync_fs::create_directories(sync_fs::path(target).parent_path());
    const std::string temp = target + ".pvtmp";
    copyFile(remote_ + "/" + path, temp);
    if (sync_fs::exists(target)) {
      sync_fs::remove(temp);
      return false;
    }
    sync_fs::rename(temp, target);
    ++changes_;
    return true;
  }

  static void copyFile(const std::string& from, const std::string& to) {
    sync_fs::create_directories(sync_fs::path(to).parent_path());
    sync_fs::copy_file(from, to, sync_fs::copy_options::overwrite_existing);
  }

  bool late() { return lateness_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < lateness_; }

  std::vector<std::string> shuffled(const std::set<std::string>& paths) {
    std::vector<std::string> out(paths.begin(), paths.end());
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

  Device& device_;
  std::string remote_;
  std::mt19937 rng_;
  double lateness_;
  std::set<std::string> rejected_;
  bool controlPending_ = false;
  bool dataPending_ = false;
  bool rebuiltElsewhere_ = false;
  std::size_t changes_ = 0;
};

// What the devices acknowledged: the content of every live file item by id,
// and the ids that were deleted or replaced on purpose.
class Ledger {
 public:
  void wrote(const std::string& id, std::vector<std::uint8_t> content) { live_[id] = std::move(content); }
  void gone(const std::string& id) { live_.erase(id); }
  const std::map<std::string, std::vector<std::uint8_t>>& live() const { return live_; }

  // Every acknowledged item is listed and reads back its content.
  void expectAllOn(Vault& v, std::string_view device) const {
    for (const auto& [id, content] : live_) {
      const auto items = v.getMany(std::vector<std::string>{id});
      ASSERT_EQ(items.size(), 1u) << device << " lost item " << id;
      EXPECT_EQ(v.readImage(id), content) << device << " reads other content for " << id;
    }
  }

 private:
  std::map<std::string, std::vector<std::uint8_t>> live_;
};

// The catalog as the App sees it: the whole tree from the root, kept
// originals and the visibility of media, for comparing devices.
struct CatalogView {
  std::vector<VaultItem> items;
  std::vector<std::string> recoveries;
  std::vector<std::string> hiddenMedia;
  bool operator==(const CatalogView&) const = default;
};

inline CatalogView catalogView(Vault& v) {
  CatalogView out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string parent = folders.back();
    folders.pop_back();
    for (VaultItem& item : v.list(parent)) {
      if (item.isFolder) folders.push_back(item.id);
      out.items.push_back(std::move(item));
    }
  }
  std::sort(out.items.begin(), out.items.end(), [](const VaultItem& a, const VaultItem& b) { return a.id < b.id; });
  for (const auto& r : v.photoRecoveries())
    out.recoveries.push_back(r.recoveryId + "/" + r.itemId + (r.intact ? "/intact" : "/changed"));
  out.hiddenMedia = v.visualHiddenMediaIds(true);
  std::sort(out.hiddenMedia.begin(), out.hiddenMedia.end());
  return out;
}

// Data files of a folder (objects, thumbs, previews), as relative paths.
inline std::set<std::string> dataFiles(const std::string& root) {
  std::set<std::string> out;
  for (const std::string& p : syncPaths(root))
    if (!p.starts_with("oplog/") && !p.starts_with("vault.pvlt")) out.insert(p);
  return out;
}

// Makes the next close (or open) of `v` compact the log: more segments than
// the compaction threshold.
inline void makeCompactionDue(Vault& v, const std::string& id) {
  for (std::size_t i = 0; i <= Vault::kCompactSegmentCount; ++i) v.setCaption(id, "note " + std::to_string(i));
}

// The vault tests' scratch folder, on a memory file system when there is one:
// these tests write thousands of small files, each synced to disk.
class SyncTest : public VaultTest {
 protected:
  SyncTest() {
    std::string pattern = "/dev/shm/nla-sync-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;  // keep the usual temporary folder
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_ = pattern;
  }
};

inline bool knows(Vault& v, const std::string& id) { return !v.getMany(std::vector<std::string>{id}).empty(); }

// Two devices, their folders, and (in mirror mode) their mirrors.
class TwoDevices {
 public:
  enum class Mode { SharedFolder, Mirror };

  TwoDevices(const std::string& root, Mode mode, std::uint32_t seed, double lateness) : root_(root), mode_(mode) {
    const bool shared = mode == Mode::SharedFolder;
    a_ = std::make_unique<Device>(root + "/a", root + "/state-a", 1);
    b_ = std::make_unique<Device>(shared ? root + "/a" : root + "/b", root + "/state-b", 2);
    a_->create();
    if (!shared) {
      mirrorA_ = std::make_unique<FakeMirror>(*a_, remote(), seed, lateness);
      mirrorB_ = std::make_unique<FakeMirror>(*b_, remote(), seed + 1000, lateness);
      mirrorA_->setLateness(0);
      mirrorA_->round();
      mirrorA_->setLateness(lateness);
      copyTree(remote(), b_->folder());  // the first download of the vault
    }
    b_->unlock();
  }

  std::string remote() const { return root_ + "/remote"; }
  Device& a() { return *a_; }
  Device& b() { return *b_; }
  Device& device(int n) { return n == 0 ? *a_ : *b_; }
  FakeMirror& mirror(int n) { return n == 0 ? *mirrorA_ : *mirrorB_; }
  bool mirrored() const { return mode_ == Mode::Mirror; }

  // Lets device n see what the other wrote, as far as the transfers allow.
  void exchange(int n) {
    if (mirrored())
      (n == 0 ? *mirrorA_ : *mirrorB_).round();
    else
      device(n)->pull();
  }

  // Runs both sides with nothing put off until two quiet passes in a row.
  void settle() {
    if (mirrored()) {
      mirrorA_->setLateness(0);
      mirrorB_->setLateness(0);
    }
    int quiet = 0;
    for (int pass = 0; pass < 40 && quiet < 2; ++pass) {
      bool changed = false;
      if (mirrored()) {
        mirrorA_->round();
        mirrorB_->round();
        changed = mirrorA_->lastRoundChanges() + mirrorB_->lastRoundChanges() > 0;
      }
      changed = a_->vault().pull() || changed;
      changed = b_->vault().pull() || changed;
      quiet = changed ? 0 : quiet + 1;
    }
    ASSERT_EQ(quiet, 2) << "the copies did not settle";
  }

  static void copyTree(const std::string& from, const std::string& to) {
    for (const std::string& path : syncPaths(from)) {
      sync_fs::create_directories(sync_fs::path(to + "/" + path).parent_path());
      sync_fs::copy_file(from + "/" + path, to + "/" + path, sync_fs::copy_options::overwrite_existing);
    }
  }

 private:
  std::string root_;
  Mode mode_;
  std::unique_ptr<Device> a_, b_;
  std::unique_ptr<FakeMirror> mirrorA_, mirrorB_;
};

// What the merge must end with, from the writes the devices acknowledged.
// Each register of an item (name, folder, own hidden mark, caption) is
// last-writer-wins: of all acknowledged writes of it, the one with the
// greatest stamp (hybrid clock, then device id) wins, wherever and in
// whatever order the copies merge them. A deletion wins over every register
// for good: a deleted item never comes back, whatever was written to it
// concurrently. An item left in a folder that another device deleted without
// knowing of it sits in the root.
//
// The stamp of a write is read on the writing device right after the write,
// where it must already show: the write is acknowledged there and then. It
// must also order after every stamp of the item that device had seen, so a
// write made after seeing another one always wins over it.
class MergeModel {
 public:
  enum Register { Name, Parent, Hidden, Caption, kRegisters };
  struct Write {
    catalog::Stamp stamp;
    std::string value;
  };

  static std::vector<Write> registersOf(const catalog::ItemState& s) {
    return {{s.name.stamp, s.name.value},
            {s.parent.stamp, s.parent.value},
            {s.hiddenMark.stamp, s.hiddenMark.value ? "hidden" : ""},
            {s.caption.stamp, s.caption.value}};
  }

  // The latest stamp of any register of a live item on `v` (hlc 0 when not live).
  static catalog::Stamp latestStamp(Vault& v, const std::string& id) {
    catalog::Stamp latest;
    if (const auto state = testing::itemState(v, id))
      for (const Write& w : registersOf(*state)) latest = std::max(latest, w.stamp);
    return latest;
  }

  // A new item on `v` (import, folder, a replaced or optimised item's new
  // id, a restored original): its first register values.
  void created(Vault& v, const std::string& id) {
    const auto state = testing::itemState(v, id);
    ASSERT_TRUE(state) << context_ << ": new item " << id << " is not in the catalog";
    Item& item = items_[id];
    const std::vector<Write> writes = registersOf(*state);
    for (int r = 0; r < kRegisters; ++r) take(item, r, writes[r]);
  }

  // Register r of `id` was written with `value` on `v`, which had seen the
  // item's registers up to `seen`.
  void wrote(Vault& v, const std::string& id, Register r, const std::string& value, catalog::Stamp seen) {
    const auto state = testing::itemState(v, id);
    ASSERT_TRUE(state) << context_ << ": " << id << " went away while it was written";
    const Write w = registersOf(*state)[r];
    EXPECT_EQ(w.value, value) << context_ << ": the write of " << id << " does not show on its device";
    EXPECT_GT(w.stamp, seen) << context_ << ": a write of " << id << " orders before what its device had seen";
    // A write of an id that moved on elsewhere reaches the ids it moved to.
    for (const std::string& each : withSuccessors(id)) take(items_[each], r, w);
  }

  // Item `from` took new content on `v` as `to` (replace, optimise,
  // restore): `to` starts with the registers `from` had there and takes
  // every write of `from` from then on, also those of a device that had not
  // seen the move; a deletion of `from` deletes `to`.
  void moved(Vault& v, const std::string& from, const std::string& to) {
    EXPECT_FALSE(knows(v, from)) << context_ << ": moved item " << from << " is still there";
    created(v, to);
    successors_[from].push_back(to);
    Item& old = items_[from];
    old.moved = true;
    for (int r = 0; r < kRegisters; ++r) take(items_[to], r, old.last[r]);
    if (old.deleted) deleteLinked(to, /*reportFirst=*/true);
  }

  // Ids the deleting device removed (the item and what it held there).
  void deleted(Vault& v, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      EXPECT_FALSE(knows(v, id)) << context_ << ": deleted item " << id << " is still there";
      deleteLinked(id, /*reportFirst=*/false);
    }
  }

  // Called for every id that a deletion takes along through moves.
  std::function<void(const std::string&)> onLinkedDeletion;

  bool isDeleted(const std::string& id) const {
    const auto it = items_.find(id);
    return it != items_.end() && it->second.deleted;
  }
  std::size_t deletedCount() const {
    return std::count_if(items_.begin(), items_.end(), [](const auto& e) { return e.second.deleted; });
  }

  // Once the copies have settled: every deleted item is gone from `v`, and
  // every other item holds the winning write of each register and sits
  // where that says.
  void expectOn(Vault& v, std::string_view device) const {
    std::map<std::string, std::string> placed;  // id -> folder it is listed in
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
      const std::string parent = folders.back();
      folders.pop_back();
      for (const VaultItem& item : v.list(parent)) {
        if (item.isFolder) folders.push_back(item.id);
        placed[item.id] = parent;
      }
    }
    static constexpr const char* kNames[] = {"name", "folder", "hidden mark", "caption"};
    for (const auto& [id, item] : items_) {
      if (item.deleted || item.moved) {
        EXPECT_FALSE(knows(v, id)) << context_ << ": deleted or moved item " << id << " came back on " << device;
        continue;
      }
      const auto state = testing::itemState(v, id);
      if (!state) {
        ADD_FAILURE() << context_ << ": " << device << " lost item " << id;
        continue;
      }
      const std::vector<Write> writes = registersOf(*state);
      for (int r = 0; r < kRegisters; ++r) {
        EXPECT_EQ(writes[r].value, item.last[r].value) << context_ << ": the " << kNames[r] << " of " << id << " on "
                                                       << device << " is not the last acknowledged one";
        EXPECT_EQ(writes[r].stamp, item.last[r].stamp) << context_ << ": " << kNames[r] << " of " << id;
      }
      const std::string& folder = item.last[Parent].value;
      const std::string where = folder.empty() || isDeleted(folder) ? std::string() : folder;
      const auto at = placed.find(id);
      EXPECT_TRUE(at != placed.end() && at->second == where)
          << context_ << ": " << id << " on " << device << " is listed in '"
          << (at == placed.end() ? std::string("nowhere") : at->second) << "', not in '" << where << "'";
      const auto listed = v.getMany(std::vector<std::string>{id});
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].name, item.last[Name].value) << context_ << ": " << id << " on " << device;
      EXPECT_EQ(listed[0].hiddenMark.value_or(false), !item.last[Hidden].value.empty())
          << context_ << ": " << id << " on " << device;
    }
  }

  void setContext(std::string context) { context_ = std::move(context); }

 private:
  struct Item {
    Write last[kRegisters];
    bool deleted = false;
    bool moved = false;  // went on under a new id
  };

  // `id` and every id it moved to, again and again.
  std::vector<std::string> withSuccessors(const std::string& id) const {
    std::vector<std::string> out{id};
    for (size_t i = 0; i < out.size(); ++i) {
      if (const auto it = successors_.find(out[i]); it != successors_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }

  // Deletes `id` and the ids it moved to; reports them to onLinkedDeletion,
  // `id` itself only when `reportFirst` (the caller's own deletion is not).
  void deleteLinked(const std::string& id, bool reportFirst) {
    for (const std::string& each : withSuccessors(id)) {
      Item& item = items_[each];
      if (item.deleted) continue;
      item.deleted = true;
      if ((reportFirst || each != id) && onLinkedDeletion) onLinkedDeletion(each);
    }
  }

  void take(Item& item, int r, const Write& w) {
    Write& last = item.last[r];
    if (w.stamp == last.stamp && w.value != last.value)
      ADD_FAILURE() << context_ << ": two different writes carry one stamp";
    if (w.stamp > last.stamp) last = w;
  }

  std::map<std::string, Item> items_;
  std::map<std::string, std::vector<std::string>> successors_;
  std::string context_;
};

// Random single-item writes, folder deletions, kept originals and
// compactions on two devices, with the ledger of what each acknowledged and
// the model of what the merge must end with. A write either succeeds or
// fails with the one refusal its device's state called for beforehand;
// any other failure fails the test with the seed and step.
class Workload {
 public:
  Workload(TwoDevices& devices, std::uint32_t seed) : d_(devices), rng_(seed), seed_(seed) {
    model.setContext("seed " + std::to_string(seed));
    model.onLinkedDeletion = [this](const std::string& id) { ledger.gone(id); };
  }

  Ledger ledger;
  MergeModel model;

  // Writes that may be refused (kept-original calls) and writes refused.
  int refusable() const { return refusable_; }
  int refused() const { return refused_; }

  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      const int n = pick(2);
      if (pick(3) == 0) d_.exchange(n);
      step(n);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Folds device n's log into a snapshot (at its close) while the other
  // device has not seen its latest writes, then writes on both again.
  void compact(int n) {
    step(n);
    for (const auto& [id, content] : ledger.live()) {
      if (!knows(d_.device(n).vault(), id)) continue;
      const catalog::Stamp seen = MergeModel::latestStamp(d_.device(n).vault(), id);
      makeCompactionDue(d_.device(n).vault(), id);
      model.wrote(d_.device(n).vault(), id, MergeModel::Caption, "note " + std::to_string(Vault::kCompactSegmentCount),
                  seen);
      d_.device(n).reopen();
      break;
    }
    step(1 - n);
  }

  void step(int n) {
    ++steps_;
    Vault& v = d_.device(n).vault();
    const std::string id = anyLive(v);
    const catalog::Stamp seen = id.empty() ? catalog::Stamp{} : MergeModel::latestStamp(v, id);
    // The refusal this write may meet, judged from the device's state before it.
    Refusal refusal;
    const char* what = "";
    try {
      switch (pick(14)) {
        case 0:
        case 1: {
          what = "import";
          const auto content = patternBytes(100 + pick(5000), counter_++);
          const std::string name = "photo " + std::to_string(counter_) + ".jpg";
          const std::string added =
              v.importBytes(folder(v), name, content, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 1);
          ledger.wrote(added, content);
          model.created(v, added);
          break;
        }
        case 2:
          if (!id.empty()) {
            what = "rename";
            const std::string name = "renamed " + std::to_string(counter_++) + ".jpg";
            v.rename(id, name);
            model.wrote(v, id, MergeModel::Name, name, seen);
          }
          break;
        case 3:
          if (!id.empty()) {
            what = "move";
            const std::string to = folder(v);
            if (v.moveWithOrigin(id, to, std::nullopt)) model.wrote(v, id, MergeModel::Parent, to, seen);
          }
          break;
        case 4:
          if (!id.empty()) {
            what = "delete";
            v.deleteItem(id);
            ledger.gone(id);
            model.deleted(v, {id});
          }
          break;
        case 5:
          if (!id.empty()) {
            what = "replace";
            const auto content = patternBytes(50 + pick(3000), counter_++);
            const std::string next = v.replaceBytes(id, content);
            ledger.gone(id);
            ledger.wrote(next, content);
            model.moved(v, id, next);
          }
          break;
        case 6:
          if (!id.empty()) v.setThumbnail(id, patternBytes(300, counter_++));
          break;
        case 7:
          if (!id.empty()) {
            what = "hide";
            const bool hidden = pick(2) == 0;
            v.setHidden(std::vector<std::string>{id}, hidden);
            model.wrote(v, id, MergeModel::Hidden, hidden ? "hidden" : "", seen);
          }
          break;
        case 8:
          if (!id.empty()) {
            what = "optimise";
            ++refusable_;
            if (keptOriginal(v, id))
              refusal = Refusal::alreadyKept();
            else if (!v.hasObject(id))
              refusal = Refusal::notLocal(true);
            const auto content = patternBytes(40 + pick(500), counter_++);
            const std::string next = v.optimizePhotoRecoverable(id, v.hashEntry(id), content);
            originals_[next] = ledger.live().at(id);
            ledger.gone(id);
            ledger.wrote(next, content);
            model.moved(v, id, next);
          }
          break;
        case 9: {
          const auto recoveries = v.photoRecoveries();
          if (recoveries.empty()) break;
          const auto& r = recoveries[pick(recoveries.size())];
          ++refusable_;
          if (pick(2) == 0) {
            what = "restore";
            // The kept original's file may not have come down yet, or the
            // other device discarded or restored it and its file went.
            if (d_.mirrored() || !keptOriginal(d_.device(1 - n).vault(), r.recoveryId))
              refusal = Refusal::notLocal(false);
            const bool intact = r.intact;
            const std::string restored = v.restorePhotoOriginal(r.recoveryId);
            ledger.wrote(restored, originals_.at(r.itemId));
            if (intact) {
              ledger.gone(r.itemId);
              model.moved(v, r.itemId, restored);
            } else {
              model.created(v, restored);
            }
          } else {
            what = "discard";
            // Without its file here there is no backup to prove: the App
            // does not ask (an edited or deleted photo needs no proof).
            if (r.intact && !v.hasObject(r.itemId)) break;
            const std::string digest = r.intact ? sha256Hex(readFile(v.objectPath(r.itemId))) : std::string(64, '0');
            v.discardPhotoOriginal(r.recoveryId, digest);
          }
          break;
        }
        case 10:
          if (pick(3) == 0)
            v.deleteNamedBlob("index");
          else
            v.putNamedBlob("index", patternBytes(200, counter_++));
          break;
        case 11:
          if (!id.empty()) {
            what = "caption";
            const std::string caption = "caption " + std::to_string(counter_++);
            v.setCaption(id, caption);
            model.wrote(v, id, MergeModel::Caption, caption, seen);
          }
          break;
        case 12: {
          what = "new folder";
          const std::string made = v.createFolder("", "album");
          folders_.push_back(made);
          model.created(v, made);
          break;
        }
        case 13: {
          // A folder goes with everything this device sees in it; what the
          // other device puts there meanwhile is left in the root.
          const std::string doomed = folder(v);
          if (doomed.empty() || pick(4) != 0) break;
          what = "delete folder";
          std::vector<std::string> ids{doomed};
          for (std::size_t i = 0; i < ids.size(); ++i)
            for (const VaultItem& child : v.list(ids[i])) ids.push_back(child.id);
          v.deleteItem(doomed);
          for (const std::string& gone : ids) ledger.gone(gone);
          model.deleted(v, ids);
          break;
        }
      }
      if (refusal.certain) ADD_FAILURE() << failure(what) << "succeeded where " << refusal.text << " was due";
    } catch (const std::exception& e) {
      if (refusal.matches && refusal.matches(e))
        ++refused_;
      else
        ADD_FAILURE() << failure(what) << "failed: " << e.what();
    }
  }

 private:
  struct Refusal {
    std::function<bool(const std::exception&)> matches;
    const char* text = "";
    bool certain = false;

    static Refusal notLocal(bool certain) {
      return {[](const std::exception& e) { return dynamic_cast<const NotLocalError*>(&e) != nullptr; },
              "a file not downloaded yet", certain};
    }
    static Refusal alreadyKept() {
      return {[](const std::exception& e) {
                return dynamic_cast<const Error*>(&e) &&
                       std::string_view(e.what()) == "the photo already has a kept original";
              },
              "a kept original already there", true};
    }
  };

  std::string failure(const char* what) const {
    return "seed " + std::to_string(seed_) + ", step " + std::to_string(steps_) + ": " + what + " ";
  }

  static bool keptOriginal(Vault& v, const std::string& id) {
    for (const auto& r : v.photoRecoveries())
      if (r.recoveryId == id) return true;
    return false;
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string anyLive(Vault& v) {
    std::vector<std::string> known;
    for (const auto& [id, content] : ledger.live())
      if (knows(v, id)) known.push_back(id);
    return known.empty() ? std::string() : known[pick(known.size())];
  }

  std::string folder(Vault& v) {
    std::vector<std::string> here{""};
    for (const std::string& f : folders_)
      if (knows(v, f)) here.push_back(f);
    return here[pick(here.size())];
  }

  TwoDevices& d_;
  std::mt19937 rng_;
  std::uint32_t seed_;
  std::uint32_t counter_ = 1;
  int steps_ = 0;
  int refusable_ = 0;
  int refused_ = 0;
  std::vector<std::string> folders_;
  // The content each optimised photo had before, by its new id.
  std::map<std::string, std::vector<std::uint8_t>> originals_;
};

}  // namespace nla::test
